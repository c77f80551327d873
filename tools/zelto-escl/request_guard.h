// Which requests the server serves at all, whatever their route: the Host
// must name this server (a page elsewhere reaching the scanner through DNS
// rebinding names its own site), a browser's Origin on a request that
// changes something must be this server's, and a scan's settings must come
// as XML rather than as a form a foreign page can post.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct MHD_Connection;

namespace escl {

// What the guard looks at in a request.
struct RequestView {
  std::string method;
  std::string host;         // the Host header ("" when absent)
  bool hasOrigin = false;
  std::string origin;
  bool fromBrowser = false;  // a Sec-Fetch-* header: a browser sent it
  std::string contentType;
  std::string localAddress;  // the address the client reached, as text
};

// The headers and the connection's local address, from libmicrohttpd.
RequestView ViewOf(MHD_Connection* connection, const char* method);

class RequestGuard {
 public:
  struct Verdict {
    unsigned status = 0;  // 0: serve it; else the status to refuse it with
    std::string message;
    bool ok() const { return status == 0; }
  };

  // The port this server listens on (an Origin must name it).
  void SetPort(uint16_t port);
  // Names besides localhost and the server's addresses that clients may use
  // for this server: the system's host name, the name the network hears it
  // announced under, names given on the command line. Thread-safe.
  void AddName(const std::string& name);

  // Host and, for a request that may change something (anything but GET,
  // HEAD and OPTIONS), Origin: 421 or 403 when they name another site.
  Verdict Admit(const RequestView& request) const;
  // The body of a request that carries settings: XML (text/xml,
  // application/xml, */*+xml), or no type or a form's type from a client
  // that is no browser (libcurl's default, which sane-backends' escl sends);
  // 415 otherwise.
  Verdict XmlBody(const RequestView& request) const;

  // Whether `host` (a Host header's value, or an Origin's host[:port])
  // names this server.
  bool HostAllowed(const std::string& host, const std::string& localAddress) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;  // lower case, no trailing dot
  uint16_t port_ = 0;
};

}  // namespace escl
