/*
 * Runs host programs as child processes with an adjusted environment and their output in files,
 * waits for them with a time limit, and reads back what they wrote. StartHost fills a HostRun, and
 * WaitHost reaps its pid and resets it to -1. PnmSamples splits the bytes of a PNM image into
 * header and samples.
 */
#include "hosts.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace simdtest {

HostRun StartHost(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& outputStem, std::optional<uid_t> uid,
                  const std::vector<std::string>& unset) {
  HostRun run;
  run.stdoutPath = outputStem + ".out";
  run.stderrPath = outputStem + ".err";
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  run.pid = ::fork();
  if (run.pid == 0) {
    // Done in the child, so the test's own environment stays as it was. Removal comes first, so a
    // name in both lists ends up set. An entry splits at its first '=': "A=b=c" sets A to "b=c".
    for (const std::string& name : unset) ::unsetenv(name.c_str());
    for (const std::string& entry : env) {
      const size_t equals = entry.find('=');
      ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    const int out = ::open(run.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open(run.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    // setuid comes last, since the group calls need the privilege it can give up.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  return run;
}

int WaitHost(HostRun& run, int seconds) {
  // Covers a failed fork and a run that was already waited for.
  if (run.pid <= 0) return -1;
  int status = 0;
  // Polls every 10 ms, so 2 seconds make 200 rounds; a host still running after that is killed and
  // reported as -1.
  for (int i = 0; i < seconds * 100; ++i) {
    if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
      run.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(run.pid, SIGKILL);
  ::waitpid(run.pid, &status, 0);
  run.pid = -1;
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string PnmSamples(const std::string& bytes, std::string* header) {
  size_t at = 0;
  auto skip = [&] {
    for (;;) {
      while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
      if (at < bytes.size() && bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
        // Another comment or more whitespace may follow, so the scan starts over.
        continue;
      }
      return;
    }
  };
  auto word = [&] {
    skip();
    size_t start = at;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    return bytes.substr(start, at - start);
  };
  const std::string magic = word();
  if (magic != "P4" && magic != "P5" && magic != "P6") return "";
  // Width and height, and the maximum value but for P4, read one after the
  // other and appended in place.
  std::string fields = magic;
  const int count = magic == "P4" ? 2 : 3;
  for (int i = 0; i < count; ++i) {
    fields += ' ';
    fields += word();
  }
  if (at >= bytes.size()) return "";
  ++at;  // the one whitespace byte before the samples
  // The header comes out with single spaces and no comments: "P5\n# x\n4 2\n255\n" gives "P5 4 2
  // 255", and the samples start right after the last newline.
  if (header != nullptr) *header = fields;
  return bytes.substr(at);
}

}  // namespace simdtest
