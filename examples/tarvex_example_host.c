/*
 * A small host program: runs one job through the C interface of
 * libtarvex_api and prints what came back, as a person reads it.
 *
 *   tarvex_example_host [--all] [--rows N] [--json] JOB.json [OUTPUT_ID ...]
 *
 * The options may stand before or after the job file.
 *
 * The job file is one JSON object. Its "type" names the object to create
 * ("TVQ"/"TARVEX" model fit, "AINV"/"AINVERSE" pedigree inverse); without a
 * "type" a model-fit object is created. The job is stored in the object and
 * processed; the program prints the version, the status and the messages.
 *
 * A model fit is then reported as a statistician reads it: the iteration
 * trace, the variance components, the Wald tests, the solutions with their
 * standard errors, each prediction table with its standard errors and the
 * average standard error of difference, the functions of the variance
 * components, the scalars, and a line for every other table the fit left.
 * Any other object prints every table it registered.
 *
 *   --all      print every registered table and scalar, in full unless
 *              --rows is given
 *   --rows N   print at most N rows of every table (0: all). Without it
 *              the solutions, the predictions and the other long tables
 *              show 12 rows, and the trace, the variance components, the
 *              Wald tests and the functions of the components all of theirs
 *   --json     also print the raw JSON documents (version, messages, the
 *              list of available output)
 *   OUTPUT_ID  after the report: a table ("TABLE_PREDICT_1") is printed
 *              again with its values, at most N rows with --rows; any other
 *              identifier (a column "TABLE_AINV_A:VALUES", a scalar
 *              "SCALAR_LOGDET", "INPUT_JSON", ...) as its JSON text
 *
 * Everything is read through the public header: the list of outputs
 * ("AVAILABLE_OUTPUT_FULL") gives each table's columns, their types, display
 * names and print formats, and the columns are read into arrays.
 *
 * Exit code: 0 when the job was processed without a terminating message,
 * 1 otherwise, 2 for a usage error.
 */
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvex_api.h"

/* ---------------------------------------------------------------- files */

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

/* ------------------------------------------------------- reading output */

/* The JSON text of an identifier in a new buffer, or NULL: the first call
   asks for the length (status 4), the second fetches the text. */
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

static void print_json(void **h, const char *id) {
  char *text = json_of(h, id);
  if (text == NULL) {
    printf("%s: not available\n", id);
    return;
  }
  printf("%s:\n%s\n", id, text);
  free(text);
}

/* A real column (integer columns are read as reals too) in a new array; its
   length in *n. NULL when the column cannot be read. */
static double *real_column(void **h, const char *id, int *n) {
  int status = 0;
  *n = 0;
  ctvq_output_real(&status, h, id, (int)strlen(id), NULL, n);
  if (*n <= 0) return NULL;
  double *values = malloc(sizeof(double) * (size_t)*n);
  if (values == NULL) return NULL;
  ctvq_output_real(&status, h, id, (int)strlen(id), values, n);
  if (status != 0) {
    free(values);
    return NULL;
  }
  return values;
}

static double *integer_column(void **h, const char *id, int *n) {
  int status = 0;
  *n = 0;
  ctvq_output_integer(&status, h, id, (int)strlen(id), NULL, n);
  if (*n <= 0) return NULL;
  int *codes = malloc(sizeof(int) * (size_t)*n);
  double *values = malloc(sizeof(double) * (size_t)*n);
  if (codes == NULL || values == NULL) {
    free(codes);
    free(values);
    return NULL;
  }
  ctvq_output_integer(&status, h, id, (int)strlen(id), codes, n);
  for (int i = 0; i < *n; ++i) values[i] = codes[i];
  free(codes);
  if (status != 0) {
    free(values);
    return NULL;
  }
  return values;
}

/* --------------------------------------------- a small JSON text scanner */

static const char *skip_space(const char *p) {
  while (*p != '\0' && isspace((unsigned char)*p)) ++p;
  return p;
}

/* Copies the JSON string at p (at its opening quote) into out (at most
   size - 1 characters, escapes reduced to their character); returns the
   position after the closing quote. */
