// Runs a command line through the shell, as the tests run the real
// programs (scanimage, zscan, qpdf ...).
#pragma once

#include <string>

namespace test {

// Runs `command` with /bin/sh, collects its standard output in `out` and
// returns its exit status, or -1 when it could not start or was ended by a
// signal.
int RunCommand(const std::string& command, std::string* out);

}  // namespace test
