// DNS-SD announcement of the server as _uscan._tcp through the Avahi
// daemon (libavahi-client), when the build has it and a daemon runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace escl {

struct Announcement {
  std::string name;  // the service's instance name
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
  // TXT keys whose value is a path on this server, sent as a URL with the
  // host name the daemon announces: http://NAME.local:PORT/PATH.
  std::vector<std::pair<std::string, std::string>> urls;
  // Announced only where the server listens: one address family (or both)
  // and one interface (or all, -1).
  enum class Family { Any, IPv4, IPv6 } family = Family::Any;
  int interfaceIndex = -1;
  // Called (on the daemon's thread) with each host name the daemon
  // announces, so that requests naming it are served.
  std::function<void(const std::string&)> onHostName;
};

class Announcer {
 public:
  Announcer();
  ~Announcer();
  // False with the reason when this build cannot announce. Otherwise the
  // announcement is made whenever an Avahi daemon runs: at once, when one
  // starts later, and again after it restarts.
  bool Start(const Announcement& announcement, std::string* why);
  void Stop();

  struct State;  // Avahi's objects

 private:
  std::unique_ptr<State> state_;
};

}  // namespace escl
