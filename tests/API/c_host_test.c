/*
 * A host program written in C against the public header and linked to the
 * shared library: the interface as a host meets it. Every case prints what
 * it checked; the program fails when any check fails. It runs under the
 * sanitizers, so a read through a freed or foreign handle would abort it.
 */
#define _DEFAULT_SOURCE
#include <stdint.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarvex_api.h"

static int failures = 0;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      ++failures;                                                            \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                        \
  } while (0)

#define CHECK_INT(actual, expected)                                                               \
  do {                                                                                            \
    long long a_ = (long long)(actual), e_ = (long long)(expected);                               \
    if (a_ != e_) {                                                                               \
      ++failures;                                                                                 \
      fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, a_, e_); \
    }                                                                                             \
  } while (0)

#define CHECK_STR(actual, expected)                                                                    \
  do {                                                                                                 \
    const char *a_ = (actual), *e_ = (expected);                                                       \
    if (strcmp(a_, e_) != 0) {                                                                         \
      ++failures;                                                                                      \
      fprintf(stderr, "%s:%d: %s is\n  %s\nexpected\n  %s\n", __FILE__, __LINE__, #actual, a_, e_);    \
    }                                                                                                  \
  } while (0)

#define CHECK_CONTAINS(text, piece)                                                                     \
  do {                                                                                                  \
    if (strstr((text), (piece)) == NULL) {                                                              \
      ++failures;                                                                                       \
      fprintf(stderr, "%s:%d: text does not contain \"%s\":\n  %s\n", __FILE__, __LINE__, (piece), (text)); \
    }                                                                                                   \
  } while (0)

static char buf[65536];

/* The JSON text of an identifier; the status is returned, the text in buf. */
static int output_json(void **h, const char *id, int *len_out) {
  int status = -12345;
  int buflen = (int)sizeof buf;
  memset(buf, 'x', 16);
  buf[0] = '\0';
  ctvq_output_json(&status, h, id, (int)strlen(id), buf, &buflen);
  if (len_out != NULL) *len_out = buflen;
  return status;
}

static void *new_object(const char *type) {
  void *h = NULL;
  int status = -1;
  ctvq_initialise(&status, &h, type, (int)strlen(type));
  CHECK_INT(status, 0);
  CHECK(h != NULL);
  return h;
}

static int input_info(void **h, const char *json) {
  int status = -1;
  ctvq_input_info(&status, h, json, (int)strlen(json));
  return status;
}

/* 111 for a model-fit object (it answers CURRENT_OPTIONS), 222 otherwise. */
static int object_kind(void **h) { return output_json(h, "CURRENT_OPTIONS", NULL) == 0 ? 111 : 222; }

static void test_initialise_names(void) {
  static const struct {
    const char *name;
    int kind;
  } accepted[] = {
      {"TVQ", 111},  {"tvq", 111},      {"Tarvex", 111},         {"TARVEX", 111},
      {"TVQ ", 111}, {"AINV", 222},     {"ainverse", 222},       {"{\"type\": \"ainv\"}", 222},
      {"{\"type\": \"tvq\", \"other\": 1}", 111}, {"{\"type\": [\"Tarvex\"]}", 111},
      /* A JSON text may start with white space, a blank line before its "{". */
      {"\n{\"type\": \"ainv\"}", 222}, {" \t\r\n {\"type\": \"tvq\"}", 111},
  };
  for (size_t i = 0; i < sizeof accepted / sizeof accepted[0]; ++i) {
    void *h = new_object(accepted[i].name);
    if (h == NULL) continue;
    CHECK_INT(object_kind(&h), accepted[i].kind);
    ctvq_cleanup(&h);
    CHECK(h == NULL);
  }

  /* Length 0 means a model-fit object, whatever the pointer. */
  void *h = NULL;
  int status = -1;
  ctvq_initialise(&status, &h, NULL, 0);
  CHECK_INT(status, 0);
  CHECK_INT(object_kind(&h), 111);
  ctvq_cleanup(&h);

  /* The text ends at a NUL within its length. */
  ctvq_initialise(&status, &h, "AINV\0TVQ", 8);
  CHECK_INT(status, 0);
  CHECK_INT(object_kind(&h), 222);

  /* Refused names leave an existing handle as it was. */
  void *kept = h;
  static const struct {
    const char *name;
    int status;
  } refused[] = {
      {" TVQ", 1}, {"XYZ", 1}, {"TV", 1}, {"{\"type\": \"xyz\"}", 1}, {"{\"model\": \"x\"}", 2},
      {"{\"type\": 1", 2}, {"{\"type\": {}}", 2}, {"\n{\"model\": \"x\"}", 2}, {"\n{\"type\": \"xyz\"}", 1},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    ctvq_initialise(&status, &h, refused[i].name, (int)strlen(refused[i].name));
    CHECK_INT(status, refused[i].status);
    if (refused[i].status == 1) {
      CHECK(h == kept);
      CHECK_INT(object_kind(&h), 222);
    }
  }
  ctvq_cleanup(&h);

  /* Initialising a variable that holds a handle releases the old object. */
  h = new_object("TVQ");
  void *first = h;
  ctvq_initialise(&status, &h, "AINV", 4);
  CHECK_INT(status, 0);
  CHECK_INT(object_kind(&h), 222);
  CHECK_INT(output_json(&first, "VERSION_INFORMATION", NULL), first == h ? 0 : 1);
  ctvq_cleanup(&h);

  /* No handle variable at all. */
  ctvq_initialise(&status, NULL, "TVQ", 3);
  CHECK_INT(status, 2);
}

/* Every function with a status refuses a handle that does not lead to an object. */
static void check_refused_everywhere(void **h) {
  int status = -1;
  int n = 4, n2 = 4, tl = 4, iv = 7;
  double rv = 7.0, reals[4];
  int ints[4];
  char text[4];

  ctvq_process(&status, h, "{}", 2);
  CHECK_INT(status, 1);
  ctvq_input_info(&status, h, "{}", 2);
  CHECK_INT(status, 1);
  ctvq_input_real_2d(&status, h, "{}", 2, reals, 2, 2);
  CHECK_INT(status, 1);
  ctvq_output_integer_scalar(&status, h, "S", 1, &iv);
  CHECK_INT(status, 1);
  CHECK_INT(iv, 7);
  ctvq_output_real_scalar(&status, h, "S", 1, &rv);
  CHECK_INT(status, 1);
  ctvq_output_integer(&status, h, "T", 1, ints, &n);
  CHECK_INT(status, 1);
  ctvq_output_real(&status, h, "T", 1, reals, &n);
  CHECK_INT(status, 1);
  ctvq_output_table_data(&status, h, "T", 1, reals, &n, ints, &n2, text, &tl);
  CHECK_INT(status, 1);
  ctvq_register_function(&status, h, NULL, "MONITOR_FUNCTION", 16);
  CHECK_INT(status, 1);
  CHECK_INT(output_json(h, "VERSION_INFORMATION", NULL), 1);

  /* The check of a bad handle gives the empty error text, or asks for one byte. */
  int buflen = 0;
  ctvq_check(&status, h, buf, &buflen);
  CHECK_INT(status, 4);
  CHECK_INT(buflen, 1);
  buflen = 8;
  buf[0] = 'x';
  ctvq_check(&status, h, buf, &buflen);
  CHECK_INT(status, 1);
  CHECK_INT(buflen, 1);
  CHECK_INT(buf[0], '\0');
}

static void test_bad_handles(void) {
  void *h = NULL;
  check_refused_everywhere(&h);
  check_refused_everywhere(NULL);
  ctvq_cleanup(&h);
  CHECK(h == NULL);
  ctvq_cleanup(NULL);

  /* A freed handle: the copy is refused without being read through. */
  h = new_object("TVQ");
  void *copy = h;
  ctvq_cleanup(&h);
  CHECK(h == NULL);
  check_refused_everywhere(&copy);
  ctvq_cleanup(&copy);
  CHECK(copy != NULL); /* not a live handle: left as it is */

  /* A foreign pointer (not made by the library) is refused the same way. */
  long not_a_handle[4] = {34252313, 111, 0, 0};
  void *foreign = not_a_handle;
  check_refused_everywhere(&foreign);
  ctvq_cleanup(&foreign);
  CHECK(foreign == (void *)not_a_handle);
  CHECK_INT(not_a_handle[0], 34252313);

  /* Initialising over a stale handle stops: nothing is released or made. */
  int status = -1;
  void *stale = copy;
  ctvq_initialise(&status, &stale, "TVQ", 3);
  CHECK_INT(status, 2);
  CHECK(stale == copy);

  /* Clean-up twice. */
  h = new_object("AINV");
  ctvq_cleanup(&h);
  CHECK(h == NULL);
  ctvq_cleanup(&h);
  CHECK(h == NULL);
}

static void test_buffer_protocol(void) {
  void *h = new_object("TVQ");
  int status = -1;
  int full_len = 0;
  CHECK_INT(output_json(&h, "VERSION_INFORMATION", &full_len), 0);
  const int text_len = (int)strlen(buf);
  CHECK_INT(full_len, text_len + 1);

  char small[512];
  int buflen = 0;
  ctvq_output_json(&status, &h, "VERSION_INFORMATION", 19, small, &buflen);
  CHECK_INT(status, 4);
  CHECK_INT(buflen, text_len + 1);

  buflen = text_len;
  memset(small, 'x', sizeof small);
  ctvq_output_json(&status, &h, "VERSION_INFORMATION", 19, small, &buflen);
  CHECK_INT(status, 4);
  CHECK_INT(buflen, text_len + 1);
  CHECK_INT(small[0], 'x'); /* nothing copied */

  buflen = text_len + 1;
  ctvq_output_json(&status, &h, "VERSION_INFORMATION", 19, small, &buflen);
  CHECK_INT(status, 0);
  CHECK_INT(buflen, text_len + 1);
  CHECK_INT(small[text_len], '\0');
  CHECK_INT(small[text_len + 1], 'x');

  /* A NULL buffer counts as no room. */
  buflen = 100;
  ctvq_output_json(&status, &h, "VERSION_INFORMATION", 19, NULL, &buflen);
  CHECK_INT(status, 4);
  CHECK_INT(buflen, text_len + 1);

  /* A missing length is refused with a message, not written through. */
  ctvq_output_json(&status, &h, "VERSION_INFORMATION", 19, small, NULL);
  CHECK_INT(status, 4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "invalid argument, buflen is a null pointer");
  ctvq_cleanup(&h);
}

static void test_version_information(void) {
  static const char expected[] =
      "{\"version_information\":{\"number\":\"1.0.0.26\",\"major\":1,\"minor\":0,\"patch\":0,\"build\":26,"
      "\"tagstr\":\"\",\"product_name\":\"tarvex_p\",\"year\":2026,\"month\":7,\"day\":31}}";
  const char *types[] = {"TVQ", "AINV"};
  for (int i = 0; i < 2; ++i) {
    void *h = new_object(types[i]);
    CHECK_INT(output_json(&h, "VERSION_INFORMATION", NULL), 0);
    CHECK_STR(buf, expected);
    CHECK_INT(output_json(&h, "version_information", NULL), 0);
    CHECK_STR(buf, expected);
    /* The prefixed form does not reach the version rule. */
    int len = -1;
    CHECK_INT(output_json(&h, "OPTIONAL:VERSION_INFORMATION", &len), 0);
    CHECK_INT(len, 1);
    CHECK_STR(buf, "");
    ctvq_cleanup(&h);
  }
}

static void test_error_information(void) {
  void *h = new_object("TVQ");
  int status = -1;
  int len = -1;

  /* A new object holds no messages. */
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_STR(buf, "{}");

  /* A job without a data description stops at the fit job's first step. */
  ctvq_process(&status, &h, "{\"model\": {\"response\": \"y\"}}", 29);
  CHECK_INT(status, 4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "missing key dataset");

  /* A whole job is fitted: the final status scalars say it converged and
     the log-likelihood of the mean of three records is readable. */
  static const char dataset[] =
      "{\"dataset\": {\"name\": \"d\", \"number_of_observations\": 3, \"variables\": [{\"name\": \"y\"}]}}";
  static const double y[3] = {1.0, 2.0, 4.0};
  ctvq_input_real_2d(&status, &h, dataset, (int)strlen(dataset), y, 3, 1);
  CHECK_INT(status, 0);
  static const char job[] = "{\"model\": {\"response\": \"y\"}}";
  ctvq_process(&status, &h, job, (int)strlen(job));
  CHECK_INT(status < 4, 1);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "\"terminate\":false");
  int flag = -1;
  ctvq_output_integer_scalar(&status, &h, "SCALAR_CONVERGENCE_FLG", 22, &flag);
  CHECK_INT(status, 0);
  CHECK_INT(flag, 1);
  CHECK_INT(output_json(&h, "SCALAR_FINAL_MESSAGE", NULL), 0);
  CHECK_CONTAINS(buf, "LogL Converged");
  double logl = 0.0;
  ctvq_output_real_scalar(&status, &h, "SCALAR_LOGLIK", 13, &logl);
  CHECK_INT(status, 0);
  CHECK_INT(fabs(logl + 0.5 * (2.0 + log(3.0) + 2.0 * log(7.0 / 3.0))) < 1e-10, 1);

  /* A call text that is not JSON names the input that failed. */
  ctvq_process(&status, &h, "{\"model\": ", 10);
  CHECK_INT(status, 4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "JSON error occurred in the additional JSON file");

  /* A text that is not JSON is never stored: the job still has no model,
     which the standardisation behind INPUT_JSON reports. */
  CHECK_INT(input_info(&h, "not json"), 4);
  CHECK_INT(output_json(&h, "INPUT_JSON", NULL), 4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "missing key model");

  /* The check of a model-fit object raises nothing. */
  int buflen = 50;
  ctvq_check(&status, &h, buf, &buflen);
  CHECK_INT(status, 0);
  CHECK_INT(buflen, 0);
  ctvq_cleanup(&h);

  /* The check of a pedigree-inverse object without a pedigree gives its
     messages as text, or asks for room. */
  h = new_object("AINV");
  buflen = 10;
  ctvq_check(&status, &h, buf, &buflen);
  CHECK_INT(status, 4);
  CHECK(buflen > 10);
  const int needed = buflen;
  ctvq_check(&status, &h, buf, &buflen);
  CHECK_INT(status, 0);
  CHECK_INT(buflen, needed);
  CHECK_INT((int)strlen(buf) + 1, needed);
  CHECK_CONTAINS(buf, "no information on the pedigree has been supplied");
  /* The same messages are the object's error information. */
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", &len), 0);
  CHECK_CONTAINS(buf, "no information on the pedigree has been supplied");

  /* The pedigree-inverse object refuses datasets and functions. */
  double data[2] = {1.0, 2.0};
  ctvq_input_real_2d(&status, &h, "{}", 2, data, 2, 1);
  CHECK_INT(status, 4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "an ainv object does not take any datasets");
  ctvq_register_function(&status, &h, NULL, "MONITOR_FUNCTION", 16);
  CHECK_INT(status, 4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "it is not valid to register a function to a handle holding an ainv object");

  /* Process without a pedigree: the check's error, not terminating, once. */
  ctvq_process(&status, &h, NULL, 0);
  CHECK_INT(status, -4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  const char *first = strstr(buf, "no information on the pedigree has been supplied");
  CHECK(first != NULL);
  if (first != NULL) CHECK(strstr(first + 1, "no information on the pedigree has been supplied") == NULL);
  ctvq_cleanup(&h);
}

static void test_output_identifiers(void) {
  void *h = new_object("TVQ");
  int len = -1;
  CHECK_INT(input_info(&h, "{\"model\": {\"response\": \"y\"}}"), 0);
  static const char *errors[] = {"NO_SUCH_TABLE", "ERROR_INFORMATION:X", "INPUT_JSON:NOSUCHKEY",
                                 "AVAILABLE_OUTPUT:NO_SUCH_TABLE", "CURRENT_OPTIONS:X"};
  for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
    CHECK_INT(output_json(&h, errors[i], &len), 4);
    CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
    char expected[256];
    snprintf(expected, sizeof expected, "the output information with ID %s can not be output via JSON", errors[i]);
    CHECK_CONTAINS(buf, expected);

    char optional[256];
    snprintf(optional, sizeof optional, "optional:%s", errors[i]);
    CHECK_INT(output_json(&h, optional, &len), 0);
    CHECK_INT(len, 1);
    CHECK_STR(buf, "");
  }
  /* An identifier that names nothing is an error, never an empty success;
     the length argument keeps its value. */
  static const char *empty_ids[] = {"", " ", ":", "::", "OPTIONAL", "optional:"};
  for (size_t i = 0; i < sizeof empty_ids / sizeof empty_ids[0]; ++i) {
    CHECK_INT(output_json(&h, empty_ids[i], &len), 4);
    CHECK_INT(len, (int)sizeof buf);
    CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
    CHECK_CONTAINS(buf, "no output identifier given");
  }
  int status = -12345;
  len = 64;
  ctvq_output_json(&status, &h, NULL, 5, buf, &len);
  CHECK_INT(status, 4);
  CHECK_INT(len, 64);

  CHECK_INT(output_json(&h, "AVAILABLE_OUTPUT", NULL), 0);
  CHECK_INT(output_json(&h, "CURRENT_OPTIONS", NULL), 0);
  CHECK_STR(buf, "{\"options\":{\"clean_up_sa_files\":true,\"debug_level\":0,\"tmp_file_root\":\"TEMP_SOMETHING\",\"output_to_file\":false}}");
  ctvq_cleanup(&h);

  /* CURRENT_OPTIONS is not a name a pedigree-inverse object knows. */
  h = new_object("AINV");
  CHECK_INT(output_json(&h, "CURRENT_OPTIONS", NULL), 4);
  CHECK_INT(output_json(&h, "OPTIONAL:INPUT_JSON", &len), 0);
  CHECK_INT(len, 1);
  ctvq_cleanup(&h);
}

