// Helpers shared by the POSIX platform files. Not part of the contract.
#pragma once

#include <cstdint>
#include <string>

namespace platform::posix {

// The registry file: the host's choice, else $ZELTO_REGISTRY, else
// `fallback`. The temporary directory: the host's choice, else $TMPDIR, else
// /tmp (platform/host_choices.h).
std::string RegistryFile(const char* fallback);
std::string TemporaryDirectory();

// Win32 error code for an errno value from a file or socket call.
uint32_t Win32ErrorFromErrno(int error);

// True for a name that can stand for one file in the device directory:
// letters, digits, '.', '_', '-' and '+', not starting with '.', no "..",
// at most kMaxPlainNameLength characters. Outside input never picks a path.
inline constexpr std::size_t kMaxPlainNameLength = 64;
bool IsPlainName(const char* name);

// Counts an allocation for the test seams; false when this one is to fail.
bool CountAllocation();
void NoteAllocationHeld();
void NoteAllocationReleased();

// In-process devices (platform/in_process_device.h). When `device` is one,
// serves the call (its payload is `first` followed by `second`) and returns
// true with the call's outcome in `*succeeded`; returns false for any other
// handle.
struct InProcessCall {
  uint8_t op;
  uint32_t code;
  uint32_t capacity;
  const void* first;
  uint32_t firstLength;
  const void* second;
  uint32_t secondLength;
  void* back;
  uint32_t backCapacity;
  void* output;
  uint32_t outputCapacity;
};
bool ServeInProcess(std::uintptr_t device, const InProcessCall& call, uint32_t* outputBytes,
                    bool* succeeded);
bool RemoveIfInProcess(std::uintptr_t device);

}  // namespace platform::posix