static const char *read_string(const char *p, char *out, size_t size) {
  size_t used = 0;
  if (*p != '"') {
    if (size > 0) out[0] = '\0';
    return p;
  }
  ++p;
  while (*p != '\0' && *p != '"') {
    char c = *p;
    if (c == '\\' && p[1] != '\0') {
      ++p;
      c = *p == 'n' ? ' ' : *p == 't' ? ' ' : *p;
      if (*p == 'u') { /* \uXXXX: shown as '?' */
        c = '?';
        for (int k = 0; k < 4 && p[1] != '\0'; ++k) ++p;
      }
    }
    if (used + 1 < size) out[used++] = c;
    ++p;
  }
  if (size > 0) out[used] = '\0';
  return *p == '"' ? p + 1 : p;
}

/* The position after the JSON value at p. */
static const char *skip_value(const char *p) {
  p = skip_space(p);
  if (*p == '"') {
    for (++p; *p != '\0' && *p != '"'; ++p)
      if (*p == '\\' && p[1] != '\0') ++p;
    return *p == '"' ? p + 1 : p;
  }
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (*p != '\0') {
      if (*p == '"') {
        p = skip_value(p);
        continue;
      }
      if (*p == '{' || *p == '[') ++depth;
      if (*p == '}' || *p == ']') {
        --depth;
        if (depth == 0) return p + 1;
      }
      ++p;
    }
    return p;
  }
  while (*p != '\0' && *p != ',' && *p != '}' && *p != ']') ++p;
  return p;
}

/* The value of member `key` of the JSON object at obj (at its '{'), or NULL;
   only the object's own members are searched. */
static const char *member(const char *obj, const char *key) {
  const char *p = skip_space(obj);
  if (*p != '{') return NULL;
  p = skip_space(p + 1);
  while (*p == '"') {
    char name[128];
    p = skip_space(read_string(p, name, sizeof name));
    if (*p != ':') return NULL;
    const char *value = skip_space(p + 1);
    if (strcmp(name, key) == 0) return value;
    p = skip_space(skip_value(value));
    if (*p == ',') p = skip_space(p + 1);
  }
  return NULL;
}

static void member_string(const char *obj, const char *key, char *out, size_t size) {
  const char *v = member(obj, key);
  if (v != NULL && *v == '"') {
    read_string(v, out, size);
  } else if (size > 0) {
    out[0] = '\0';
  }
}

/* The elements of a JSON array of strings (the text of a string column,
   {"TAG":["a","b"]}) in a new array of n texts; NULL when there are none. */
static char **string_array(const char *json, int *n) {
  *n = 0;
  const char *p = json != NULL ? strchr(json, '[') : NULL;
  if (p == NULL) return NULL;
  int cap = 0;
  for (const char *q = p; *q != '\0' && *q != ']'; q = skip_value(q + 1)) ++cap;
  char **out = calloc((size_t)cap + 1, sizeof(char *));
  if (out == NULL) return NULL;
  p = skip_space(p + 1);
  while (*p == '"' && *n < cap) {
    const char *end = skip_value(p);
    size_t size = (size_t)(end - p) + 1;
    out[*n] = malloc(size);
    if (out[*n] == NULL) break;
    read_string(p, out[*n], size);
    ++*n;
    p = skip_space(end);
    if (*p == ',') p = skip_space(p + 1);
  }
  return out;
}

static void free_strings(char **s, int n) {
  if (s == NULL) return;
  for (int i = 0; i < n; ++i) free(s[i]);
  free(s);
}

/* ------------------------------------------------ the list of outputs */

#define MAX_COLUMNS 48
#define MAX_OUTPUTS 256
#define NAME_SIZE 96

typedef struct {
  char tag[NAME_SIZE];
  char type[32];  /* ot_col_type_real / _integer / _string */
  char name[NAME_SIZE];
  char fmt[16];   /* the column's print format, "F9.2", "G12.4", "I6", ... */
  double cutoff;  /* values below it print as cutoff_label */
  int has_cutoff;
  char cutoff_label[24];
} Column;

typedef struct {
  char name[NAME_SIZE];
  char type[32];  /* ott_type_table, ott_type_packed_sym_mtx, ... or a scalar's type */
  int is_table;
  int nrows;
  int ncols;
  Column col[MAX_COLUMNS];
  char title[160];
  const char *footnotes; /* the table's "footnotes" array in the list, or NULL */
  int printed;
} Output;

