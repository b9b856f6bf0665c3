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
 * For a model fit it then prints the fit as a person would read it: the
 * final status, the iteration trace, the variance components and the
 * log-likelihood with its information criteria.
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

/* The JSON text of an identifier in a new buffer, or NULL. */
static char *json_of(void **h, const char *id) {
  int status = 0;
  int len = 0;
  ctvq_output_json(&status, h, id, (int)strlen(id), NULL, &len);
  if (status != 4 || len <= 0) return NULL;
  char *text = malloc((size_t)len);
  if (text == NULL) return NULL;
  ctvq_output_json(&status, h, id, (int)strlen(id), text, &len);
  if (status != 0) {
    free(text);
    return NULL;
  }
  return text;
}

/* The n-th (from 0) quoted string after the first '[' of a JSON text, copied
   into out (at most size - 1 characters); 0 when there is none. */
static int nth_string(const char *json, int n, char *out, size_t size) {
  const char *p = strchr(json, '[');
  if (p == NULL) return 0;
  for (int k = 0; *p != '\0' && *p != ']';) {
    if (*p++ != '"') continue;
    size_t used = 0;
    while (*p != '\0' && *p != '"') {
      if (*p == '\\' && p[1] != '\0') ++p;
      if (k == n && used + 1 < size) out[used++] = *p;
      ++p;
    }
    if (*p == '"') ++p;
    if (k == n) {
      out[used] = '\0';
      return 1;
    }
    ++k;
  }
  return 0;
}

/* The values of a real or integer column, at most cap; the count read. A
   first call with no room asks for the column's length. */
static int real_column(void **h, const char *id, double *values, int cap) {
  int status = 0;
  int n = 0;
  ctvq_output_real(&status, h, id, (int)strlen(id), NULL, &n);
  if (n <= 0 || n > cap) return 0;
  ctvq_output_real(&status, h, id, (int)strlen(id), values, &n);
  return status == 0 ? n : 0;
}

static int integer_column(void **h, const char *id, int *values, int cap) {
  int status = 0;
  int n = 0;
  ctvq_output_integer(&status, h, id, (int)strlen(id), NULL, &n);
  if (n <= 0 || n > cap) return 0;
  ctvq_output_integer(&status, h, id, (int)strlen(id), values, &n);
  return status == 0 ? n : 0;
}

#define MAX_ROWS 200

static void print_fit_report(void **h) {
  int status = 0;
  double logl = 0.0;
  ctvq_output_real_scalar(&status, h, "SCALAR_LOGLIK", 13, &logl);
  if (status != 0) return;
  char *message = json_of(h, "SCALAR_FINAL_MESSAGE");
  char text[128] = "";
  if (message != NULL) {
    const char *colon = strchr(message, ':');
    const char *open = colon != NULL ? strchr(colon, '"') : NULL;
    if (open != NULL) {
      size_t used = 0;
      for (const char *p = open + 1; *p != '\0' && *p != '"' && used + 1 < sizeof text; ++p) text[used++] = *p;
      text[used] = '\0';
    }
    free(message);
  }
  printf("\n==== Model fit: %s ====\n", text);

  static int iter[MAX_ROWS], df[MAX_ROWS];
  static double ll[MAX_ROWS], s2[MAX_ROWS];
  const int n = integer_column(h, "TABLE_TRACE:ITER", iter, MAX_ROWS);
  if (n > 0 && real_column(h, "TABLE_TRACE:LOGL", ll, MAX_ROWS) == n &&
      real_column(h, "TABLE_TRACE:S2", s2, MAX_ROWS) == n && integer_column(h, "TABLE_TRACE:DF", df, MAX_ROWS) == n) {
    printf("\nIteration trace\n  Iter            LogL       Sigma^2      DF\n");
    for (int i = 0; i < n; ++i) printf("  %4d  %14.6f  %12.6g  %6d\n", iter[i], ll[i], s2[i], df[i]);
  }

  static double sigma[MAX_ROWS], se[MAX_ROWS], z[MAX_ROWS];
  const int m = real_column(h, "TABLE_VARCOMP:SIGMA", sigma, MAX_ROWS);
  char *labels = json_of(h, "TABLE_VARCOMP:LABEL");
  if (m > 0 && labels != NULL && real_column(h, "TABLE_VARCOMP:SE", se, MAX_ROWS) == m &&
      real_column(h, "TABLE_VARCOMP:ZRATIO", z, MAX_ROWS) == m) {
    printf("\nVariance components\n  %-28s %12s %12s %8s\n", "Term", "Component", "Std error", "z ratio");
    for (int i = 0; i < m; ++i) {
      char label[64] = "";
      nth_string(labels, i, label, sizeof label);
      printf("  %-28s %12.6g %12.6g %8.2f\n", label, sigma[i], se[i], z[i]);
    }
  }
  free(labels);

  double aic = 0.0, bic = 0.0;
  int df_residual = 0;
  printf("\nREML log-likelihood %.6f", logl);
  ctvq_output_integer_scalar(&status, h, "SCALAR_DF", 9, &df_residual);
  if (status == 0) printf(" on %d residual df", df_residual);
  ctvq_output_real_scalar(&status, h, "SCALAR_AIC", 10, &aic);
  if (status == 0) printf("; AIC %.2f", aic);
  ctvq_output_real_scalar(&status, h, "SCALAR_BIC", 10, &bic);
  if (status == 0) printf(", BIC %.2f", bic);
  printf("\n");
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
  print_fit_report(&h);

  ctvq_cleanup(&h);
  return status > 0 ? 1 : 0;
}
