// Logging of the SANE backend in SANE's DBG convention: SANE_DEBUG_ZELTO=N
// shows every message of level N and below on standard error.
//   0  failures that end an open or a scan (always shown)
//   1  warnings (zelto.conf)
//   2  what was opened and closed, each scan's request and result
//   3  each option set
//   4  reader and buffer details
#pragma once

namespace zelto_sane {

void InitDebug();
void Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelto_sane

#define DBG(level, ...) ::zelto_sane::Debug(level, __VA_ARGS__)