static void test_merge_order(void) {
  void *h = new_object("TVQ");
  int status = -1;
  CHECK_INT(input_info(&h, "{\"options\": {\"c\": 1, \"d\": 2}, \"model\": {\"response\": \"y\"}}"), 0);
  CHECK_INT(input_info(&h, "{\"predict\": {\"classify\": \"a\"}, \"options\": {\"e\": 3}}"), 0);
  static const double data[6] = {1, 2, 3, 4, 5, 6};
  static const char d1[] = "{\"dataset\": {\"name\": \"d1\", \"number_of_observations\": 3, "
                           "\"variables\": [{\"name\": \"y\"}, {\"name\": \"x\"}]}}";
  static const char d2[] = "{\"name\": \"d2\", \"number_of_observations\": 6, \"number_of_variables\": 1}";
  ctvq_input_real_2d(&status, &h, d1, (int)strlen(d1), data, 3, 2);
  CHECK_INT(status, 0);
  ctvq_input_real_2d(&status, &h, d2, (int)strlen(d2), data, 6, 1);
  CHECK_INT(status, 0);

  /* Datasets first (in adding order), then the stored texts in storing
     order; the last "options" stays where it stood and takes the earlier
     ones' members, last first. */
  CHECK_INT(output_json(&h, "INPUT_JSON", NULL), 0);
  CHECK_STR(buf,
            "{\"dataset\":{\"name\":\"d1\",\"number_of_observations\":3,\"variables\":[{\"name\":\"y\"},{\"name\":\"x\"}]},"
            "\"dataset\":{\"name\":\"d2\",\"number_of_observations\":6,\"number_of_variables\":1},"
            "\"model\":{\"response\":\"y\",\"fixed\":{\"terms\":[\"mu\"]}},\"predict\":{\"classify\":\"a\"},\"options\":{\"e\":3,\"d\":2,\"c\":1}}");

  /* Paths: members lower-cased, array positions from 1. */
  /* The standardisation behind INPUT_JSON gives the fixed part its implied
     intercept; the rest stands as merged. */
  CHECK_INT(output_json(&h, "INPUT_JSON:MODEL:FIXED:TERMS:1", NULL), 0);
  CHECK_STR(buf, "\"mu\"");
  CHECK_INT(output_json(&h, "input_json:dataset:variables:2:name", NULL), 0);
  CHECK_STR(buf, "\"x\"");
  CHECK_INT(output_json(&h, "INPUT_JSON:OPTIONS:C", NULL), 0);
  CHECK_STR(buf, "1");
  CHECK_INT(output_json(&h, "INPUT_JSON:DATASET:VARIABLES:3", NULL), 4);
  CHECK_INT(output_json(&h, "OPTIONAL:INPUT_JSON:DATASET:VARIABLES:3", NULL), 0);
  CHECK_STR(buf, "");

  /* A description that is not a dataset is refused. */
  ctvq_input_real_2d(&status, &h, "{\"name\": \"d3\"}", 14, data, 6, 1);
  CHECK_INT(status, 4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "supplied JSON does not describe a dataset");
  ctvq_cleanup(&h);
}

