// Where the POSIX stand-in keeps its device sockets and mutex lock files.
// Hosts that serve devices (the simulated scanner's daemon) use the same rule.
#pragma once

#include <string>

namespace platform::posix {

// The host's choice (platform/host_choices.h) when it made one; else
// $ZELTO_DEVICE_DIR when set and not empty; else $XDG_RUNTIME_DIR/zelto; else
// /tmp/zelto-UID.
std::string DeviceDirectory();

// Makes sure the device directory exists (created 0700 when missing; only the
// last path component is created). The shared /tmp fallback must be a real
// directory owned by this user, so that no other user can plant sockets or
// lock files in it. Returns false with errno set when it cannot be used.
bool PrepareDeviceDirectory(const std::string& directory, bool create);

}  // namespace platform::posix
