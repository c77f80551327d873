// Host choices (POSIX platform layer): what a host that serves or lends the
// scanner tells the platform before the library opens it, in place of the
// environment. Without a choice, each setting follows its environment
// variable as documented (ZELTO_OS_VERSION, ZELTO_DEVICE_DIR,
// ZELTO_REGISTRY, TMPDIR), so a user's setting keeps working; a choice
// overrides it for this process only and never touches the environment, which
// other threads of the host (a SANE frontend's, say) may be reading.
//
// Threads: each call is safe in any thread; a choice takes effect for the
// platform calls that start after it returns. The library reads these
// settings when it opens the scanner and when it writes its debug dumps, so
// a host makes its choices before LD_OpenScanner and clears them after
// LD_CloseScanner.
#pragma once

#include <string>

#include "platform/platform.h"

namespace platform {

// The OS version names the platform understands, in ZELTO_OS_VERSION and in
// ChooseOsVersion: win95, win98, nt4 (or nt40), win2k and win10, in any case.
// Returns false, leaving `version` alone, for any other name.
bool ParseOsVersionName(const char* name, OsVersion* version);

// The name ZELTO_OS_VERSION holds, "win10" when it is unset or empty.
std::string EnvironmentOsVersionName();

// GetOsVersion reports `version` from now on; null goes back to the
// environment's choice.
void ChooseOsVersion(const OsVersion* version);

// The device directory by the environment's rule: ZELTO_DEVICE_DIR when set
// and not empty; else $XDG_RUNTIME_DIR/zelto; else /tmp/zelto-UID.
std::string EnvironmentDeviceDirectory();

// Device paths \\.\NAME and the named mutexes' lock files are looked for in
// `directory` from now on; null or empty goes back to the environment's rule.
void ChooseDeviceDirectory(const char* directory);

// The registry file read for HKEY_LOCAL_MACHINE (ZELTO_REGISTRY's place) and
// the temporary directory (TMPDIR's place, where the calibration dumps go);
// null or empty goes back to the environment.
void ChooseRegistryFile(const char* path);
void ChooseTemporaryDirectory(const char* directory);

// Clears every choice above.
void ClearHostChoices();

}  // namespace platform
