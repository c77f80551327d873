/*
 * Runs a line-based text protocol over a Unix domain socket that lets the daemon's own user press
 * the simulated scanner's buttons and read its display, LEDs and status. Open() creates the
 * socket. The poll loop then takes its descriptors from AppendPollFds() and its wait from
 * PollTimeoutMs(), and passes the results to Handle(). Handle() lets Serve() collect bytes into
 * lines, has Execute() turn each line into one reply, and takes in new connections last. The
 * client list must not change between AppendPollFds() and Handle(), because poll results are
 * matched to clients by position.
 */
#include "control.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>

namespace simd {
namespace {

// The words are views into `line`, so they are valid only as long as its characters are. Runs of
// blanks count as one separator: "press  up" gives "press" and "up".
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    // With blanks at the end of the line, `pos` reaches the end and `end` equals it, so no empty
    // word is added.
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// A button named on the command line: a number button 1..3 or up, down, both.
struct Button {
  int number = 0;  // 1..3, or 0 for an up/down button
  sim::Panel::UpDown upDown = sim::Panel::UpDown::Up;
};

std::optional<Button> ParseButton(std::string_view word) {
  // The digit's distance from '0' is the button number: "2" gives 2. Only these three digits get
  // here, so `number` stays within 1..3 and 0 remains free to mean an up/down button.
  if (word == "1" || word == "2" || word == "3") return Button{word[0] - '0'};
  if (word == "up") return Button{0, sim::Panel::UpDown::Up};
  if (word == "down") return Button{0, sim::Panel::UpDown::Down};
  if (word == "both") return Button{0, sim::Panel::UpDown::Both};
  return std::nullopt;
}

void ReleaseAll(sim::Panel& panel) {
  for (int n = 1; n <= 3; ++n) panel.ReleaseNumber(n);
  for (auto b : {sim::Panel::UpDown::Up, sim::Panel::UpDown::Down, sim::Panel::UpDown::Both})
    panel.ReleaseUpDown(b);
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

constexpr const char* kHelp =
    "ok commands: press|hold 1|2|3|up|down|both; release [BUTTON]; display; leds; status; "
    "help; quit";

}  // namespace

Reply Execute(sim::SimulatedScanner& scanner, std::string_view line) {
  // Lets clients that end lines with "\r\n" work: Words() does not split at '\r', so "quit\r"
  // would otherwise be an unknown command.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> words = Words(line);
  if (words.empty()) return {"error empty command"};
  const std::string_view command = words[0];
  sim::Panel& panel = scanner.controller().panel;  // the panel locks itself

  if (command == "press" || command == "hold") {
    if (words.size() != 2) return {"error " + std::string(command) + " takes one button: 1, 2, 3, up, down or both"};
    const std::optional<Button> button = ParseButton(words[1]);
    if (!button) return {"error no such button"};
    const bool hold = command == "hold";
    if (button->number != 0) {
      hold ? panel.HoldNumber(button->number) : panel.PressNumber(button->number);
    } else {
      hold ? panel.HoldUpDown(button->upDown) : panel.PressUpDown(button->upDown);
    }
    return {"ok"};
  }
  if (command == "release") {
    if (words.size() == 1) {
      ReleaseAll(panel);
      return {"ok"};
    }
    if (words.size() != 2) return {"error release takes at most one button"};
    const std::optional<Button> button = ParseButton(words[1]);
    if (!button) return {"error no such button"};
    if (button->number != 0) panel.ReleaseNumber(button->number);
    else panel.ReleaseUpDown(button->upDown);
    return {"ok"};
  }
  // Checked before the argument count, so that "foo 1" is reported as an unknown command and not
  // as one that takes no argument.
  const bool known = command == "display" || command == "leds" || command == "status" ||
                     command == "help" || command == "quit";
  if (!known) return {"error unknown command"};
  if (words.size() != 1) return {"error " + std::string(command) + " takes no argument"};
  if (command == "display") return {"ok " + panel.DisplayText()};
  if (command == "leds") {
    return {std::string("ok led1=") + OnOff(panel.Led(1)) + " led2=" + OnOff(panel.Led(2))};
  }
  if (command == "status") {
    // Held until the reply is built, so that the engine cannot be read in one state and the line
    // counts in another.
    auto lock = scanner.Lock();
    sim::Controller& c = scanner.controller();
    return {std::string("ok lamp=") + OnOff(c.optics.lampOn()) +
            " engine=" + (c.engine.running() ? "running" : "idle") +
            " lines=" + std::to_string(c.imageStream.passLinesDelivered()) +
            " total-lines=" + std::to_string(c.imageStream.linesDelivered()) +
            " compressed=" + (c.engine.Describe().compressed ? "yes" : "no")};
  }
  if (command == "help") return {kHelp};
  // The flag makes Serve() set `*quit` after this reply has been sent, and Handle() then returns
  // true to its caller.
  return {"ok", true};  // quit
}

bool ControlServer::Open(const std::string& deviceDir, std::string* error) {
  path_ = deviceDir + "/" + kControlSocketName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, since sun_path must also hold the terminating NUL that the
  // copy below includes.
  if (path_.size() >= sizeof addr.sun_path) {
    *error = "the control socket's path is too long";
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  struct stat st;
  // lstat does not follow symbolic links, so a link at this path is refused as a non-socket even
  // if it points to a socket.
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path_ + " exists and is not a socket";
      // An empty path keeps Close() from unlinking a file that this server did not create.
      path_.clear();
      return false;
    }
    ::unlink(path_.c_str());  // a dead daemon's: we hold the directory's lock
  }
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    path_.clear();
    return false;
  }
  // Owner-only from the start: no moment in which another user could connect.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, because the umask call that follows comes before the error text is made.
  const int bindErrno = errno;
  ::umask(oldMask);
  if (bound != 0 || ::chmod(path_.c_str(), 0600) != 0 || ::listen(listenFd_, 8) != 0) {
    *error = std::string("cannot create ") + path_ + ": " + std::strerror(bound != 0 ? bindErrno : errno);
    ::close(listenFd_);
    listenFd_ = -1;
    // Only a successful bind created the socket file, so only then is it removed.
    if (bound == 0) ::unlink(path_.c_str());
    path_.clear();
    return false;
  }
  return true;
}

