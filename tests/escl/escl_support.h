// The eSCL server as its clients see it: the real zelto-escl program in a
// process of its own (in front of a zelto-simd daemon with the noise off,
// so images can be judged against the chart), and a small HTTP/1.1 client
// on plain sockets that can also misbehave (stop reading, hang up, send
// garbage).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace escltest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool complete = false;  // the body ended as announced (last chunk, length)
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection from a source address of our choosing (any of 127/8), so
// that tests can play many clients on loopback.
inline int ConnectFrom(uint16_t port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes (or `timeout` passes).
inline std::string ReadAll(int fd, std::chrono::milliseconds timeout = 60s) {
  std::string data;
  char buffer[65536];
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

inline Response ParseResponse(const std::string& raw) {
  Response r;
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  if (line.rfind("HTTP/1.", 0) == 0 && line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
  }
  const std::string rest = raw.substr(headEnd + 4);
  if (r.Header("transfer-encoding") == "chunked") {
    size_t at = 0;
    for (;;) {
      const auto eol = rest.find("\r\n", at);
      if (eol == std::string::npos) break;
      const size_t size = std::strtoul(rest.substr(at, eol - at).c_str(), nullptr, 16);
      if (size == 0) {
        r.complete = true;
        break;
      }
      if (eol + 2 + size > rest.size()) {
        r.body += rest.substr(eol + 2);
        break;
      }
      r.body += rest.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
  } else {
    r.body = rest;
    const std::string length = r.Header("content-length");
    r.complete = length.empty() || std::strtoull(length.c_str(), nullptr, 10) == rest.size();
  }
  return r;
}

inline std::string RequestText(const std::string& method, const std::string& path, uint16_t port,
                               const std::string& body = "", const std::string& extra = "") {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n" + extra;
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// One request on a connection of its own.
inline Response Request(uint16_t port, const std::string& method, const std::string& path,
                        const std::string& body = "", const std::string& extra = "") {
  const int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, RequestText(method, path, port, body, extra));
  const std::string raw = ReadAll(fd);
  ::close(fd);
  return ParseResponse(raw);
}

// A request written out whole by the caller (its own Host, or none).
inline Response RawRequest(uint16_t port, const std::string& text) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, text);
  const std::string raw = ReadAll(fd);
  ::close(fd);
  return ParseResponse(raw);
}

// A ScanSettings document; region and resolution in 1/300 inch and dpi.
struct Settings {
  std::string colorMode = "RGB24";
  unsigned resolution = 150;
  unsigned width = 600, height = 300, x = 0, y = 0;
  std::string format = "image/png";
  std::string Xml() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
           "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
           "<pwg:Version>2.63</pwg:Version><scan:Intent>Document</scan:Intent>"
           "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
           "</pwg:ContentRegionUnits><pwg:Height>" + std::to_string(height) + "</pwg:Height><pwg:Width>" +
           std::to_string(width) + "</pwg:Width><pwg:XOffset>" + std::to_string(x) +
           "</pwg:XOffset><pwg:YOffset>" + std::to_string(y) +
           "</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>Platen</pwg:InputSource>"
           "<scan:ColorMode>" + colorMode + "</scan:ColorMode><scan:XResolution>" +
           std::to_string(resolution) + "</scan:XResolution><scan:YResolution>" + std::to_string(resolution) +
           "</scan:YResolution><pwg:DocumentFormat>" + format + "</pwg:DocumentFormat>"
           "<scan:DocumentFormatExt>" + format + "</scan:DocumentFormatExt></scan:ScanSettings>\n";
  }
};

// The path of a job from a 201's Location (absolute or relative).
inline std::string JobPath(const Response& created) {
  std::string location = created.Header("location");
  const auto scheme = location.find("://");
  if (scheme != std::string::npos) location = location.substr(location.find('/', scheme + 3));
  return location;
}