static void test_api_options(void) {
  void *h = new_object("TVQ");
  int status = -1;

  /* API keys given in "options" move to "api_options"; the job option stays. */
  CHECK_INT(input_info(&h, "{\"model\": {\"response\": \"y\"}, \"options\": {\"debug_level\": 3, \"maxiterations\": 10}}"), 0);
  CHECK_INT(output_json(&h, "INPUT_JSON", NULL), 0);
  CHECK_STR(buf, "{\"model\":{\"response\":\"y\",\"fixed\":{\"terms\":[\"mu\"]}},\"options\":{\"maxiterations\":10},\"api_options\":{\"debug_level\":3}}");
  CHECK_INT(output_json(&h, "CURRENT_OPTIONS", NULL), 0);
  CHECK_STR(buf, "{\"options\":{\"clean_up_sa_files\":true,\"debug_level\":3,\"tmp_file_root\":\"TEMP_SOMETHING\",\"output_to_file\":false}}");
  ctvq_cleanup(&h);

  /* An "options" holding only API keys disappears; "api_options" is read too,
     and a key in both takes its value from "options". */
  h = new_object("TVQ");
  CHECK_INT(input_info(&h, "{\"model\": {\"response\": \"y\"}, \"api_options\": {\"tmp_file_root\": \"run/a\", \"clean_up_sa_files\": false}, "
                           "\"options\": {\"tmp_file_root\": \"run/b\"}}"),
            0);
  CHECK_INT(output_json(&h, "INPUT_JSON", NULL), 0);
  CHECK_STR(buf, "{\"model\":{\"response\":\"y\",\"fixed\":{\"terms\":[\"mu\"]}},\"api_options\":{\"clean_up_sa_files\":false,\"tmp_file_root\":\"run/b\"}}");
  CHECK_INT(output_json(&h, "CURRENT_OPTIONS", NULL), 0);
  CHECK_STR(buf, "{\"options\":{\"clean_up_sa_files\":false,\"debug_level\":0,\"tmp_file_root\":\"run/b\",\"output_to_file\":false}}");
  /* The process call reads the API options again from the merged job: the
     value from "options" still counts. */
  ctvq_process(&status, &h, NULL, 0);
  CHECK_INT(output_json(&h, "CURRENT_OPTIONS", NULL), 0);
  CHECK_STR(buf, "{\"options\":{\"clean_up_sa_files\":false,\"debug_level\":0,\"tmp_file_root\":\"run/b\",\"output_to_file\":false}}");

  /* A file root must name something: blank roots and NUL characters are refused. */
  static const char *bad_roots[] = {"{\"api_options\": {\"tmp_file_root\": \"\"}}",
                                    "{\"api_options\": {\"tmp_file_root\": \"   \"}}",
                                    "{\"options\": {\"tmp_file_root\": \"a\\u0000b\"}}"};
  for (size_t i = 0; i < sizeof bad_roots / sizeof bad_roots[0]; ++i) {
    CHECK_INT(input_info(&h, bad_roots[i]), 4);
    CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
    CHECK_CONTAINS(buf, "tmp_file_root");
  }
  CHECK_INT(output_json(&h, "CURRENT_OPTIONS", NULL), 0);
  CHECK_CONTAINS(buf, "\"tmp_file_root\":\"run/b\"");

  /* A value of the wrong kind is the getter's error. */
  CHECK_INT(input_info(&h, "{\"api_options\": {\"debug_level\": \"many\"}}"), 4);
  (void)status;
  ctvq_cleanup(&h);
}

