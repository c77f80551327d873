// The named system-wide mutex and the process-local lock.
#include <new>

#include "platform/win32/win32_headers.h"

namespace platform {

using win32::ToHandle;
using win32::FromHandle;

Handle CreateNamedMutex(const char* name) {
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name);
  if (mutex == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Another process created it with a security descriptor that grants us
    // only the rights to wait and release.
    mutex = ::OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
  }
  return FromHandle(mutex);
}

bool WaitForMutex(Handle mutex) {
  const DWORD result = ::WaitForSingleObject(ToHandle(mutex), INFINITE);
  // An abandoned mutex is owned by the waiter that sees WAIT_ABANDONED.
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

bool ReleaseNamedMutex(Handle mutex) { return ::ReleaseMutex(ToHandle(mutex)) != FALSE; }

void CloseNamedMutex(Handle mutex) {
  if (mutex != kNullHandle) ::CloseHandle(ToHandle(mutex));
}

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(LocalLock::storage),
              "a CRITICAL_SECTION fits in LocalLock");
static_assert(alignof(CRITICAL_SECTION) <= alignof(LocalLock),
              "LocalLock is aligned for a CRITICAL_SECTION");

namespace {
CRITICAL_SECTION* Section(LocalLock* lock) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(lock->storage));
}
}  // namespace

void InitLocalLock(LocalLock* lock) {
  ::InitializeCriticalSection(new (lock->storage) CRITICAL_SECTION);
}

void EnterLocalLock(LocalLock* lock) { ::EnterCriticalSection(Section(lock)); }

void LeaveLocalLock(LocalLock* lock) { ::LeaveCriticalSection(Section(lock)); }

void DeleteLocalLock(LocalLock* lock) { ::DeleteCriticalSection(Section(lock)); }

}  // namespace platform