typedef struct {
  char *text; /* AVAILABLE_OUTPUT_FULL, which the entries point into */
  Output *out;
  int n;
} Output_list;

static void read_columns(const char *columns, Output *t) {
  const char *p = skip_space(columns);
  if (*p != '[') return;
  p = skip_space(p + 1);
  while (*p == '{' && t->ncols < MAX_COLUMNS) {
    Column *c = &t->col[t->ncols++];
    member_string(p, "tag", c->tag, sizeof c->tag);
    member_string(p, "type", c->type, sizeof c->type);
    member_string(p, "name", c->name, sizeof c->name);
    member_string(p, "fmt", c->fmt, sizeof c->fmt);
    char cut[32];
    member_string(p, "cutoff_type", cut, sizeof cut);
    const char *v = member(p, "cutoff_val");
    if (strcmp(cut, "cft_cut_less_than") == 0 && v != NULL) {
      c->has_cutoff = 1;
      c->cutoff = strtod(v, NULL);
      member_string(p, "cutoff_label", c->cutoff_label, sizeof c->cutoff_label);
    }
    if (c->name[0] == '\0') memcpy(c->name, c->tag, sizeof c->name);
    p = skip_space(skip_value(p));
    if (*p == ',') p = skip_space(p + 1);
  }
}

static int list_outputs(void **h, Output_list *list) {
  list->n = 0;
  list->text = json_of(h, "AVAILABLE_OUTPUT_FULL");
  list->out = calloc(MAX_OUTPUTS, sizeof(Output));
  if (list->text == NULL || list->out == NULL) return 0;
  const char *p = skip_space(list->text);
  if (*p != '{') return 0;
  p = skip_space(p + 1);
  while (*p == '"' && list->n < MAX_OUTPUTS) {
    Output *o = &list->out[list->n++];
    p = skip_space(read_string(p, o->name, sizeof o->name));
    if (*p != ':') break;
    const char *value = skip_space(p + 1);
    member_string(value, "type", o->type, sizeof o->type);
    const char *rows = member(value, "nrows");
    o->nrows = rows != NULL ? atoi(rows) : 0;
    const char *columns = member(value, "columns");
    if (columns != NULL) read_columns(columns, o);
    /* A table has columns; a scalar has none. */
    o->is_table = columns != NULL || strncmp(o->type, "ott_type_", 9) == 0;
    const char *titles = member(value, "titles");
    if (titles != NULL && *titles == '[') member_string(skip_space(titles + 1), "text", o->title, sizeof o->title);
    o->footnotes = member(value, "footnotes");
    p = skip_space(skip_value(value));
    if (*p == ',') p = skip_space(p + 1);
  }
  return list->n;
}

static Output *find_output(Output_list *list, const char *name) {
  for (int i = 0; i < list->n; ++i)
    if (strcmp(list->out[i].name, name) == 0) return &list->out[i];
  return NULL;
}

/* ------------------------------------------------------ printing tables */

/* One column's values, read by its type: reals (integers as reals) or texts. */
typedef struct {
  const Column *c;
  double *x;
  char **s;
  int n;
  int width;
} Values;

static int is_missing(double x) { return x == -1e-37; }

/* A real printed by the column's format: F w.d fixed, E/D w.d exponent,
   G w.d general, I w whole; a value below the cutoff prints its label. */
static void format_real(const Column *c, double x, char *out, size_t size) {
  if (is_missing(x) || isnan(x)) {
    snprintf(out, size, "NA");
    return;
  }
  if (c->has_cutoff && x < c->cutoff) {
    snprintf(out, size, "%s", c->cutoff_label);
    return;
  }
  char kind = (char)toupper((unsigned char)c->fmt[0]);
  int d = -1;
  const char *dot = strchr(c->fmt, '.');
  if (dot != NULL) d = atoi(dot + 1);
  if (strcmp(c->type, "ot_col_type_integer") == 0 || kind == 'I') {
    snprintf(out, size, "%.0f", x);
  } else if (kind == 'F' && d >= 0 && fabs(x) < 1e12) {
    snprintf(out, size, "%.*f", d, x);
  } else if ((kind == 'E' || kind == 'D') && d >= 0) {
    snprintf(out, size, "%.*e", d, x);
  } else {
    snprintf(out, size, "%.*g", d > 0 ? d + 2 : 6, x);
  }
}

