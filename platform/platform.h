// The services the library asks of the operating system.
//
// This header is the whole contract between the library and the OS. It uses
// only fixed-width integer types so that both implementations fit behind it:
// platform/win32 maps each service onto the real Win32 call, platform/posix is
// a stand-in that lets every part of the library run on Linux unchanged (its
// device handles speak the device channel protocol to a simulated scanner).
//
// Unless a service says otherwise, a failing call leaves the thread's last
// error code (LastError) set to a Win32 error code describing the failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// ---------------------------------------------------------------------------
// Handles and error codes

// Device, file and mutex handles are pointer-sized. The invalid handle has
// all bits set, as INVALID_HANDLE_VALUE does.
using Handle = std::uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};
inline constexpr Handle kNullHandle = 0;

// Win32 error codes the POSIX side reports.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorSemTimeout = 121;  // a device reply that never came
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorNotLocked = 158;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNotOwner = 288;
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;

// The calling thread's last error code (GetLastError / SetLastError).
uint32_t LastError();
void SetLastError(uint32_t code);

// ---------------------------------------------------------------------------
// Device I/O

// Opens a device path such as "\\.\Zeltop.vxd" (CreateFileA with an
// existing-file style open). `access`, `share`, `disposition` and `flags` are
// the CreateFileA arguments and are passed through on Windows. Returns
// kInvalidHandle on failure. On POSIX the name after "\\.\" must be a plain
// file name (kErrorInvalidName otherwise); a device nobody serves is
// kErrorFileNotFound.
Handle OpenDevicePath(const char* path, uint32_t access, uint32_t share,
                      uint32_t disposition, uint32_t flags);

// DeviceIoControl without overlapped I/O. `input` may be written by the
// driver (the private bulk read hands its data buffer in as the input
// buffer). `bytesReturned` may be null. Returns true on success.
//
// Device calls fail, never crash or hang, on a bad handle
// (kErrorInvalidHandle), a lost or garbled connection
// (kErrorDeviceNotConnected) and a driver that does not answer within
// 30 seconds (kErrorSemTimeout; the connection is then dropped). A failure
// the driver reports carries the driver's own error code, which may be 0.
bool DeviceControl(Handle device, uint32_t code, void* input, uint32_t inputLength,
                   void* output, uint32_t outputLength, uint32_t* bytesReturned);

// ReadFile / WriteFile with a zeroed OVERLAPPED record (offset 0, no event).
// The counts may be null. Return true on success.
bool ReadDevice(Handle device, void* buffer, uint32_t length, uint32_t* bytesRead);
bool WriteDevice(Handle device, const void* buffer, uint32_t length, uint32_t* bytesWritten);

// FlushFileBuffers.
bool FlushDevice(Handle device);

// CloseHandle on a device or file handle.
bool CloseDevice(Handle device);

// ---------------------------------------------------------------------------
// The still-image USB driver's register interface

inline constexpr uint32_t kIoctlWriteRegisters = 0x80002010;
inline constexpr uint32_t kIoctlReadRegisters = 0x8000200C;

// The driver's 24-byte IO_BLOCK: port number, byte count, data pointer, index.
struct IoBlock {
  uint32_t offset;
  uint32_t length;
  uint8_t* data;
  uint32_t index;
  uint32_t reserved;
};
static_assert(sizeof(void*) != 8 || sizeof(IoBlock) == 24, "IO_BLOCK is 24 bytes on 64-bit");

// DeviceIoControl(code, &block, sizeof block, output, outputLength). `code` is
// kIoctlWriteRegisters or kIoctlReadRegisters; for a read the bytes arrive in
// `output` (the library passes block.data again, with block.length bytes).
bool StillImageRegisters(Handle device, uint32_t code, IoBlock* block, void* output,
                         uint32_t outputLength, uint32_t* bytesReturned);

// ---------------------------------------------------------------------------
// Operating-system version (GetVersionExA's platform id and version numbers)

inline constexpr uint32_t kPlatformWin32Windows = 1;  // Windows 95 family
inline constexpr uint32_t kPlatformWin32Nt = 2;       // Windows NT family

struct OsVersion {
  uint32_t platformId;
  uint32_t major;
  uint32_t minor;
};

// Fills `version`. The library does not check the query's own result, so on
// failure the record is left zeroed.
void GetOsVersion(OsVersion* version);

