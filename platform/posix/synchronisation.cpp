// The system-wide named mutex (an flock on NAME.lock in the device directory)
// and the process-local lock (a recursive pthread mutex).
//
// flock belongs to the open file, so the kernel releases it when its holder
// dies, as Windows hands an abandoned mutex to the next waiter. Like a Win32
// mutex, each handle is owned by one thread at a time and that thread may
// take it again; the handle's own pthread mutex keeps threads of this process
// apart, the flock keeps processes (and other handles) apart.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "platform/platform.h"
#include "platform/posix/device_directory.h"
#include "platform/posix/posix_internal.h"

namespace platform {
namespace {

struct NamedMutex {
  int fd;
  pthread_mutex_t threads;  // recursive; held by the owning thread
  pthread_t owner;
  uint32_t depth;           // times the owner has taken it
};

std::mutex g_mutexTableLock;
std::unordered_set<NamedMutex*>& LiveMutexes() {
  static auto* live = new std::unordered_set<NamedMutex*>();
  return *live;
}

NamedMutex* FindMutex(Handle handle) {
  auto* mutex = reinterpret_cast<NamedMutex*>(handle);
  std::lock_guard<std::mutex> guard(g_mutexTableLock);
  if (LiveMutexes().count(mutex) == 0) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return mutex;
}

void InitRecursive(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

}  // namespace

Handle CreateNamedMutex(const char* name) {
  if (!posix::IsPlainName(name)) {
    SetLastError(kErrorInvalidName);
    return kNullHandle;
  }
  std::string directory = posix::DeviceDirectory();
  if (!posix::PrepareDeviceDirectory(directory, true)) {
    SetLastError(posix::Win32ErrorFromErrno(errno));
    return kNullHandle;
  }
  std::string path = directory + "/" + name + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetLastError(posix::Win32ErrorFromErrno(errno));
    return kNullHandle;
  }
  auto* mutex = new (std::nothrow) NamedMutex{fd, {}, {}, 0};
  if (mutex == nullptr) {
    close(fd);
    SetLastError(kErrorNotEnoughMemory);
    return kNullHandle;
  }
  InitRecursive(&mutex->threads);
  std::lock_guard<std::mutex> guard(g_mutexTableLock);
  LiveMutexes().insert(mutex);
  return reinterpret_cast<Handle>(mutex);
}

bool WaitForMutex(Handle handle) {
  NamedMutex* mutex = FindMutex(handle);
  if (mutex == nullptr) return false;
  pthread_mutex_lock(&mutex->threads);
  if (mutex->depth == 0) {
    int locked;
    do {
      locked = flock(mutex->fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      uint32_t error = posix::Win32ErrorFromErrno(errno);
      pthread_mutex_unlock(&mutex->threads);
      SetLastError(error);
      return false;
    }
    mutex->owner = pthread_self();
  }
  ++mutex->depth;
  return true;
}

bool ReleaseNamedMutex(Handle handle) {
  NamedMutex* mutex = FindMutex(handle);
  if (mutex == nullptr) return false;
  // Only the owning thread can be inside `threads` with a non-zero depth.
  if (pthread_mutex_trylock(&mutex->threads) != 0) {
    SetLastError(kErrorNotOwner);
    return false;
  }
  bool owned = mutex->depth > 0 && pthread_equal(mutex->owner, pthread_self());
  if (!owned) {
    pthread_mutex_unlock(&mutex->threads);
    SetLastError(kErrorNotOwner);
    return false;
  }
  if (--mutex->depth == 0) flock(mutex->fd, LOCK_UN);
  pthread_mutex_unlock(&mutex->threads);  // the trylock above
  pthread_mutex_unlock(&mutex->threads);  // the matching wait
  return true;
}

void CloseNamedMutex(Handle handle) {
  NamedMutex* mutex = FindMutex(handle);
  if (mutex == nullptr) return;
  // Take `threads` exactly once with nothing held, so that it is destroyed
  // unlocked: the caller's own takes are released first, another thread's
  // are waited for (its release still finds the handle).
  if (pthread_mutex_trylock(&mutex->threads) == 0) {
    if (mutex->depth > 0) {  // the caller holds it: only the owner passes a recursive trylock
      const uint32_t takes = mutex->depth;
      mutex->depth = 0;
      flock(mutex->fd, LOCK_UN);
      for (uint32_t i = 0; i < takes; ++i) pthread_mutex_unlock(&mutex->threads);
    }
  } else {
    pthread_mutex_lock(&mutex->threads);
  }
  {
    std::lock_guard<std::mutex> guard(g_mutexTableLock);
    if (LiveMutexes().erase(mutex) == 0) {
      pthread_mutex_unlock(&mutex->threads);
      SetLastError(kErrorInvalidHandle);
      return;
    }
  }
  pthread_mutex_unlock(&mutex->threads);
  // The lock file stays: another process may be waiting on it.
  close(mutex->fd);
  pthread_mutex_destroy(&mutex->threads);
  delete mutex;
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(LocalLock::storage), "a pthread mutex fits a LocalLock");
static_assert(alignof(pthread_mutex_t) <= alignof(LocalLock), "a LocalLock is aligned for a pthread mutex");

namespace {
pthread_mutex_t* AsMutex(LocalLock* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }
}  // namespace

void InitLocalLock(LocalLock* lock) {
  InitRecursive(new (lock->storage) pthread_mutex_t);
}
void EnterLocalLock(LocalLock* lock) { pthread_mutex_lock(AsMutex(lock)); }
void LeaveLocalLock(LocalLock* lock) { pthread_mutex_unlock(AsMutex(lock)); }
void DeleteLocalLock(LocalLock* lock) { pthread_mutex_destroy(AsMutex(lock)); }

}  // namespace platform
