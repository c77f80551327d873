/*
 * Prints a message to standard error when its level is at or below g_level, which stays 0 until
 * InitDebug reads the environment; text beyond 1023 characters is cut.
 */
#include "sane/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace zelto_sane {

namespace {
int g_level = 0;
}

void InitDebug() {
  const char* value = std::getenv("SANE_DEBUG_ZELTO");
  g_level = value != nullptr ? std::atoi(value) : 0;
}

void Debug(int level, const char* format, ...) {
  if (level > g_level) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "[zelto] %s\n", line);
}

}  // namespace zelto_sane