// Resets what it releases, so a second call finds nothing to do.
void ControlServer::Close() {
  for (Client& c : clients_) ::close(c.fd);
  clients_.clear();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

// Zero or a negative value selects the default; it does not turn the timeout off.
void ControlServer::SetIdleTimeout(std::chrono::milliseconds timeout) {
  idleTimeout_ = timeout.count() > 0 ? timeout : kDefaultIdleTimeout;
}

// The wait for poll(): -1 (no limit) without clients, otherwise the time until the longest-idle
// client expires. With 2.4 ms left, the cast gives 2 and the result is 3.
int ControlServer::PollTimeoutMs() const {
  if (clients_.empty()) return -1;
  Clock::time_point first = clients_.front().lastActive;
  for (const Client& c : clients_) first = std::min(first, c.lastActive);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first + idleTimeout_ - Clock::now());
  // One more millisecond, so that the wake-up finds the connection expired.
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

void ControlServer::AppendPollFds(std::vector<pollfd>& fds) const {
  // The listener goes first and the clients follow in list order; Handle() relies on both.
  fds.push_back({listenFd_, POLLIN, 0});
  for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
}

// False means the connection must be closed, since part of the line may already have gone out.
bool ControlServer::Send(int fd, const std::string& line) {
  const std::string out = line + "\n";
  size_t sent = 0;
  while (sent < out.size()) {
    // Replies are short; a peer that does not read them loses its connection
    // rather than stalling the daemon.
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void ControlServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // EAGAIN: none left; anything else: try again at the next poll
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.uid != ::geteuid()) {
      Send(fd, "error permission denied: the daemon serves its own user only");
      ::close(fd);
      continue;
    }
    if (clients_.size() >= kMaxClients) {
      Send(fd, "error too many control connections");
      ::close(fd);
      continue;
    }
    // The idle time counts from here, so a client that never sends anything expires as well.
    clients_.push_back({fd, {}, Clock::now()});
  }
}

// Reads until the socket has no more data. Returns false when the caller should close the
// connection, which includes the case after a quit.
bool ControlServer::Serve(Client& client, bool* quit) {
  char buffer[512];
  for (;;) {
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // An unfinished line still in `pending` is dropped, not executed.
    if (n == 0) return false;  // the peer closed
    client.lastActive = Clock::now();
    client.pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = client.pending.find('\n')) != std::string::npos) {
      // Leaves the overlong line in `pending`, where the check after this loop finds it and
      // refuses it. A line of exactly kMaxLine bytes is still executed.
      if (newline > kMaxLine) break;
      const std::string line = client.pending.substr(0, newline);
      client.pending.erase(0, newline + 1);
      const Reply reply = Execute(scanner_, line);
      if (!Send(client.fd, reply.line)) return false;
      if (reply.quit) {
        *quit = true;
        return false;
      }
    }
    const size_t lineLength = client.pending.find('\n');
    if ((lineLength == std::string::npos ? client.pending.size() : lineLength) > kMaxLine) {
      Send(client.fd, "error line too long (at most " + std::to_string(kMaxLine) + " bytes)");
      return false;
    }
  }
}

bool ControlServer::Handle(const std::vector<pollfd>& fds, size_t first) {
  bool quit = false;
  // Connections first, in the order AppendPollFds listed them.
  std::vector<Client> kept;
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& c = clients_[i];
    // `first` is the listener's index, so client 0 is at first + 1.
    const short events = fds[first + 1 + i].revents;
    bool keep = true;
    // After one client's quit, the clients behind it are no longer served, only closed.
    if (events & (POLLIN | POLLHUP | POLLERR)) keep = !quit && Serve(c, &quit);
    if (keep && Clock::now() - c.lastActive >= idleTimeout_) {
      Send(c.fd, "error idle for too long: connection closed");
      keep = false;
    }
    if (keep && !quit) {
      kept.push_back(std::move(c));
    } else {
      ::close(c.fd);
    }
  }
  clients_ = std::move(kept);
  // Comes after the clients because a new one has no entry in `fds` until the next poll.
  if (!quit && (fds[first].revents & POLLIN)) Accept();
  return quit;
}

}  // namespace simd
