/*
 * Collects a shell child's standard output through a pipe until end of file, then waits for the
 * child to learn how it ended.
 */
#include "support/run_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace test {

int RunCommand(const std::string& command, std::string* out) {
  out->clear();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
  const int status = ::pclose(pipe);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test
