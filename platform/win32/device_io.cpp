// Device I/O on a handle and the still-image register requests.
#include <cstring>

#include "platform/win32/win32_headers.h"

#include <winioctl.h>
#include <usbscan.h>

namespace platform {

using win32::ToHandle;
using win32::FromHandle;

// The still-image driver's request codes and IO_BLOCK are the system's.
static_assert(kIoctlWriteRegisters == static_cast<uint32_t>(IOCTL_WRITE_REGISTERS), "IOCTL_WRITE_REGISTERS");
// The header's own request codes have to equal the driver's, because they reach DeviceIoControl
// unchanged.
static_assert(kIoctlReadRegisters == static_cast<uint32_t>(IOCTL_READ_REGISTERS), "IOCTL_READ_REGISTERS");
// IoBlock is handed to the driver as it stands, with no copy into an IO_BLOCK, so the size and
// these field offsets must agree; a mismatch stops the build.
static_assert(sizeof(IoBlock) == sizeof(IO_BLOCK), "IO_BLOCK size");
static_assert(offsetof(IoBlock, offset) == offsetof(IO_BLOCK, uOffset), "IO_BLOCK.uOffset");
static_assert(offsetof(IoBlock, length) == offsetof(IO_BLOCK, uLength), "IO_BLOCK.uLength");
static_assert(offsetof(IoBlock, data) == offsetof(IO_BLOCK, pbyData), "IO_BLOCK.pbyData");
static_assert(offsetof(IoBlock, index) == offsetof(IO_BLOCK, uIndex), "IO_BLOCK.uIndex");

// LastError() returns the system's number untranslated, so a kError constant can be compared with
// it only if the two are equal.
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);
static_assert(kErrorGenFailure == ERROR_GEN_FAILURE);
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER);
static_assert(kErrorModNotFound == ERROR_MOD_NOT_FOUND);
static_assert(kErrorProcNotFound == ERROR_PROC_NOT_FOUND);
static_assert(kErrorInvalidData == ERROR_INVALID_DATA);
static_assert(kErrorSemTimeout == ERROR_SEM_TIMEOUT);
static_assert(kErrorInvalidName == ERROR_INVALID_NAME);
static_assert(kErrorNotLocked == ERROR_NOT_LOCKED);
static_assert(kErrorMoreData == ERROR_MORE_DATA);
static_assert(kErrorNotOwner == ERROR_NOT_OWNER);
static_assert(kErrorDeviceNotConnected == ERROR_DEVICE_NOT_CONNECTED);

uint32_t LastError() { return ::GetLastError(); }

// The leading :: picks the system's function; without it this wrapper would call itself without
// end.
void SetLastError(uint32_t code) { ::SetLastError(code); }

// Failure comes back as INVALID_HANDLE_VALUE converted to a Handle, not as null, with the reason
// in LastError().
Handle OpenDevicePath(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flags) {
  return FromHandle(::CreateFileA(path, access, share, nullptr, disposition, flags, nullptr));
}

bool DeviceControl(Handle device, uint32_t code, void* input, uint32_t inputLength, void* output,
                   uint32_t outputLength, uint32_t* bytesReturned) {
  // The system requires a place for the count when no OVERLAPPED is passed, so a local takes it
  // and the caller's pointer may be null. The count is passed on after a failure too, since a
  // driver can return part of its data with ERROR_MORE_DATA.
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(ToHandle(device), code, input, inputLength, output,
                                    outputLength, &returned, nullptr);
  if (bytesReturned != nullptr) *bytesReturned = returned;
  return ok != FALSE;
}

namespace {

// A transfer handed a zeroed OVERLAPPED record completes at once on a handle
// opened for synchronous I/O. On a handle opened for overlapped I/O it may
// still be running when the call returns; the record lives on our stack, so
// the transfer is waited for before it goes out of scope.
bool FinishTransfer(HANDLE device, BOOL started, OVERLAPPED* overlapped, DWORD* count) {
  if (started != FALSE) return true;
  // Read before another system call can replace it. A code other than ERROR_IO_PENDING is a real
  // failure and stays in place for LastError().
  if (::GetLastError() != ERROR_IO_PENDING) return false;
  // TRUE blocks until the transfer ends, then `count` is filled in. The record holds no event, so
  // the wait is on the device handle itself, which calls for one transfer at a time per handle.
  return ::GetOverlappedResult(device, overlapped, count, TRUE) != FALSE;
}

}  // namespace

bool ReadDevice(Handle device, void* buffer, uint32_t length, uint32_t* bytesRead) {
  OVERLAPPED overlapped;
  // The zeroed record asks for offset 0 on each call; a device without positions ignores it, but a
  // seekable file would be read from its start every time.
  std::memset(&overlapped, 0, sizeof overlapped);
  DWORD count = 0;
  const HANDLE h = ToHandle(device);
  const bool ok = FinishTransfer(h, ::ReadFile(h, buffer, length, &count, &overlapped),
                                 &overlapped, &count);
  if (bytesRead != nullptr) *bytesRead = count;
  return ok;
}

// True means the transfer completed, not that it was full: if 60 of 100 bytes were taken, only
// `bytesWritten` tells.
bool WriteDevice(Handle device, const void* buffer, uint32_t length, uint32_t* bytesWritten) {
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  DWORD count = 0;
  const HANDLE h = ToHandle(device);
  const bool ok = FinishTransfer(h, ::WriteFile(h, buffer, length, &count, &overlapped),
                                 &overlapped, &count);
  if (bytesWritten != nullptr) *bytesWritten = count;
  return ok;
}

bool FlushDevice(Handle device) { return ::FlushFileBuffers(ToHandle(device)) != FALSE; }

bool CloseDevice(Handle device) { return ::CloseHandle(ToHandle(device)) != FALSE; }

bool StillImageRegisters(Handle device, uint32_t code, IoBlock* block, void* output,
                         uint32_t outputLength, uint32_t* bytesReturned) {
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(ToHandle(device), code, block, sizeof(IO_BLOCK), output,
                                    outputLength, &returned, nullptr);
  if (bytesReturned != nullptr) *bytesReturned = returned;
  return ok != FALSE;
}

}  // namespace platform
