// DNS-SD announcement of the server as _uscan._tcp through the Avahi
// daemon (libavahi-client), when the build has it and a daemon runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace escl {

struct Announcement {
  std::string name;  // the service's instance name
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

class Announcer {
 public:
  Announcer();
  ~Announcer();
  // True once the announcement is handed to the daemon; false with the
  // reason otherwise (the server runs on, not announced).
  bool Start(const Announcement& announcement, std::string* why);
  void Stop();

  struct State;  // Avahi's objects

 private:
  std::unique_ptr<State> state_;
};

}  // namespace escl