/* A job text is a JSON object with an object "options"; anything else is
   refused when stored (code 3, naming what was given), and nothing is kept. */
static void test_job_text_forms(void) {
  void *h = new_object("TVQ");
  static const char *bad[][2] = {{"[1,2,3]", "it is an array: [1,2,3]"},
                                 {"42", "it is an integer: 42"},
                                 {"null", "it is null: null"},
                                 {"\"model\"", "it is a string: \\\"model\\\""},
                                 {"{\"options\": [7, 8, 2, 1]}", "the member options must be a JSON object, it is an array: [7,8,2,1]"},
                                 {"{\"options\": 3}", "the member options must be a JSON object, it is an integer: 3"}};
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    CHECK_INT(input_info(&h, bad[i][0]), 4);
    CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
    CHECK_CONTAINS(buf, bad[i][1]);
  }
  CHECK_INT(output_json(&h, "INPUT_JSON", NULL), 4); /* nothing was stored: no model */
  CHECK_INT(input_info(&h, "{\"model\": {\"response\": \"y\"}, \"options\": {\"maxiterations\": 3}}"), 0);
  CHECK_INT(output_json(&h, "INPUT_JSON", NULL), 0);
  CHECK_STR(buf, "{\"model\":{\"response\":\"y\",\"fixed\":{\"terms\":[\"mu\"]}},\"options\":{\"maxiterations\":3}}");
  /* The call text of a process call is held to the same forms. */
  int status = -1;
  ctvq_process(&status, &h, "[1]", 3);
  CHECK_INT(status, 4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "the JSON text supplied must be a JSON object, it is an array: [1]");
  ctvq_cleanup(&h);
}

