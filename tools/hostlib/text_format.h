// printf-style formatting into a std::string, for the hosts' reports
// (header only, so every tool library may use it).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace host {

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof text) return std::string(text, static_cast<size_t>(length));
  // Longer than the buffer: format again into a string of the right size.
  std::string long_text(static_cast<size_t>(length) + 1, '\0');
  va_start(arguments, format);
  std::vsnprintf(long_text.data(), long_text.size(), format, arguments);
  va_end(arguments);
  long_text.resize(static_cast<size_t>(length));
  return long_text;
}

}  // namespace host
