/* Plain checks for the Windows test hosts: one line per check, a summary
 * line "N passed, N failed" at the end, exit status 1 when any failed. */
#ifndef ZELTO_WINDOWS_CHECK_H
#define ZELTO_WINDOWS_CHECK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Records one check; `what` is printf-style. Returns `ok`. */
int check(int ok, const char* what, ...) __attribute__((format(printf, 2, 3)));
/* Prints a note that is neither a pass nor a failure. */
void note(const char* what, ...) __attribute__((format(printf, 1, 2)));
/* Prints the summary line; returns the process exit status. */
int check_summary(void);

#ifdef __cplusplus
}
#endif

#endif
