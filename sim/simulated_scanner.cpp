/*
 * Wires one controller, trace and fault plan to a device and serves that device over stream
 * sockets, each connection through its own Server. Connections come either from Connect, which
 * makes a socket pair, or from Listen, whose accept thread polls the listening sockets and a wake
 * pipe. Both paths end in AddServer, and finished servers are removed when the next connection
 * arrives. The server list is guarded by serversMutex_, while the controller is guarded by the
 * device's mutex. Stop undoes Listen and also ends the connections made by Connect.
 */
#include "sim/simulated_scanner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {
namespace {

// Creates each prefix of the path in turn: "/run/zelto" gives "/run", then "/run/zelto". Searching
// from pos + 1 skips a leading slash. EEXIST also covers a plain file of that name, so the closing
// stat checks that the result is a directory.
bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const char* SocketName(EndpointKind kind) {
  switch (kind) {
    case EndpointKind::StillImage: return kStillImageSocketName;
    case EndpointKind::PrivateIoctl: return kPrivateIoctlSocketName;
    case EndpointKind::Vxd: return kVxdSocketName;
  }
  return "";
}

SimulatedScanner::SimulatedScanner(Options options)
    : options_(options),
      controller_(Controller::Config{options.variant, options.modelKind}),
      device_(controller_, trace_, faults_) {
  trace_.SetKeepEntries(options_.keepTrace);
  controller_.Attach(&trace_, &faults_);
  if (!options_.eepromPath.empty()) eepromLoaded_ = controller_.eeprom.PersistIn(options_.eepromPath);
  // Starts from the optics' present configuration so that only the noise settings change.
  OpticsConfig optics = controller_.optics.config();
  optics.noise = options.noise;
  optics.noiseSeed = options.noiseSeed;
  controller_.optics.Configure(optics);
  controller_.imageStream.SetPace(options.pace);
}

// Stop runs before any member is destroyed, so the serving threads have ended while device_ and
// controller_ still exist.
SimulatedScanner::~SimulatedScanner() { Stop(); }

const char* SimulatedScanner::NamedFaultList() {
  return "weak-lamp, strip-dust, no-mark, dead-blue, short-bulk-read:N";
}

// Holds the device mutex throughout, so the caller must not already hold Lock(). Optics faults are
// added to the current configuration, so several calls accumulate.
bool SimulatedScanner::ApplyNamedFault(const std::string& name, std::string* error) {
  auto lock = Lock();
  OpticsConfig optics = controller_.optics.config();
  if (name == "weak-lamp") {
    // A worn lamp: well below the half brightness at which lamps are
    // usually judged spent.
    optics.lampStrength = 0.4;
  } else if (name == "strip-dust") {
    optics.dustLeft = 1200;
    optics.dustRight = 1450;
  } else if (name == "no-mark") {
    optics.markPresent = false;
  } else if (name == "dead-blue") {
    optics.deadChannel = 2;
  } else if (name.rfind("short-bulk-read:", 0) == 0) {
    // 16 is the length of "short-bulk-read:", so "short-bulk-read:3" leaves "3".
    const std::string number = name.substr(16);
    char* end = nullptr;
    const unsigned long long nth = std::strtoull(number.c_str(), &end, 10);
    // strtoull accepts a leading minus and wraps, so "-1" would become a huge count; "3x" is
    // caught by the character left at end.
    if (number.empty() || *end != '\0' || nth == 0 || number[0] == '-') {
      *error = "short-bulk-read takes the number of the bulk read, from 1";
      return false;
    }
    faults_.ShortenBulkReadWriteBack(nth);
    return true;
  } else {
    *error = "unknown fault '" + name + "' (known: " + NamedFaultList() + ")";
    return false;
  }
  controller_.optics.Configure(optics);
  return true;
}

std::string SimulatedScanner::DefaultDeviceDir() {
  if (const char* dir = std::getenv("ZELTO_DEVICE_DIR"); dir && *dir) return dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::string(runtime) + "/zelto";
  return "/tmp/zelto-" + std::to_string(::getuid());
}

void SimulatedScanner::AddServer(int fd, EndpointKind kind) {
  auto server = std::make_unique<Server>(fd, MakeEndpoint(device_, kind));
  server->Start();
  std::lock_guard lock(serversMutex_);
  servers_.push_back(std::move(server));
}

// Moves finished servers into a local list under the lock; they are destroyed when that list goes
// out of scope.
void SimulatedScanner::ReapFinished() {
  std::vector<std::unique_ptr<Server>> done;
  {
    std::lock_guard lock(serversMutex_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      if ((*it)->finished()) {
        done.push_back(std::move(*it));
        it = servers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed outside the lock: each joins its thread and closes its socket.
}

int SimulatedScanner::Connect(EndpointKind kind) {
  ReapFinished();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  AddServer(fds[1], kind);
  return fds[0];
}

// Takes the directory lock before touching any socket path, and a lockFd_ already set marks this
// scanner as listening. Once the lock is stored, every failure leaves through Stop(), which
// releases whatever was set up so far.
bool SimulatedScanner::Listen(const std::string& deviceDir) {
  if (lockFd_ >= 0 || !MakeDirectories(deviceDir)) return false;
  std::string lockPath = deviceDir + "/" + kDeviceDirLockName;
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return false;
  // LOCK_NB fails at once instead of waiting. The lock belongs to this open of the file, so a
  // second scanner in the same process is refused too.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return false;
  }
  lockFd_ = lockFd;

  bool ok = ::pipe2(wakePipe_, O_CLOEXEC) == 0;
  for (EndpointKind kind : {EndpointKind::StillImage, EndpointKind::PrivateIoctl, EndpointKind::Vxd}) {
    if (!ok) break;
    Listener l;
    l.kind = kind;
    l.path = deviceDir + "/" + SocketName(kind);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating NUL that the memcpy below copies.
    if (l.path.size() >= sizeof addr.sun_path) {
      ok = false;
      break;
    }
    std::memcpy(addr.sun_path, l.path.c_str(), l.path.size() + 1);
    // We hold the directory's lock, so a socket left here is a dead daemon's
    // and goes; anything else of that name is not ours to remove.
    struct stat st;
    if (::lstat(l.path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        ok = false;
        break;
      }
      ::unlink(l.path.c_str());
    }
    l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) {
      ok = false;
      break;
    }
    // Owner only, whatever the umask: set before listen, so no connection
    // can arrive while the mode is still the umask's.
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(l.path.c_str(), 0600) != 0 || ::listen(l.fd, 16) != 0) {
      ::close(l.fd);
      ok = false;
      break;
    }
    listeners_.push_back(l);
  }
  if (!ok) {
    Stop();
    return false;
  }
  // Started last because AcceptLoop reads listeners_ without a lock; the list must stay unchanged
  // until the thread is joined.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// Entry i of fds belongs to listeners_[i], and the wake pipe's read end comes last.
void SimulatedScanner::AcceptLoop() {
  std::vector<pollfd> fds;
  for (const auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
  fds.push_back({wakePipe_[0], POLLIN, 0});
  for (;;) {
    for (auto& p : fds) p.revents = 0;
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds.back().revents) return;  // Stop() asked us to end
    ReapFinished();
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int fd = ::accept4(listeners_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        AddServer(fd, listeners_[i].kind);
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        // Out of descriptors: back off instead of spinning on the pending connection.
        ::poll(nullptr, 0, 50);
      }
    }
  }
}

// The order matters: the accept thread is joined first, so it can neither use a closed listener
// nor add another server after the list is emptied.
void SimulatedScanner::Stop() {
  if (acceptThread_.joinable()) {
    char byte = 1;
    ssize_t written;
    do {
      written = ::write(wakePipe_[1], &byte, 1);
    } while (written < 0 && errno == EINTR);
    acceptThread_.join();
  }
  for (auto& l : listeners_) {
    ::close(l.fd);
    ::unlink(l.path.c_str());
  }
  listeners_.clear();
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    // Resetting to -1 lets a repeated call skip the pipe and a later Listen start afresh.
    fd = -1;
  }
  std::vector<std::unique_ptr<Server>> servers;
  {
    std::lock_guard lock(serversMutex_);
    // Swapped out so that joining the serving threads happens without holding serversMutex_.
    servers.swap(servers_);
  }
  servers.clear();  // each stops, joins and closes
  // Released last, so another daemon can take the directory only after these sockets are gone.
  if (lockFd_ >= 0) {
    ::close(lockFd_);  // releases the flock; the file stays for the next daemon
    lockFd_ = -1;
  }
}

}  // namespace sim
