// The eSCL resources over HTTP, served by libmicrohttpd: one polling thread
// (epoll) for every connection, pages streamed chunked from the scan
// service, readers suspended while they wait for the scanner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/zelto-escl/request_guard.h"
#include "tools/zelto-escl/scan_service.h"

struct MHD_Daemon;

namespace escl {

class WebApi;

struct ListenAddress {
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 address
  uint16_t port = 8090;
  bool ipv6 = false;
};

// "ADDR:PORT", "[IPV6]:PORT" or ":PORT" (all IPv4 addresses); port 0 picks
// a free one. "[::]:PORT" serves IPv6 and IPv4 (one dual-stack socket).
bool ParseListenAddress(const std::string& text, ListenAddress* address, std::string* error);

class HttpServer {
 public:
  struct Options {
    ListenAddress listen;
    unsigned idleTimeoutSeconds = 30;  // a connection with no traffic is closed
    // A request's line, headers and settings body must arrive within this
    // time of the connection's start (or of the previous answer's end),
    // however slowly they trickle in.
    unsigned headerTimeoutSeconds = 10;
    unsigned connectionLimit = 256;
    unsigned perClientLimit = 16;  // connections from one client address
    std::string icon;  // PNG served as /icon.png (the DNS-SD representation)
  };

  explicit HttpServer(ScanService* service) : service_(service) {}
  ~HttpServer();

  bool Start(const Options& options, std::string* error);
  // Stops accepting connections; the open ones are served on.
  void Quiesce();
  void Stop();
  uint16_t port() const { return port_; }
  // The base URL clients on this host use, e.g. http://127.0.0.1:8090.
  std::string BaseUrl() const;
  // Every base URL served: for a wildcard address, one per address of the
  // host's interfaces (loopback first).
  std::vector<std::string> BaseUrls() const;

  // Host and Origin checks for every route.
  RequestGuard& guard() { return guard_; }

  // The browser page and its API, served beside eSCL when set (before Start).
  void SetWeb(WebApi* web) { web_ = web; }

  // For libmicrohttpd's callbacks.
  ScanService* service() { return service_; }
  WebApi* web() { return web_; }
  const std::string& icon() const { return options_.icon; }

  struct Tracker;  // connections still reading their request
  Tracker* tracker() { return tracker_.get(); }

 private:
  void Reap();

  ScanService* service_;
  WebApi* web_ = nullptr;
  MHD_Daemon* daemon_ = nullptr;
  Options options_;
  uint16_t port_ = 0;
  RequestGuard guard_;
  std::shared_ptr<Tracker> tracker_;
  std::thread reaper_;
};

}  // namespace escl