static int table_columns(void **h, const Output *t, const char *const *tags, Values *v, int cap) {
  int k = 0;
  for (int j = 0; j < t->ncols && k < cap; ++j) {
    const Column *c = &t->col[j];
    if (tags != NULL) {
      int wanted = 0;
      for (const char *const *w = tags; *w != NULL; ++w) wanted |= strcmp(*w, c->tag) == 0;
      if (!wanted) continue;
    }
    char id[2 * NAME_SIZE + 2];
    snprintf(id, sizeof id, "%s:%s", t->name, c->tag);
    Values *u = &v[k];
    memset(u, 0, sizeof *u);
    u->c = c;
    if (strcmp(c->type, "ot_col_type_string") == 0) {
      char *json = json_of(h, id);
      u->s = string_array(json, &u->n);
      free(json);
    } else if (strcmp(c->type, "ot_col_type_integer") == 0) {
      u->x = integer_column(h, id, &u->n);
    } else {
      u->x = real_column(h, id, &u->n);
    }
    u->width = (int)strlen(c->name);
    ++k;
  }
  return k;
}

static void print_footnotes(const Output *t) {
  if (t->footnotes == NULL || *t->footnotes != '[') return;
  const char *p = skip_space(t->footnotes + 1);
  while (*p == '{') {
    char text[512];
    member_string(p, "text", text, sizeof text);
    if (text[0] != '\0') printf("  (%s)\n", text);
    p = skip_space(skip_value(p));
    if (*p == ',') p = skip_space(p + 1);
  }
}

/* A table of type ott_type_table: a header of the display names, then the
   rows (at most max_rows when that is positive). `tags` selects columns
   (NULL: all). */
static void print_rows(void **h, Output *t, const char *const *tags, int max_rows) {
  Values v[MAX_COLUMNS];
  const int k = table_columns(h, t, tags, v, MAX_COLUMNS);
  int rows = 0;
  for (int j = 0; j < k; ++j)
    if (v[j].n > rows) rows = v[j].n;
  const int shown = max_rows > 0 && rows > max_rows ? max_rows : rows;
  char cell[128];
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < shown; ++i) {
      if (v[j].s != NULL && i < v[j].n) snprintf(cell, sizeof cell, "%s", v[j].s[i]);
      else if (v[j].x != NULL && i < v[j].n) format_real(v[j].c, v[j].x[i], cell, sizeof cell);
      else cell[0] = '\0';
      const int w = (int)strlen(cell);
      if (w > v[j].width) v[j].width = w > 40 ? 40 : w;
    }
  printf(" ");
  for (int j = 0; j < k; ++j) printf(" %*s", v[j].s != NULL ? -v[j].width : v[j].width, v[j].c->name);
  printf("\n");
  for (int i = 0; i < shown; ++i) {
    printf(" ");
    for (int j = 0; j < k; ++j) {
      if (v[j].s != NULL) {
        printf(" %-*.*s", v[j].width, v[j].width, i < v[j].n ? v[j].s[i] : "");
      } else {
        if (v[j].x != NULL && i < v[j].n) format_real(v[j].c, v[j].x[i], cell, sizeof cell);
        else cell[0] = '\0';
        printf(" %*s", v[j].width, cell);
      }
    }
    printf("\n");
  }
  if (shown < rows) printf("  ... %d more rows (--rows 0 prints all)\n", rows - shown);
  print_footnotes(t);
  for (int j = 0; j < k; ++j) {
    free(v[j].x);
    free_strings(v[j].s, v[j].n);
  }
}

/* A packed symmetric matrix (the lower triangle row by row) as a triangle. */
static void print_packed(void **h, Output *t, int max_rows) {
  char id[2 * NAME_SIZE + 2];
  snprintf(id, sizeof id, "%s:%s", t->name, t->ncols > 0 ? t->col[0].tag : "VALUES");
  int n = 0;
  double *x = real_column(h, id, &n);
  if (x == NULL) return;
  int order = 0;
  while ((order + 1) * (order + 2) / 2 <= n) ++order;
  const int shown = max_rows > 0 && order > max_rows ? max_rows : order;
  for (int i = 0; i < shown; ++i) {
    printf("  %4d", i + 1);
    for (int j = 0; j <= i && j < 8; ++j) printf(" %11.5g", x[i * (i + 1) / 2 + j]);
    if (i >= 8) printf(" ...");
    printf("\n");
  }
  if (shown < order) printf("  ... %d more rows (--rows 0 prints all)\n", order - shown);
  free(x);
}

