/*
 * A small host program: runs one job through the C interface of
 * libtarvex_api and prints what came back.
 *
 *   tarvex_example_host JOB.json [OUTPUT_ID ...]
 *
 * The job file is one JSON object. Its "type" names the object to create
 * ("TVQ"/"TARVEX" model fit, "AINV"/"AINVERSE" pedigree inverse); without a
 * "type" a model-fit object is created. The job is stored in the object and
 * processed; the program prints the version, the status, the messages when
 * there were any, the list of available output, and the JSON text of every
 * output identifier named on the command line (a table "TABLE_AINV_A", a
 * column "TABLE_AINV_A:VALUES", a scalar "SCALAR_LOGDET", ...).
 *
 * Exit code: 0 when the job was processed without a terminating message,
 * 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvex_api.h"

/* The whole file as a NUL-terminated text, or NULL. */
static char *read_file(const char *path, int *len) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) != 0) {
    fclose(f);
    return NULL;
  }
  long size = ftell(f);
  if (size < 0 || size > 0x7ffffffe || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return NULL;
  }
  char *text = malloc((size_t)size + 1);
  if (text == NULL || fread(text, 1, (size_t)size, f) != (size_t)size) {
    free(text);
    fclose(f);
    return NULL;
  }
  fclose(f);
  text[size] = '\0';
  *len = (int)size;
  return text;
}

/* Prints the JSON text of one output identifier: asks for the length first,
   then fetches the text into a buffer of that size. */
static void print_output(void **h, const char *id) {
  int status = 0;
  int len = 0;
  ctvq_output_json(&status, h, id, (int)strlen(id), NULL, &len);
  if (status != 4) {
    printf("%s: status %d\n", id, status);
    return;
  }
  char *text = malloc((size_t)len);
  if (text == NULL) return;
  ctvq_output_json(&status, h, id, (int)strlen(id), text, &len);
  if (status == 0) {
    printf("%s:\n%s\n", id, text);
  } else {
    printf("%s: status %d\n", id, status);
  }
  free(text);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s JOB.json [OUTPUT_ID ...]\n", argv[0]);
    return 2;
  }
  int job_len = 0;
  char *job = read_file(argv[1], &job_len);
  if (job == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }

  void *h = NULL;
  int status = 0;
  /* A JSON text names the object by its "type"; without one, status 2. */
  ctvq_initialise(&status, &h, job, job_len);
  if (status == 2) ctvq_initialise(&status, &h, "TVQ", 3);
  if (status != 0) {
    fprintf(stderr, "cannot create the object (status %d)\n", status);
    free(job);
    return 1;
  }
  print_output(&h, "VERSION_INFORMATION");

  ctvq_input_info(&status, &h, job, job_len);
  free(job);
  if (status <= 0) ctvq_process(&status, &h, NULL, 0);
  printf("status = %d\n", status);
  if (status != 0) print_output(&h, "ERROR_INFORMATION");
  print_output(&h, "AVAILABLE_OUTPUT");
  for (int i = 2; i < argc; ++i) print_output(&h, argv[i]);

  ctvq_cleanup(&h);
  return status > 0 ? 1 : 0;
}
