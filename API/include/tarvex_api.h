/*
 * The C interface of libtarvex_api: the only symbols the shared library
 * exports.
 *
 * A host creates an object by type name with ctvq_initialise ("TVQ" or
 * "TARVEX" for a model fit, "AINV" or "AINVERSE" for a pedigree inverse),
 * hands it JSON texts and datasets, calls ctvq_process, then lists and
 * fetches results by output identifier ("AVAILABLE_OUTPUT", a table or
 * scalar name, "ERROR_INFORMATION", "VERSION_INFORMATION", ...). Finally
 * ctvq_cleanup releases the object and sets the handle variable to NULL.
 *
 * Conventions shared by every function:
 * - `h` is the address of the host's handle variable (NULL before
 *   ctvq_initialise and after ctvq_cleanup). Handles are opaque numbers, not
 *   addresses, with random bits: a value that was not made by
 *   ctvq_initialise, or was already cleaned up, is refused with a status,
 *   never dereferenced: a released value is never given again, and a
 *   made-up one matches a live handle only by a chance of about 2^-64.
 * - Texts travel as a pointer and a length; the text ends at the first NUL
 *   byte within the length; a length of 0 or less is the empty text.
 * - `status` receives 0 when the call raised no message; otherwise M or -M,
 *   M the largest message type raised (1 note, 2 notice, 3 warning, 4 error,
 *   5 user, 6 info, 999 internal), positive when the call was stopped by the
 *   message and negative when it went on. Special values: 1 from
 *   ctvq_initialise for an unknown object type name, and from the others for
 *   a bad or busy handle (see Threads); 2 when ctvq_initialise failed; 4 from
 *   ctvq_output_json and ctvq_check when the text buffer is too small, with
 *   the needed length (terminating NUL included) written to *buflen.
 * - A NULL pointer where a call must read or write (a value, a size, an
 *   array or buffer with room, a dataset's data) is the host's error: status
 *   4, "invalid argument, NAME is a null pointer", nothing written.
 * - The messages of the most recent call that raised any are available as
 *   JSON through the identifier "ERROR_INFORMATION".
 * - A dataset matrix given to ctvq_input_real_2d is referenced, not copied:
 *   the host keeps it valid and unchanged until ctvq_cleanup.
 * - Threads: separate handles may be used on separate threads at once. One
 *   handle serves one call at a time: a call on a handle that another call
 *   is using (on another thread, or the monitor calling back during its
 *   fit's ctvq_process) is refused as busy with status 1 and changes
 *   nothing; ctvq_cleanup then leaves the handle variable as it is, and
 *   ctvq_initialise on it gives 1 and keeps the old object.
 */
#ifndef TARVEX_API_H
#define TARVEX_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The monitor function a host may register under "MONITOR_FUNCTION" with
 * ctvq_register_function. It is called during ctvq_process, on the calling
 * thread, with *status set to 0 and one NUL-terminated text of `length`
 * bytes (NUL included) that lives only for the call. Write 0 to let the fit
 * go on, a positive value to abort it, a negative value to finish it. The
 * handle being processed is busy meanwhile: calls on it from the monitor are
 * refused with status 1 (other handles may be used).
 */
typedef void (*ctvq_monitor_function)(int32_t *status, const char *text, uint64_t length);

void ctvq_initialise(int *status, void **h, const char *type, int len);
void ctvq_check(int *status, void **h, char *buf, int *buflen);
void ctvq_process(int *status, void **h, const char *json, int len);
void ctvq_input_info(int *status, void **h, const char *json, int len);
void ctvq_input_real_2d(int *status, void **h, const char *description, int len, const double *data,
                        int nrow, int ncol);
void ctvq_output_integer_scalar(int *status, void **h, const char *id, int len, int *value);
void ctvq_output_integer(int *status, void **h, const char *id, int len, int *values, int *n);
void ctvq_output_real_scalar(int *status, void **h, const char *id, int len, double *value);
void ctvq_output_real(int *status, void **h, const char *id, int len, double *values, int *n);
void ctvq_output_table_data(int *status, void **h, const char *id, int len, double *reals, int *n_reals,
                            int *ints, int *n_ints, char *text, int *text_len);
void ctvq_output_json(int *status, void **h, const char *id, int len, char *buf, int *buflen);
/* `fn` is a ctvq_monitor_function converted to void *. */
void ctvq_register_function(int *status, void **h, void *fn, const char *name, int len);
void ctvq_dump(void **h);
void ctvq_cleanup(void **h);

/*
 * Deletes the result files of a fit run under the file root `root` (its
 * first `root_len` bytes, ending earlier at a NUL, trailing blanks ignored):
 * the root followed by ".csv", ".tv", ".tvk", ".tvq", ".res", ".rsv", ".sln",
 * ".tmp", ".tsv", ".veo", ".vvp", ".xml", ".yht", ".log" and ".aov", and
 * by ".tab", ".pvs", ".pvc", ".cii", ".sco", ".aim", ".sli", ".vrb", ".vpc",
 * ".vpv", ".wvr", ".srs", ".drs", ".tvs", ".des", ".aiv", ".bui" and ".tvp".
 * A fit writes these files only when its API option "output_to_file" is
 * true.
 * Parameter files (".msv", ".esv") and every file not named from the root
 * are kept, and so is a file the library holds open. An empty root deletes
 * nothing. Failures are ignored.
 */
void sa_cleanup_files(const char *root, int64_t root_len);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_API_H */