static void print_table(void **h, Output *t, const char *heading, const char *const *tags, int max_rows) {
  if (t == NULL || t->printed) return;
  t->printed = 1;
  printf("\n%s", heading != NULL ? heading : t->name);
  if (t->title[0] != '\0') printf(": %s", t->title);
  printf(" [%s]\n", t->name);
  if (strcmp(t->type, "ott_type_packed_sym_mtx") == 0) {
    print_packed(h, t, max_rows);
  } else if (t->ncols > 0) {
    /* A table, or a sparse matrix as its (value, row, column) columns. */
    print_rows(h, t, tags, max_rows);
  } else {
    printf("  (%s, %d rows: read it with ctvq_output_table_data)\n", t->type, t->nrows);
  }
}

static void print_scalar(void **h, Output *s) {
  int status = 0;
  s->printed = 1;
  if (strcmp(s->type, "ot_col_type_real") == 0) {
    double x = 0.0;
    ctvq_output_real_scalar(&status, h, s->name, (int)strlen(s->name), &x);
    if (status == 0) printf("  %-28s %.10g\n", s->name, x);
  } else if (strcmp(s->type, "ot_col_type_integer") == 0) {
    int x = 0;
    ctvq_output_integer_scalar(&status, h, s->name, (int)strlen(s->name), &x);
    if (status == 0) printf("  %-28s %d\n", s->name, x);
  } else if (strcmp(s->type, "ot_col_type_string") == 0) {
    char *json = json_of(h, s->name);
    char text[512] = "";
    const char *v = json != NULL ? member(json, s->name) : NULL;
    if (v != NULL) read_string(v, text, sizeof text);
    printf("  %-28s %s\n", s->name, text);
    free(json);
  } else {
    printf("  %-28s (%s: ask for it by name, it is JSON)\n", s->name, s->type);
  }
}

/* ---------------------------------------------------- the fit's report */

/* The mean, smallest and largest standard error of difference of a
   prediction table, from its SED table: row i (from 0) holds the predicted
   value of row i, then its SEDs with rows 0 .. i-1, so the rows make a
   packed triangle of order n with the predictions on its diagonal. */
static void print_average_sed(void **h, const char *sed_table) {
  char id[2 * NAME_SIZE + 2];
  snprintf(id, sizeof id, "%s:VALUES", sed_table);
  int n = 0;
  double *x = real_column(h, id, &n);
  if (x == NULL) return;
  double sum = 0.0, lo = INFINITY, hi = -INFINITY;
  long pairs = 0;
  int order = 0;
  while ((order + 1) * (order + 2) / 2 <= n) ++order;
  for (int i = 1; i < order; ++i)
    for (int j = 0; j < i; ++j) {
      const double s = x[i * (i + 1) / 2 + 1 + j];
      if (is_missing(s) || isnan(s) || s <= 0.0) continue;
      sum += s;
      lo = s < lo ? s : lo;
      hi = s > hi ? s : hi;
      ++pairs;
    }
  if (pairs > 0)
    printf("  Average SED %.6g over %ld pairs (min %.6g, max %.6g) [%s]\n", sum / (double)pairs, pairs, lo, hi,
           sed_table);
  free(x);
}

/* `summary_rows` limits the trace, the components, the Wald tests and the
   functions of the components, `max_rows` every longer table (0: no limit). */
