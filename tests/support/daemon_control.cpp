/*
 * Makes one connection per call: it sends the command with a newline, reads the reply a byte at a
 * time up to its newline, and closes the socket.
 */
#include "support/daemon_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace test {

std::string DaemonControl(const std::string& socketPath, const std::string& command) {
  sockaddr_un address{};
  // A path exactly as long as sun_path is refused too, since the copy below also needs room for
  // the terminating zero.
  if (socketPath.size() >= sizeof address.sun_path) return "no control socket";
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return "no control socket";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "no control socket";
  }
  const std::string line = command + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return "control write failed";
  }
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  return reply;
}

}  // namespace test
