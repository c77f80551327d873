// Runs host programs (zscan, scanimage) as child processes for the daemon
// tests: started together, optionally as another user, with their output and
// standard error kept in files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace simdtest {

struct HostRun {
  pid_t pid = -1;
  std::string stdoutPath;
  std::string stderrPath;
};

// Starts `argv` with `env` added to the environment (NAME=VALUE each) and
// `unset` removed from it. With `uid`, runs as that user (group nogroup).
HostRun StartHost(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& outputStem, std::optional<uid_t> uid = std::nullopt,
                  const std::vector<std::string>& unset = {});
// Waits for it (at most `seconds`, then kills it); its exit code, -1 when it
// did not exit normally.
int WaitHost(HostRun& run, int seconds = 120);
std::string ReadFile(const std::string& path);

// The samples of a binary PNM file (P4, P5 or P6) after its header; empty
// when it is not one. `header` gets "P6 W H MAX".
std::string PnmSamples(const std::string& bytes, std::string* header = nullptr);

}  // namespace simdtest