static void print_fit_report(void **h, Output_list *list, int summary_rows, int max_rows) {
  char *message = json_of(h, "SCALAR_FINAL_MESSAGE");
  char text[160] = "";
  const char *v = message != NULL ? member(message, "SCALAR_FINAL_MESSAGE") : NULL;
  if (v != NULL) read_string(v, text, sizeof text);
  free(message);
  printf("\n==== Model fit: %s ====\n", text);

  static const char *const trace[] = {"ITER", "LOGL", "S2", "DF", NULL};
  print_table(h, find_output(list, "TABLE_TRACE"), "Iteration trace", trace, summary_rows);
  static const char *const varcomp[] = {"LABEL", "SIGMA", "SE", "ZRATIO", "BOUND", NULL};
  print_table(h, find_output(list, "TABLE_VARCOMP"), "Variance components", varcomp, summary_rows);

  int status = 0;
  double logl = 0.0, aic = 0.0, bic = 0.0;
  int df = 0;
  ctvq_output_real_scalar(&status, h, "SCALAR_LOGLIK", 13, &logl);
  if (status == 0) {
    printf("\n  REML log-likelihood %.6f", logl);
    ctvq_output_integer_scalar(&status, h, "SCALAR_DF", 9, &df);
    if (status == 0) printf(" on %d residual df", df);
    ctvq_output_real_scalar(&status, h, "SCALAR_AIC", 10, &aic);
    if (status == 0) printf("; AIC %.2f", aic);
    ctvq_output_real_scalar(&status, h, "SCALAR_BIC", 10, &bic);
    if (status == 0) printf(", BIC %.2f", bic);
    printf("\n");
  }

  static const char *const wald[] = {"LABEL", "DF", "DENDF", "FINC", "PINC", "FCON", "FLG", "PCON", NULL};
  print_table(h, find_output(list, "TABLE_WALD"), "Wald tests of the fixed terms", wald, summary_rows);
  print_table(h, find_output(list, "TABLE_SLN"), "Solutions", NULL, max_rows);

  for (int i = 1; i < 1000; ++i) {
    char name[NAME_SIZE], sed[NAME_SIZE];
    snprintf(name, sizeof name, "TABLE_PREDICT_%d", i);
    Output *p = find_output(list, name);
    if (p == NULL) break;
    char heading[64];
    snprintf(heading, sizeof heading, "Predictions %d", i);
    print_table(h, p, heading, NULL, max_rows);
    snprintf(sed, sizeof sed, "TABLE_PREDICT_SED_%d", i);
    Output *s = find_output(list, sed);
    if (s != NULL) {
      print_average_sed(h, sed);
      s->printed = 1;
    }
  }
  if (find_output(list, "SCALAR_PREDICT_OSED") != NULL) {
    double osed = 0.0;
    ctvq_output_real_scalar(&status, h, "SCALAR_PREDICT_OSED", 19, &osed);
    if (status == 0) printf("  Overall SED %.6g [SCALAR_PREDICT_OSED]\n", osed);
  }
  print_table(h, find_output(list, "TABLE_PVC"), "Functions of the variance components", NULL, summary_rows);
}

/* ----------------------------------------------------------- messages */

static void print_messages(void **h) {
  char *json = json_of(h, "ERROR_INFORMATION");
  if (json == NULL) return;
  const char *p = json;
  while ((p = strstr(p, "\"etype\"")) != NULL) {
    char etype[32] = "", text[1024] = "";
    const char *q = skip_space(p + 7);
    if (*q == ':') read_string(skip_space(q + 1), etype, sizeof etype);
    const char *m = strstr(p, "\"message\"");
    if (m == NULL) break;
    q = skip_space(m + 9);
    if (*q == ':') q = read_string(skip_space(q + 1), text, sizeof text);
    printf("  %s: %s\n", etype, text);
    p = q;
  }
  free(json);
}

/* -------------------------------------------------------------- main */

static int usage(const char *program) {
  fprintf(stderr, "usage: %s [--all] [--rows N] [--json] JOB.json [OUTPUT_ID ...]\n", program);
  return 2;
}

/* A row count: a whole decimal number from 0 to 1000000000, nothing else. */
static int read_row_count(const char *text, int *rows) {
  if (text == NULL || *text == '\0' || strlen(text) > 10) return 0;
  long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (!isdigit((unsigned char)*p)) return 0;
    value = value * 10 + (*p - '0');
  }
  if (value > 1000000000L) return 0;
  *rows = (int)value;
  return 1;
}

/* An identifier named on the command line, after the report: a registered
   table is printed with its values, anything else as its JSON text.
   Identifiers are upper-cased by the library, so the table is looked up
   upper-cased too. */
