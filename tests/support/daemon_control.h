// A line-oriented exchange with zelto-simd's control socket, for tests that
// press panel buttons or ask the engine's state of a running daemon.
#pragma once

#include <string>

namespace test {

// Sends `command` and returns the daemon's one-line reply, or a text saying
// why there is none ("no control socket", "control write failed").
std::string DaemonControl(const std::string& socketPath, const std::string& command);

}  // namespace test
