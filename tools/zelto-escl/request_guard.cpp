/*
 * Judges HTTP requests before they are handled. ViewOf copies the relevant headers and the
 * connection's local address out of libmicrohttpd into a RequestView, so the checks themselves
 * work on plain strings. Admit tests the Host and, for methods that may change something, the
 * Origin; both go through HostAllowed, which accepts this machine's addresses, localhost and the
 * registered names. XmlBody is a separate check on the content type. The names and the port are
 * shared between threads under mu_, which is not recursive, so Admit takes it after HostAllowed
 * has returned.
 */
#include "tools/zelto-escl/request_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace escl {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7F give where char is signed.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

// The length and digit tests come first so that std::stoul can neither throw nor overflow. "65536"
// passes both and fails the final range test; an empty port is refused.
bool ValidPort(const std::string& port) {
  return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
         std::stoul(port) <= 65535;
}

// host[:port] or [v6][:port] split; false when it is neither.
bool SplitHost(const std::string& text, std::string* host, std::string* port, bool* bracketed) {
  *bracketed = !text.empty() && text[0] == '[';
  // "[::1]:8080" has its bracket at 4, giving host "::1", rest ":8080" and port "8080". "[::1]"
  // leaves the port empty, and "[::1]x" is refused because the rest does not start with a colon.
  if (*bracketed) {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (rest.empty()) {
      port->clear();
      return !host->empty();
    }
    if (rest[0] != ':') return false;
    *port = rest.substr(1);
    return !host->empty() && ValidPort(*port);
  }
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    *host = text;
    port->clear();
  } else {
    if (text.find(':', colon + 1) != std::string::npos) return false;  // an IPv6 literal needs brackets
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    // A colon with nothing after it is refused here, while a host without a colon is accepted with
    // an empty port.
    if (!ValidPort(*port)) return false;
  }
  return !host->empty();
}

// An address as 16 bytes (IPv4 mapped into IPv6), so both families compare.
bool ParseAddress(std::string text, in6_addr* out) {
  // inet_pton takes no zone suffix, so "fe80::1%eth0" is parsed as "fe80::1".
  const auto zone = text.find('%');
  if (zone != std::string::npos) text.resize(zone);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(out, 0, sizeof *out);
    out->s6_addr[10] = out->s6_addr[11] = 0xff;
    std::memcpy(&out->s6_addr[12], &v4, 4);
    return true;
  }
  return ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool IsLoopback(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

// Whether `a` is an address of one of this host's interfaces.
bool IsInterfaceAddress(const in6_addr& a) {
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed, the address counts as foreign.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    in6_addr b{};
    if (i->ifa_addr->sa_family == AF_INET) {
      b.s6_addr[10] = b.s6_addr[11] = 0xff;
      std::memcpy(&b.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      b = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    found = std::memcmp(&a, &b, sizeof a) == 0;
  }
  ::freeifaddrs(list);
  return found;
}

bool SafeMethod(const std::string& method) {
  return method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD || method == MHD_HTTP_METHOD_OPTIONS;
}

}  // namespace

RequestView ViewOf(MHD_Connection* connection, const char* method) {
  RequestView view;
  view.method = method;
  view.host = Header(connection, MHD_HTTP_HEADER_HOST);
  // Looked up directly instead of through Header, because an empty Origin must still count as
  // present.
  const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
  view.hasOrigin = origin != nullptr;
  if (origin != nullptr) view.origin = origin;
  view.fromBrowser = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Sec-Fetch-Site") != nullptr ||
                     MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Sec-Fetch-Mode") != nullptr;
  view.contentType = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // If this fails, localAddress stays empty, ParseAddress rejects it, and HostAllowed falls back
    // to the interface list.
    if (::getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      char text[INET6_ADDRSTRLEN] = "";
      if (local.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
      } else if (local.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
      }
      view.localAddress = text;
    }
  }
  return view;
}

void RequestGuard::SetPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  port_ = port;
}

void RequestGuard::AddName(const std::string& name) {
  std::string n = Lower(name);
  // "Scanner.local." is stored as "scanner.local"; HostAllowed normalises the requested host the
  // same way, so the two compare equal. A lone "." becomes empty and is ignored.
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(names_.begin(), names_.end(), n) == names_.end()) names_.push_back(n);
}

bool RequestGuard::HostAllowed(const std::string& text, const std::string& localAddress) const {
  std::string host, port;
  bool bracketed = false;
  if (text.size() > 255 || !SplitHost(text, &host, &port, &bracketed)) return false;
  in6_addr address{};
  if (ParseAddress(host, &address)) {
    // An address cannot be rebound to another site: any of this host's.
    if (IsLoopback(address)) return true;
    in6_addr local{};
    // The address the client reached is compared first; a mismatch costs a walk over the
    // interfaces.
    if (ParseAddress(localAddress, &local) && std::memcmp(&local, &address, sizeof local) == 0) return true;
    return IsInterfaceAddress(address);
  }
  // Brackets may hold an address but not a name.
  if (bracketed) return false;
  host = Lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  std::lock_guard<std::mutex> lock(mu_);
  return std::find(names_.begin(), names_.end(), host) != names_.end();
}

RequestGuard::Verdict RequestGuard::Admit(const RequestView& request) const {
  // HTTP/1.1 requires a Host (libmicrohttpd refuses a request without
  // one); an HTTP/1.0 request may lack it, and no browser sends that.
  if (!request.host.empty() && !HostAllowed(request.host, request.localAddress)) {
    return {421, "this server does not serve the host '" + request.host.substr(0, 64) + "'"};
  }
  if (request.hasOrigin && !SafeMethod(request.method)) {
    const std::string scheme = "http://";
    const std::string origin = Lower(request.origin);
    // An Origin of "null" or one with another scheme, such as https, fails here.
    bool ok = origin.rfind(scheme, 0) == 0;
    std::string hostPort = ok ? origin.substr(scheme.size()) : "";
    std::string host, port;
    bool bracketed = false;
    // Split here to get the port; HostAllowed splits the same text again for the host and ignores
    // the port's value.
    ok = ok && SplitHost(hostPort, &host, &port, &bracketed) && HostAllowed(hostPort, request.localAddress);
    uint16_t own = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      own = port_;
    }
    ok = ok && (port.empty() ? 80u : std::stoul(port)) == own;
    if (!ok) return {403, "requests from the page '" + request.origin.substr(0, 64) + "' are not served"};
  }
  return {};
}

RequestGuard::Verdict RequestGuard::XmlBody(const RequestView& request) const {
  // Parameters are cut off before comparing: "Text/XML; charset=utf-8" becomes "text/xml". Without
  // a semicolon, find returns npos and the whole value is kept.
  std::string type = Lower(request.contentType.substr(0, request.contentType.find(';')));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  const bool xml = type == "text/xml" || type == "application/xml" ||
                   (type.size() > 4 && type.compare(type.size() - 4, 4, "+xml") == 0);
  if (xml) return {};
  // Either sign is enough to mark a browser, and a browser gets no exception for a missing or form
  // type.
  const bool browser = request.hasOrigin || request.fromBrowser;
  if (!browser && (type.empty() || type == "application/x-www-form-urlencoded")) return {};
  return {415, "the settings must come as XML (Content-Type: text/xml), not '" + type.substr(0, 64) + "'"};
}

}  // namespace escl
