/*
 * Publishes the scanner server as a _uscan._tcp service through the Avahi daemon and republishes
 * it as the daemon comes and goes. Start fills a State, connects a client and runs Avahi's polling
 * thread; from then on the client callback decides when to register and the entry group callback
 * reports success or picks another name. That State is the user pointer of the callbacks and
 * belongs to the poll thread until Stop has halted it. A failed client is replaced from a timer,
 * not from inside its own callback. Built without Avahi, Start just gives the reason and returns
 * false.
 */
#include "tools/zelto-escl/announce.h"

#include <cstdio>

#ifdef ZELTO_HAVE_AVAHI
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#endif

namespace escl {

#ifdef ZELTO_HAVE_AVAHI

struct Announcer::State {
  AvahiThreadedPoll* poll = nullptr;
  const AvahiPoll* api = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* retry = nullptr;
  Announcement announcement;
  // Starts as the announcement's name and is replaced on a collision, so later registrations keep
  // the replacement.
  std::string name;
  // Keeps the waiting message to one line per outage: set at the first wait, cleared once the
  // daemon is running.
  bool waitingNoted = false;
};

namespace {

// Used only when no client could be created at all; a client that failed is replaced with a delay
// of zero.
constexpr int kRetrySeconds = 5;

void Register(Announcer::State* s);
void Connect(Announcer::State* s);

void Rename(Announcer::State* s) {
  // The returned string is allocated by Avahi, hence the copy and avahi_free. A name such as
  // "Scanner" becomes "Scanner #2", then "Scanner #3".
  char* other = avahi_alternative_service_name(s->name.c_str());
  s->name = other;
  avahi_free(other);
}

void GroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
  auto* s = static_cast<Announcer::State*>(data);
  // Avahi may call this from within avahi_entry_group_new, before Register has stored the result,
  // so the pointer is taken here too.
  s->group = group;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      std::fprintf(stderr, "zelto-escl: announced as '%s' (_uscan._tcp)\n", s->name.c_str());
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // The group is already set, so Register empties it and adds the service again under the new
      // name.
      Rename(s);
      Register(s);
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      std::fprintf(stderr, "zelto-escl: not announced: %s\n",
                   avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
      break;
    default: break;
  }
}

AvahiProtocol ProtocolOf(Announcement::Family family) {
  switch (family) {
    case Announcement::Family::IPv4: return AVAHI_PROTO_INET;
    case Announcement::Family::IPv6: return AVAHI_PROTO_INET6;
    case Announcement::Family::Any: break;
  }
  return AVAHI_PROTO_UNSPEC;
}

void Register(Announcer::State* s) {
  if (s->group == nullptr) {
    s->group = avahi_entry_group_new(s->client, &GroupChanged, s);
    if (s->group == nullptr) {
      std::fprintf(stderr, "zelto-escl: not announced: %s\n", avahi_strerror(avahi_client_errno(s->client)));
      return;
    }
  } else {
    // A group that was filled before must be emptied first, or the old service would still be in
    // it when the new one is added.
    avahi_entry_group_reset(s->group);
  }
  // The URLs name the host as the daemon announces it (it may have had to
  // take another name than the system's).
  const char* fqdn = avahi_client_get_host_name_fqdn(s->client);
  const std::string host = fqdn != nullptr ? fqdn : "localhost";
  // The "localhost" fallback is not reported. The callback runs on each registration, so it can
  // get the same name more than once.
  if (s->announcement.onHostName && fqdn != nullptr) s->announcement.onHostName(host);
  AvahiStringList* txt = nullptr;
  for (const auto& [key, value] : s->announcement.txt) {
    txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
  }
  for (const auto& [key, path] : s->announcement.urls) {
    const std::string url = "http://" + host + ":" + std::to_string(s->announcement.port) + path;
    txt = avahi_string_list_add_pair(txt, key.c_str(), url.c_str());
  }
  const int error = avahi_entry_group_add_service_strlst(
      s->group, s->announcement.interfaceIndex < 0 ? AVAHI_IF_UNSPEC : s->announcement.interfaceIndex,
      ProtocolOf(s->announcement.family), static_cast<AvahiPublishFlags>(0), s->name.c_str(), "_uscan._tcp",
      nullptr, nullptr, s->announcement.port, txt);
  avahi_string_list_free(txt);
  // A name already taken at this daemon is reported at once, here; a conflict found on the network
  // arrives later in GroupChanged.
  if (error == AVAHI_ERR_COLLISION) {
    Rename(s);
    Register(s);
    return;
  }
  // The commit runs only if adding worked, and nothing is announced before it.
  if (error < 0 || avahi_entry_group_commit(s->group) < 0) {
    std::fprintf(stderr, "zelto-escl: not announced: %s\n",
                 avahi_strerror(error < 0 ? error : avahi_client_errno(s->client)));
  }
}

// On the poll's thread, outside the client's callbacks: a client that lost
// its daemon for good is replaced by a new one.
void Reconnect(AvahiTimeout* /*timeout*/, void* data) {
  auto* s = static_cast<Announcer::State*>(data);
  if (s->client != nullptr) {
    avahi_client_free(s->client);  // and its entry group
    // Freeing the client freed the group as well; a stale group pointer would make Register reset
    // freed memory.
    s->client = nullptr;
    s->group = nullptr;
  }
  Connect(s);
}

void Later(Announcer::State* s, int seconds) {
  timeval when{};
  // With zero seconds the timer fires on a following turn of the loop, after the current callback
  // has returned.
  avahi_elapse_time(&when, seconds * 1000, 0);
  if (s->retry == nullptr) {
    s->retry = s->api->timeout_new(s->api, &when, &Reconnect, s);
  } else {
    s->api->timeout_update(s->retry, &when);
  }
}

void ClientChanged(AvahiClient* client, AvahiClientState state, void* data) {
  auto* s = static_cast<Announcer::State*>(data);
  // Avahi may call this while avahi_client_new is still running, and Register needs the client, so
  // it is stored before the switch.
  s->client = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      s->waitingNoted = false;
      Register(s);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon's host name is not settled in these states. The service is withdrawn and
      // registered again at the next running state.
      if (s->group != nullptr) avahi_entry_group_reset(s->group);
      break;
    case AVAHI_CLIENT_CONNECTING:
      // The daemon is not (or no longer) there; the client waits for it.
      // An entry group of the old connection is not used again.
      s->group = nullptr;
      if (!s->waitingNoted) std::fprintf(stderr, "zelto-escl: waiting for the Avahi daemon to announce\n");
      s->waitingNoted = true;
      break;
    case AVAHI_CLIENT_FAILURE:
      std::fprintf(stderr, "zelto-escl: announcement lost: %s; trying again\n",
                   avahi_strerror(avahi_client_errno(client)));
      Later(s, 0);
      break;
    default: break;
  }
}

