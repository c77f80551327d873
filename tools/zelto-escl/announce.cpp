/*
 * Publishes one scanner service over DNS-SD and keeps it published while the daemon's state
 * changes. Start builds an event loop and a client; from then on Avahi's callbacks drive the work:
 * ClientChanged calls Register when the daemon is running, and GroupChanged calls it again under
 * another name after a collision. The callbacks share one State, which must outlive the client.
 * Without Avahi in the build, Start just fails with a reason.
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
#endif

namespace escl {

#ifdef ZELTO_HAVE_AVAHI

struct Announcer::State {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  Announcement announcement;
  // The name now being tried. It starts as announcement.name and moves on after collisions, while
  // the announcement keeps the requested one.
  std::string name;
};

namespace {

void Register(Announcer::State* s);

void GroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
  auto* s = static_cast<Announcer::State*>(data);
  // Avahi can call this before avahi_entry_group_new has returned, so the group is stored here as
  // well as in Register.
  s->group = group;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      std::fprintf(stderr, "zelto-escl: announced as '%s' (_uscan._tcp)\n", s->name.c_str());
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      char* other = avahi_alternative_service_name(s->name.c_str());
      s->name = other;
      avahi_free(other);
      Register(s);
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      std::fprintf(stderr, "zelto-escl: not announced: %s\n",
                   avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
      break;
    default: break;
  }
}

// Creates the group on first use and empties it on later calls, so entries from an earlier attempt
// are never added twice.
void Register(Announcer::State* s) {
  if (s->group == nullptr) {
    s->group = avahi_entry_group_new(s->client, &GroupChanged, s);
    if (s->group == nullptr) {
      std::fprintf(stderr, "zelto-escl: not announced: %s\n", avahi_strerror(avahi_client_errno(s->client)));
      return;
    }
  } else {
    avahi_entry_group_reset(s->group);
  }
  AvahiStringList* txt = nullptr;
  for (const auto& [key, value] : s->announcement.txt) {
    txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
  }
  const int error = avahi_entry_group_add_service_strlst(
      s->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), s->name.c_str(),
      "_uscan._tcp", nullptr, nullptr, s->announcement.port, txt);
  avahi_string_list_free(txt);
  // The daemon already holds this name locally. The retry takes the next one, so "Scanner" becomes
  // "Scanner #2", then "Scanner #3".
  if (error == AVAHI_ERR_COLLISION) {
    char* other = avahi_alternative_service_name(s->name.c_str());
    s->name = other;
    avahi_free(other);
    Register(s);
    return;
  }
  if (error < 0 || avahi_entry_group_commit(s->group) < 0) {
    std::fprintf(stderr, "zelto-escl: not announced: %s\n",
                 avahi_strerror(error < 0 ? error : avahi_client_errno(s->client)));
  }
}

void ClientChanged(AvahiClient* client, AvahiClientState state, void* data) {
  auto* s = static_cast<Announcer::State*>(data);
  // The first call comes from inside avahi_client_new, before Start has the returned pointer, and
  // Register needs the client at once.
  s->client = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING: Register(s); break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name is unsettled in these states, so the entries are withdrawn; Register adds
      // them again on the next S_RUNNING.
      if (s->group != nullptr) avahi_entry_group_reset(s->group);
      break;
    case AVAHI_CLIENT_FAILURE:
      std::fprintf(stderr, "zelto-escl: announcement lost: %s\n", avahi_strerror(avahi_client_errno(client)));
      break;
    default: break;
  }
}

}  // namespace

Announcer::Announcer() = default;
Announcer::~Announcer() { Stop(); }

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
  int error = 0;
  // The loop's thread is not running yet, so the first callback runs in this thread and needs no
  // lock. With no flags set, a missing daemon fails here instead of being waited for.
  state_->client = avahi_client_new(avahi_threaded_poll_get(state_->poll), static_cast<AvahiClientFlags>(0),
                                    &ClientChanged, state_.get(), &error);
  if (state_->client == nullptr) {
    *why = std::string("no Avahi daemon to announce to (") + avahi_strerror(error) + ")";
    avahi_threaded_poll_free(state_->poll);
    state_.reset();
    return false;
  }
  if (avahi_threaded_poll_start(state_->poll) < 0) {
    *why = "cannot start Avahi's event loop";
    Stop();
    return false;
  }
  return true;
}

// Does nothing when not started, so it can be repeated. The thread ends first so that no callback
// meets freed objects, and the client goes before the poll it is registered with.
void Announcer::Stop() {
  if (!state_) return;
  avahi_threaded_poll_stop(state_->poll);
  if (state_->client != nullptr) avahi_client_free(state_->client);  // frees the entry group too
  avahi_threaded_poll_free(state_->poll);
  state_.reset();
}

#else  // no Avahi in this build

// Defined even when empty, because the unique_ptr in Announcer needs a complete type to destroy.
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