// Runs zelto-simd and zelto-escl in a private directory.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelto-escl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/devices");
    ::setenv("ZELTO_DEVICE_DIR", (dir_ + "/devices").c_str(), 1);
    ::setenv("ZELTO_REGISTRY", (dir_ + "/absent.reg").c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    ::unsetenv("ZELTO_OS_VERSION");
  }
  void TearDown() override {
    StopServer();
    StopDaemon();
    if (std::getenv("ZELTO_KEEP_TEST_DIR") == nullptr) fs::remove_all(dir_);
  }

  std::string Devices() const { return dir_ + "/devices"; }

  // A second, identical daemon for zscan's images of the same requests, so
  // that zscan never waits for the scanner the server holds.
  std::string LocalDevices() const { return dir_ + "/local"; }
  void StartLocalDaemon() { StartDaemonIn(LocalDevices(), false, &localDaemon_); }

  void StartDaemon(bool paced = false) { StartDaemonIn(Devices(), paced, &daemon_); }
  void StartDaemonIn(const std::string& devices, bool paced, pid_t* pid) {
    fs::create_directories(devices);
    *pid = ::fork();
    if (*pid == 0) {
      const std::string log = devices + ".log";
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      if (paced) {
        ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(), "--noise", "off", "--pace",
                static_cast<char*>(nullptr));
      } else {
        ::execl(ZELTO_SIMD_PATH, ZELTO_SIMD_PATH, "--device-dir", devices.c_str(), "--noise", "off",
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(devices + "/ZeltoSTI"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(devices + "/ZeltoSTI"));
  }
  void StopDaemon() {
    for (pid_t* pid : {&daemon_, &localDaemon_}) {
      if (*pid > 0) {
        ::kill(*pid, SIGTERM);
        ::waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
  }

  // Starts the server on a free port, on the daemon's still-image endpoint
  // unless other arguments name a device.
  void StartServer(std::vector<std::string> args = {}) {
    bool device = false;
    for (const auto& a : args) device = device || a == "--device" || a == "-d";
    if (!device) {
      args.push_back("--device");
      args.push_back("still-image:" + Devices());
    }
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    log_ = dir_ + "/server.log";
    ::unlink(log_.c_str());
    server_ = ::fork();
    if (server_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(ZELTO_ESCL_PATH));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(ZELTO_ESCL_PATH, argv.data());
      ::_exit(127);
    }
    const std::string marker = "at http://127.0.0.1:";
    for (int i = 0; i < 3000; ++i) {
      const std::string log = ReadFile(log_);
      const auto at = log.find(marker);
      if (at != std::string::npos && log.find("/eSCL", at) != std::string::npos) {
        port_ = static_cast<uint16_t>(std::atoi(log.c_str() + at + marker.size()));
        return;
      }
      int status = 0;
      if (::waitpid(server_, &status, WNOHANG) == server_) {
        server_ = -1;
        FAIL() << "zelto-escl ended: " << log;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "zelto-escl did not start: " << ReadFile(log_);
  }
  // Stops the server with SIGTERM; returns its exit status (-1 if it did
  // not exit normally).
  int StopServer() {
    if (server_ <= 0) return -1;
    ::kill(server_, SIGTERM);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 3000 && !exited; ++i) {
      exited = ::waitpid(server_, &status, WNOHANG) == server_;
      if (!exited) std::this_thread::sleep_for(10ms);
    }
    if (!exited) {
      ADD_FAILURE() << "zelto-escl did not stop on SIGTERM: " << ReadFile(log_);
      ::kill(server_, SIGKILL);
      ::waitpid(server_, &status, 0);
    }
    server_ = -1;
    return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string ServerLog() const { return ReadFile(log_); }

  // Waits until the status document satisfies `done` (or about 30 s pass).
  template <typename Predicate>
  std::string WaitForStatus(Predicate done) {
    std::string body;
    for (int i = 0; i < 600; ++i) {
      body = Request(port_, "GET", "/eSCL/ScannerStatus").body;
      if (done(body)) break;
      std::this_thread::sleep_for(50ms);
    }
    return body;
  }

  // A new job for `settings` is taken and its page comes: the scanner is
  // free (again).
  void ExpectAPageScans(const Settings& settings = Settings()) {
    const std::string job = Post(settings);
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(Request(port_, "GET", job + "/NextDocument").status, 200);
  }

  // A POSTed job's path, or "" with a failure.
  std::string Post(const Settings& settings) {
    const Response created = Request(port_, "POST", "/eSCL/ScanJobs", settings.Xml());
    EXPECT_EQ(created.status, 201) << created.body;
    return created.status == 201 ? JobPath(created) : "";
  }

  // One line from the daemon's control socket ("status": lamp, engine, lines).
  std::string SimControl(const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Devices() + "/zelto-simd.control";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return "";
    }
    SendAll(fd, command + "\n");
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    ::close(fd);
    return line;
  }
  // The scanner's lines delivered in the current pass, from the daemon.
  long SimLines() {
    std::smatch m;
    const std::string status = SimControl("status");
    return std::regex_search(status, m, std::regex(" lines=(\\d+)")) ? std::stol(m[1]) : -1;
  }
  // Waits until the daemon's engine is idle and its line count stays put:
  // nobody is scanning any more.
  bool ScannerStops() {
    for (int i = 0; i < 100; ++i) {
      const long before = SimLines();
      std::this_thread::sleep_for(100ms);
      if (SimControl("status").find("engine=idle") != std::string::npos && SimLines() == before) return true;
    }
    return false;
  }
  std::string dir_, log_;
  pid_t daemon_ = -1, localDaemon_ = -1, server_ = -1;
  uint16_t port_ = 0;
};

}  // namespace escltest