void Connect(Announcer::State* s) {
  int error = 0;
  // With AVAHI_CLIENT_NO_FAIL a missing daemon is no error: the client is created and waits in the
  // connecting state.
  AvahiClient* client = avahi_client_new(s->api, AVAHI_CLIENT_NO_FAIL, &ClientChanged, s, &error);
  if (client == nullptr) {
    // No system bus to reach a daemon through: try again in a while.
    if (!s->waitingNoted) {
      std::fprintf(stderr, "zelto-escl: waiting for the Avahi daemon to announce (%s)\n", avahi_strerror(error));
    }
    s->waitingNoted = true;
    Later(s, kRetrySeconds);
    return;
  }
  s->client = client;
}

}  // namespace

Announcer::Announcer() = default;
Announcer::~Announcer() { Stop(); }

// True means that the loop runs, not that the service is announced yet. `why` is written only on
// failure.
bool Announcer::Start(const Announcement& announcement, std::string* why) {
  Stop();
  state_ = std::make_unique<State>();
  state_->announcement = announcement;
  state_->name = announcement.name;
  state_->poll = avahi_threaded_poll_new();
  if (state_->poll == nullptr) {
    *why = "cannot start Avahi's event loop";
    state_.reset();
    return false;
  }
  state_->api = avahi_threaded_poll_get(state_->poll);
  Connect(state_.get());  // before the loop runs: no lock needed
  if (avahi_threaded_poll_start(state_->poll) < 0) {
    *why = "cannot start Avahi's event loop";
    Stop();
    return false;
  }
  return true;
}

void Announcer::Stop() {
  if (!state_) return;
  // The order matters: with the thread stopped no callback can use the client while it is freed,
  // and the client must go before the poll it is attached to. Not to be called from onHostName,
  // which runs on that thread.
  avahi_threaded_poll_stop(state_->poll);
  if (state_->client != nullptr) avahi_client_free(state_->client);  // frees the entry group too
  avahi_threaded_poll_free(state_->poll);  // and the retry timeout
  state_.reset();
}

#else  // no Avahi in this build

// Empty but needed: unique_ptr can only destroy a complete type.
struct Announcer::State {};

Announcer::Announcer() = default;
Announcer::~Announcer() = default;

bool Announcer::Start(const Announcement&, std::string* why) {
  *why = "this build has no Avahi support";
  return false;
}

void Announcer::Stop() {}

#endif

}  // namespace escl