// ---------------------------------------------------------------------------
// Registry, read only, under HKEY_LOCAL_MACHINE

using RegistryKey = std::uintptr_t;  // 0 is no key

// Opens `subKey` for querying values. Returns 0 when the key is absent.
RegistryKey OpenRegistryKey(const char* subKey);

// Reads the string value `name` into `buffer`, at most `size` bytes including
// a terminating zero when it fits (RegQueryValueExA). Returns false and leaves
// the buffer untouched when the value is absent or not a string.
bool QueryRegistryString(RegistryKey key, const char* name, char* buffer, uint32_t size);

void CloseRegistryKey(RegistryKey key);

// ---------------------------------------------------------------------------
// Synchronisation

// A system-wide named mutex, created or, when another process has created it
// already, opened. Not initially owned. Returns kNullHandle on failure.
Handle CreateNamedMutex(const char* name);
// Waits without a time limit. A mutex whose holder died counts as acquired.
// The owning thread may wait again; it releases as often as it waited.
bool WaitForMutex(Handle mutex);
// Fails with kErrorNotOwner unless the calling thread holds the mutex.
bool ReleaseNamedMutex(Handle mutex);
// Closing a mutex the calling thread holds releases it first (every take);
// closing one that another thread of this process holds waits until that
// thread has released it. Closing a handle while another thread waits on
// it, or twice, is the caller's error, as on Windows.
void CloseNamedMutex(Handle mutex);

// A process-local lock (a critical section). Storage is owned by the caller,
// large enough for a CRITICAL_SECTION or a pthread mutex.
struct LocalLock {
  alignas(16) unsigned char storage[64];
};
void InitLocalLock(LocalLock* lock);
void EnterLocalLock(LocalLock* lock);
void LeaveLocalLock(LocalLock* lock);
void DeleteLocalLock(LocalLock* lock);

// ---------------------------------------------------------------------------
// Memory

// Page-granular, committed, zero-filled memory (VirtualAlloc / VirtualFree).
// Returns null when the memory cannot be had.
void* AllocatePages(std::size_t bytes);
void FreePages(void* block);

// Movable global memory (GlobalAlloc with GMEM_MOVEABLE | GMEM_ZEROINIT and
// friends). A GlobalMemory of 0 is no block.
using GlobalMemory = std::uintptr_t;
GlobalMemory GlobalAllocateZeroed(std::size_t bytes);
void* GlobalLockMemory(GlobalMemory memory);
// As GlobalUnlock: true while the block stays locked; false with last error 0
// when this unlock released the last lock, kErrorNotLocked when it was not
// locked, kErrorInvalidHandle for an unknown handle.
bool GlobalUnlockMemory(GlobalMemory memory);
GlobalMemory GlobalHandleOf(const void* pointer);
void GlobalFreeMemory(GlobalMemory memory);

// ---------------------------------------------------------------------------
// Time

// Milliseconds since an arbitrary start; wraps around after 2^32 ms.
uint32_t TickCount();

// ---------------------------------------------------------------------------
// Loadable modules

using Module = std::uintptr_t;  // 0 is no module

// Writes the system directory (no trailing separator) into `buffer` and
// returns its length, or returns 0 on failure. When `size` is too small it
// returns the size needed (including the terminator) and writes nothing,
// as GetSystemDirectoryA does.
uint32_t GetSystemDirectoryPath(char* buffer, uint32_t size);

// Loads a module by its full path (LoadLibraryA). Returns 0 on failure. On
// POSIX, backslashes are separators and a trailing ".dll" loads the ".so" of
// the same name; a path that is not absolute is refused.
Module LoadModule(const char* fullPath);
// GetProcAddress. Returns null when the module has no such entry.
void* FindEntryPoint(Module module, const char* name);
void FreeModule(Module module);

// ---------------------------------------------------------------------------
// Temporary directory and simple files

// Writes the temporary directory, with a trailing separator, into `buffer` and
// returns its length (GetTempPathA); returns 0 on failure and, when `size` is
// too small, the size needed without writing.
uint32_t GetTempDirectoryPath(char* buffer, uint32_t size);

// Creates (or replaces) a file for writing. Never follows a symbolic link at
// the final path component. Returns kInvalidHandle on failure.
Handle CreateOutputFile(const char* path);
bool WriteOutputFile(Handle file, const void* data, uint32_t length);
bool CloseOutputFile(Handle file);

}  // namespace platform
