/*
 * Prints each check and tallies it in two static counters, which the summary turns into the exit
 * status; flushing after every line keeps earlier results visible if a later check crashes.
 */
#include "check.h"

#include <stdarg.h>
#include <stdio.h>

static int g_passed;
static int g_failed;

int check(int ok, const char* what, ...) {
  va_list args;
  va_start(args, what);
  fputs(ok ? "ok   " : "FAIL ", stdout);
  vprintf(what, args);
  fputc('\n', stdout);
  va_end(args);
  fflush(stdout);
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
  }
  return ok;
}

void note(const char* what, ...) {
  va_list args;
  va_start(args, what);
  fputs("note ", stdout);
  vprintf(what, args);
  fputc('\n', stdout);
  va_end(args);
  fflush(stdout);
}

int check_summary(void) {
  printf("%d passed, %d failed\n", g_passed, g_failed);
  fflush(stdout);
  /* A run that made no check at all also fails. */
  return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