/* A cleaned-up handle stays refused, whatever is created after it. */
static void test_stale_handles(void) {
  for (int round = 0; round < 50; ++round) {
    void *h = new_object(round % 2 ? "TVQ" : "AINV");
    void *stale = h;
    ctvq_cleanup(&h);
    CHECK(h == NULL);
    void *fresh = new_object("AINV");
    CHECK(fresh != stale);
    CHECK_INT(output_json(&stale, "VERSION_INFORMATION", NULL), 1);
    CHECK_INT(output_json(&fresh, "VERSION_INFORMATION", NULL), 0);
    ctvq_cleanup(&fresh);
  }
}

static void test_register_function(void) {
  void *h = new_object("TVQ");
  int status = -1;
  ctvq_register_function(&status, &h, NULL, "monitor_function", 16);
  CHECK_INT(status, 0);
  ctvq_register_function(&status, &h, NULL, "MONITOR_FUNCTIONS", 17);
  CHECK_INT(status, 4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "MONITOR_FUNCTIONS is an unknown function type");
  ctvq_cleanup(&h);
}

static void test_outputs_of_an_empty_store(void) {
  void *h = new_object("TVQ");
  int status = -1;
  int iv = 5;
  double rv = 5.0;
  ctvq_output_integer_scalar(&status, &h, "SCALAR_LOGLIK", 13, &iv);
  CHECK_INT(status, 4);
  CHECK_INT(iv, 5);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "the output information with ID SCALAR_LOGLIK does not exist");
  ctvq_output_real_scalar(&status, &h, "scalar_loglik", 13, &rv);
  CHECK_INT(status, 4);
  int n = 3, n_ints = 0, text_len = 0;
  double reals[3];
  ctvq_output_table_data(&status, &h, "TABLE_VARCOMP", 13, reals, &n, NULL, &n_ints, NULL, &text_len);
  CHECK_INT(status, 4);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "TABLE_VARCOMP does not exist");
  /* Arrays with room must be given. */
  n_ints = 2;
  ctvq_output_table_data(&status, &h, "TABLE_VARCOMP", 13, reals, &n, NULL, &n_ints, NULL, &text_len);
  CHECK_INT(status, 4);
  ctvq_cleanup(&h);
}