static void print_named(void **h, Output_list *list, const char *id, int max_rows) {
  char upper[NAME_SIZE];
  const size_t n = strlen(id);
  Output *t = NULL;
  if (n < sizeof upper) {
    for (size_t i = 0; i <= n; ++i) upper[i] = (char)toupper((unsigned char)id[i]);
    t = find_output(list, upper);
  }
  if (t != NULL && t->is_table) {
    t->printed = 0;
    print_table(h, t, NULL, NULL, max_rows);
  } else {
    printf("\n");
    print_json(h, id);
  }
}

int main(int argc, char **argv) {
  int all = 0, raw = 0, rows = 12, rows_given = 0;
  const char *job_path = NULL;
  /* The identifiers to print after the report, in command-line order. */
  const char **named = calloc((size_t)argc + 1, sizeof(const char *));
  int n_named = 0;
  if (named == NULL) return 2;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--all") == 0) {
      all = 1;
    } else if (strcmp(argv[i], "--json") == 0) {
      raw = 1;
    } else if (strcmp(argv[i], "--rows") == 0) {
      if (i + 1 >= argc || !read_row_count(argv[i + 1], &rows)) {
        fprintf(stderr, "--rows takes a number of rows (0: all)\n");
        free(named);
        return usage(argv[0]);
      }
      rows_given = 1;
      ++i;
    } else if (strncmp(argv[i], "--", 2) == 0) {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      free(named);
      return usage(argv[0]);
    } else if (job_path == NULL) {
      job_path = argv[i];
    } else {
      named[n_named++] = argv[i];
    }
  }
  if (job_path == NULL) {
    free(named);
    return usage(argv[0]);
  }
  int job_len = 0;
  char *job = read_file(job_path, &job_len);
  if (job == NULL) {
    fprintf(stderr, "cannot read %s\n", job_path);
    free(named);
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
    free(named);
    return 1;
  }
  char *version = json_of(&h, "VERSION_INFORMATION");
  if (version != NULL) {
    char number[64] = "";
    const char *info = member(version, "version_information");
    if (info != NULL) member_string(info, "number", number, sizeof number);
    printf("libtarvex_api %s: %s\n", number, job_path);
  }
  if (raw && version != NULL) printf("VERSION_INFORMATION:\n%s\n", version);
  free(version);

  ctvq_input_info(&status, &h, job, job_len);
  free(job);
  if (status <= 0) ctvq_process(&status, &h, NULL, 0);
  printf("status = %d (%s)\n", status,
         status == 0    ? "no messages"
         : status > 0   ? "the job stopped"
         : status == -2 ? "notes and notices only"
         : status == -3 ? "warnings, results made"
                        : "messages, results made");
  print_messages(&h);
  if (raw) {
    print_json(&h, "ERROR_INFORMATION");
    print_json(&h, "AVAILABLE_OUTPUT");
  }

  /* Row limits: --rows holds for every table; without it the summary
     tables of a fit are whole, and the long ones (every table with --all)
     show 12 rows. */
  const int summary_rows = rows_given ? rows : 0;
  const int long_rows = rows_given ? rows : all ? 0 : 12;
  Output_list list;
  list_outputs(&h, &list);
  const int is_fit = find_output(&list, "SCALAR_LOGLIK") != NULL;
  if (is_fit) print_fit_report(&h, &list, summary_rows, long_rows);
  if (all || !is_fit) {
    for (int i = 0; i < list.n; ++i)
      if (list.out[i].is_table) print_table(&h, &list.out[i], NULL, NULL, long_rows);
    printf("\nScalars\n");
    for (int i = 0; i < list.n; ++i)
      if (!list.out[i].is_table && !list.out[i].printed) print_scalar(&h, &list.out[i]);
  } else {
    printf("\nScalars\n");
    for (int i = 0; i < list.n; ++i)
      if (!list.out[i].is_table && !list.out[i].printed) print_scalar(&h, &list.out[i]);
    int others = 0;
    for (int i = 0; i < list.n; ++i) {
      if (!list.out[i].is_table || list.out[i].printed) continue;
      if (others++ == 0) printf("\nOther tables (--all prints them; or name one after the job file)\n");
      printf("  %-28s %6d rows  %s\n", list.out[i].name, list.out[i].nrows, list.out[i].title);
    }
  }
  for (int i = 0; i < n_named; ++i) print_named(&h, &list, named[i], summary_rows);
  free(list.text);
  free(list.out);
  free(named);

  ctvq_cleanup(&h);
  return status > 0 ? 1 : 0;
}
