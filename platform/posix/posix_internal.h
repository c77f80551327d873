// Helpers shared by the POSIX platform files. Not part of the contract.
#pragma once

#include <cstdint>
#include <string>

namespace platform::posix {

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

}  // namespace platform::posix