static int touch(const char *name) {
  FILE *f = fopen(name, "w");
  if (f == NULL) return 0;
  fputs("x\n", f);
  fclose(f);
  return 1;
}

static int exists(const char *name) {
  struct stat st;
  return stat(name, &st) == 0;
}

static void test_cleanup_files(void) {
  char dir[] = "/tmp/tarvex_c_host_XXXXXX";
  char cwd[4096];
  if (mkdtemp(dir) == NULL || getcwd(cwd, sizeof cwd) == NULL || chdir(dir) != 0) {
    CHECK(0);
    return;
  }
  /* Files the host made under the root's result names: the clean-up deletes
     only files the library wrote, so every one of them stays. */
  static const char *named[] = {"fit.csv", "fit.tv",  "fit.tvk", "fit.tvq", "fit.res",
                                "fit.rsv", "fit.sln", "fit.tmp", "fit.tsv", "fit.veo",
                                "fit.vvp", "fit.xml", "fit.yht", "fit.log", "fit.aov"};
  static const char *kept[] = {"fit.msv", "fit.esv", "fort.19", "fort.7", "fit", "other.tvq", ".tvq", "fitx.tvq"};
  const size_t n_named = sizeof named / sizeof named[0];
  const size_t n_kept = sizeof kept / sizeof kept[0];
  for (size_t i = 0; i < n_named; ++i) CHECK(touch(named[i]));
  for (size_t i = 0; i < n_kept; ++i) CHECK(touch(kept[i]));
  mkdir("fit.sln.d", 0700);

  /* Empty and blank roots name no fit. */
  sa_cleanup_files("", 0);
  sa_cleanup_files("   ", 3);
  sa_cleanup_files(NULL, 5);
  for (size_t i = 0; i < n_named; ++i) CHECK(exists(named[i]));

  /* A root with trailing blanks and a NUL: the host's files are not the library's. */
  sa_cleanup_files("fit  \0x", 7);
  for (size_t i = 0; i < n_named; ++i) CHECK(exists(named[i]));
  for (size_t i = 0; i < n_kept; ++i) CHECK(exists(kept[i]));
  CHECK(exists("fit.sln.d"));

  /* Twice is harmless. */
  sa_cleanup_files("fit", 3);
  for (size_t i = 0; i < n_named; ++i) CHECK(exists(named[i]));

  /* A folder that happens to carry a result name is not removed. */
  mkdir("dirfit.tvq", 0700);
  sa_cleanup_files("dirfit", 6);
  CHECK(exists("dirfit.tvq"));
  rmdir("dirfit.tvq");

  for (size_t i = 0; i < n_named; ++i) remove(named[i]);
  for (size_t i = 0; i < n_kept; ++i) remove(kept[i]);
  rmdir("fit.sln.d");
  if (chdir(cwd) != 0) CHECK(0);
  rmdir(dir);
}

/* A job whose "data_file" names a CSV file reads it through the C interface:
   the four records are retained and the job goes on to the stage after the
   variance structures, as the same data handed as a host dataset does. */
static void test_csv_data_file(void) {
  char path[] = "/tmp/tarvex_c_host_XXXXXX.csv";
  int fd = mkstemps(path, 4);
  CHECK(fd >= 0);
  if (fd < 0) return;
  FILE *f = fdopen(fd, "w");
  fputs("y,x,plot\n1,1,1\n2,2,2\n4,3,3\n3,1,4\n5,2,5\n4,3,6\n", f);
  fclose(f);

  void *h = new_object("TVQ");
  char job[1024];
  snprintf(job, sizeof job,
           "{\"dataset\": {\"name\": \"trial\", \"variables\": [{\"name\": \"y\"}, {\"name\": \"x\"}, "
           "{\"name\": \"plot\", \"field_type\": \"vt_integer_factor\"}]}, \"data_file\": {\"name\": \"%s\", \"skip\": 1}, "
           "\"model\": {\"response\": \"y\", \"fixed\": \"x\", \"random\": \"plot\"}}",
           path);
  int status = -1;
  ctvq_process(&status, &h, job, (int)strlen(job));
  unlink(path);
  CHECK_INT(status < 4, 1);
  CHECK_INT(output_json(&h, "ERROR_INFORMATION", NULL), 0);
  CHECK_CONTAINS(buf, "6 records retained of 6 read");
  CHECK_INT(output_json(&h, "SCALAR_FINAL_MESSAGE", NULL), 0);
  ctvq_cleanup(&h);
}

int main(void) {
  test_initialise_names();
  test_bad_handles();
  test_buffer_protocol();
  test_version_information();
  test_error_information();
  test_output_identifiers();
  test_merge_order();
  test_api_options();
  test_job_text_forms();
  test_stale_handles();
  test_register_function();
  test_outputs_of_an_empty_store();
  test_cleanup_files();
  test_csv_data_file();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
