// The Win32 platform layer on its own, on the system calls of Wine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/win32/win32_headers.h"

#include <winioctl.h>
#include "windows/tests/check.h"

namespace {

using namespace platform;

// The named-pipe peek request (FSCTL_PIPE_PEEK), a driver call every pipe answers.
constexpr uint32_t kPipePeek = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 3, METHOD_BUFFERED, FILE_READ_DATA);


// Reading the value back both ways shows that the layer uses the system's per-thread error. Later
// tests depend on this when they set it through one interface and read it through the other.
void Errors() {
  platform::SetLastError(1167);
  check(LastError() == 1167 && ::GetLastError() == 1167, "SetLastError / LastError are the thread's");
}

// A temp file name in Wine's temporary directory.
void TempName(char* path, const char* prefix) {
  // A unique number of 0 makes GetTempFileNameA create the file as well as name it, so the caller
  // can open it with OPEN_EXISTING. The caller's buffer must hold MAX_PATH characters.
  char dir[MAX_PATH];
  ::GetTempPathA(sizeof dir, dir);
  ::GetTempFileNameA(dir, prefix, 0, path);
}

// Tries the device calls on things any system has: a temporary file for transfers and refused
// requests, the same file opened for overlapped I/O, and a pipe for a request that succeeds.
void DeviceIo() {
  // Each call runs before its check, so the values printed are its own.
  platform::SetLastError(0);
  // The error was zeroed just before, so a non-zero value comes from this open.
  const Handle missing = OpenDevicePath("\\\\.\\NoSuchZeltoDevice", 0, 0, OPEN_EXISTING, 0);
  uint32_t error = LastError();
  check(missing == kInvalidHandle && error != 0,
        "OpenDevicePath of a missing device: invalid handle, last error %u", error);

  char path[MAX_PATH];
  TempName(path, "zio");
  Handle file = OpenDevicePath(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  // Everything below needs this handle, so a failed open ends the test here.
  if (!check(file != kInvalidHandle, "OpenDevicePath opens an existing file")) return;
  uint32_t count = 0;
  check(WriteDevice(file, "abcdef", 6, &count) && count == 6, "WriteDevice: 6 bytes");
  // The zeroed OVERLAPPED record puts every transfer at offset 0.
  check(WriteDevice(file, "XY", 2, nullptr), "WriteDevice with no count");
  // The two-byte write replaced the start of "abcdef", which gives "XYcdef"; a write at the
  // current position would have left the first six bytes as they were.
  char back[8] = {};
  check(ReadDevice(file, back, 6, &count) && count == 6 && std::memcmp(back, "XYcdef", 6) == 0,
        "ReadDevice at offset 0 reads what was written (%.6s)", back);
  check(FlushDevice(file), "FlushDevice");
  uint32_t returned = 99;
  platform::SetLastError(0);
  bool done = DeviceControl(file, 0x8003, nullptr, 0, nullptr, 0, &returned);
  error = LastError();
  // Wine fails this request on a file without setting a last error.
  check(!done, "DeviceControl with a private code on a file fails (last error %u)", error);
  uint8_t byte = 0xA0;
  // The block and the call both refer to the same single byte.
  IoBlock block{0x88, 1, &byte, 0, 0};
  platform::SetLastError(0);
  done = StillImageRegisters(file, kIoctlWriteRegisters, &block, &byte, 1, nullptr);
  error = LastError();
  // Unlike the request above, this one must also leave a non-zero error.
  check(!done && error != 0, "StillImageRegisters on a file fails (last error %u)", error);
  check(CloseDevice(file), "CloseDevice");

  // A handle opened for overlapped I/O: the transfer may still be running
  // when ReadFile returns; the call waits for it.
  HANDLE overlapped = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  // The layer's Handle carries the value of a Win32 HANDLE, so one opened directly can be passed
  // in.
  const Handle h = reinterpret_cast<Handle>(overlapped);
  // With the buffer cleared, a read that returned before its data arrived would leave zeros and
  // fail the comparison.
  std::memset(back, 0, sizeof back);
  check(WriteDevice(h, "overlap", 7, &count) && count == 7, "WriteDevice on an overlapped handle");
  check(ReadDevice(h, back, 7, &count) && count == 7 && std::memcmp(back, "overlap", 7) == 0,
        "ReadDevice on an overlapped handle completes before returning");
  ::CloseHandle(overlapped);

  // A driver call that succeeds and returns output: a pipe's peek request.
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ::CreatePipe(&readEnd, &writeEnd, nullptr, 0);
  DWORD written = 0;
  ::WriteFile(writeEnd, "pipe", 4, &written, nullptr);
  unsigned char peek[64] = {};
  returned = 0;
  done = DeviceControl(reinterpret_cast<Handle>(readEnd), kPipePeek, nullptr, 0, peek, sizeof peek,
                       &returned);
  // The reply has a header before the pipe's data, so the text is looked for at the end: with 20
  // bytes returned it lies at 16 to 19. The test for at least 4 keeps the pointer inside the
  // buffer.
  check(done && returned >= 4 && std::memcmp(peek + returned - 4, "pipe", 4) == 0,
        "DeviceControl that succeeds reports the bytes returned (%u)", returned);
  ::CloseHandle(readEnd);
  ::CloseHandle(writeEnd);
  ::DeleteFileA(path);
}

// Compares with the system's own answer instead of fixed numbers, so the test does not depend on
// one Windows version.
void Version() {
  OSVERSIONINFOA info{};
  // The call rejects the structure unless its size is filled in first.
  info.dwOSVersionInfoSize = sizeof info;
  ::GetVersionExA(&info);
  OsVersion version{};
  GetOsVersion(&version);
  check(version.platformId == info.dwPlatformId && version.major == info.dwMajorVersion &&
            version.minor == info.dwMinorVersion,
        "GetOsVersion: platform %u, %u.%u", version.platformId, version.major, version.minor);
}

// Writes values with the plain registry calls and reads them back through the layer. It needs the
// right to create keys under HKEY_LOCAL_MACHINE.
void Registry() {
  const char* kKey = "Software\\ZeltoPlatformTest";
  HKEY key = nullptr;
  ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey);
  // The delete just before removes a key left by an interrupted run, which would make this check
  // fail.
  check(OpenRegistryKey(kKey) == 0, "OpenRegistryKey of an absent key: 0");
  ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  ::RegSetValueExA(key, "Short", 0, REG_SZ, reinterpret_cast<const BYTE*>("Quality"), 8);
  ::RegSetValueExA(key, "Unterminated", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3);
  // 299 letters and a zero make 300 bytes, three times the size the query below allows.
  char longText[300];
  std::memset(longText, 'L', sizeof longText - 1);
  longText[sizeof longText - 1] = 0;
  ::RegSetValueExA(key, "Long", 0, REG_SZ, reinterpret_cast<const BYTE*>(longText), sizeof longText);
  const DWORD one = 1;
  ::RegSetValueExA(key, "Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  ::RegCloseKey(key);

  const RegistryKey opened = OpenRegistryKey(kKey);
  if (!check(opened != 0, "OpenRegistryKey of a present key")) return;
  struct Case {
    const char* value;
    // Must stay below the 128 bytes of the buffer, because the checks also look at the byte at
    // this index.
    uint32_t size;
    bool delivered;
    const char* text;   // expected content, checked over `size` bytes
  };
  const Case cases[] = {
      {"Short", 100, true, "Quality"},
      {"Short", 7, true, "Quality"},  // fills all 7 bytes, no room for the zero
      {"Unterminated", 100, true, "abc"},
      {"Long", 100, true, nullptr},   // the first 100 bytes
      {"Number", 100, false, nullptr},
      {"Absent", 100, false, nullptr},
  };
  for (const Case& c : cases) {
    char buffer[128];
    // The filler shows which bytes the query wrote and which it left alone.
    std::memset(buffer, '#', sizeof buffer);
    const bool ok = QueryRegistryString(opened, c.value, buffer, c.size);
    bool content = true;
    if (!c.delivered) {
      for (char b : buffer) content = content && b == '#';
    } else if (c.text != nullptr) {
      const size_t n = std::strlen(c.text);
      // With room to spare, a zero must follow the text: "abc" is stored without one, yet
      // buffer[3] must be 0. When the text fills the size, as "Quality" does at 7, buffer[7] must
      // still be the filler.
      content = std::memcmp(buffer, c.text, n < c.size ? n : c.size) == 0 &&
                (n < c.size ? buffer[n] == 0 : buffer[c.size] == '#');
    } else {
      // The cut text fills bytes 0 to 99 and gets no terminator; byte 100 must be untouched.
      for (uint32_t i = 0; i < c.size; ++i) content = content && buffer[i] == 'L';
      content = content && buffer[c.size] == '#';
    }
    check(ok == c.delivered && content, "QueryRegistryString(%s, size %u): %s", c.value, c.size,
          c.delivered ? "delivered within the size" : "refused, buffer untouched");
  }
  CloseRegistryKey(opened);
  ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey);
}

// Thread body for the abandoned-mutex test; the handle's value travels in the pointer argument.
DWORD WINAPI HoldAndExit(void* mutex) {
  WaitForMutex(reinterpret_cast<Handle>(mutex));
  return 0;  // exits holding it: the mutex is abandoned
}

// Shared by Synchronisation and the EnterLock thread. It lives on the stack of Synchronisation,
// which therefore waits for the thread before it returns.
struct LockProbe {
  platform::LocalLock* lock;
  volatile LONG entered;
};

DWORD WINAPI EnterLock(void* probe) {
  auto* p = static_cast<LockProbe*>(probe);
  EnterLocalLock(p->lock);
  // Set while the lock is held, so a 1 proves that the thread got in.
  InterlockedExchange(&p->entered, 1);
  LeaveLocalLock(p->lock);
  return 0;
}

// Tests the named mutex first, within one thread and then with a holder that exits, and the
// process-local lock after that. The steps depend on each other, since each expects the ownership
// the previous one left.
void Synchronisation() {
  const Handle mutex = CreateNamedMutex("ZeltoPlatformTestMutex");
  if (!check(mutex != kNullHandle, "CreateNamedMutex")) return;
  const Handle second = CreateNamedMutex("ZeltoPlatformTestMutex");
  check(second != kNullHandle && ::GetLastError() == ERROR_ALREADY_EXISTS,
        "a second CreateNamedMutex opens the same mutex");
  check(::WaitForSingleObject(reinterpret_cast<HANDLE>(mutex), 0) == WAIT_OBJECT_0,
        "not initially owned");
  ::ReleaseMutex(reinterpret_cast<HANDLE>(mutex));
  check(WaitForMutex(mutex) && ReleaseNamedMutex(mutex), "WaitForMutex, ReleaseNamedMutex");
  // Each wait so far was paired with one release, so this extra one must fail. A mutex created
  // already owned would have one hold left and let it succeed.
  const bool released = ReleaseNamedMutex(mutex);
  const uint32_t releaseError = LastError();
  check(!released && releaseError == kErrorNotOwner,
        "releasing a mutex not held fails with ERROR_NOT_OWNER (%u)", releaseError);

  // The mutex is free at this point, so the thread gets it at once. Waiting for the thread to end
  // makes sure the mutex is abandoned before the next check.
  HANDLE thread = ::CreateThread(nullptr, 0, HoldAndExit, reinterpret_cast<void*>(mutex), 0, nullptr);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  // Windows reports an abandoned mutex with a result of its own, not the usual success code, and
  // WaitForMutex has to accept both. Using the second handle also shows that it refers to the same
  // object.
  check(WaitForMutex(second), "a mutex whose holder died counts as acquired");
  check(ReleaseNamedMutex(second), "and is then ours to release");
  CloseNamedMutex(second);
  CloseNamedMutex(mutex);
  // A null handle must be tolerated; the test is simply that the program goes on.
  CloseNamedMutex(kNullHandle);

  platform::LocalLock lock;
  InitLocalLock(&lock);
  EnterLocalLock(&lock);
  EnterLocalLock(&lock);  // a critical section is recursive for its owner
  LockProbe probe{&lock, 0};
  thread = ::CreateThread(nullptr, 0, EnterLock, &probe, 0, nullptr);
  ::Sleep(100);
  // The pause gives the new thread time to reach the lock, which this thread still holds twice.
  check(probe.entered == 0, "LocalLock excludes another thread");
  LeaveLocalLock(&lock);
  // Two leaves match the two enters; after the first alone the other thread would still be shut
  // out.
  LeaveLocalLock(&lock);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  check(probe.entered == 1, "the other thread enters once it is left");
  // Comes after the wait for the thread, which uses the lock until it ends.
  DeleteLocalLock(&lock);
}

void Memory() {
  // 10000 bytes is not a multiple of the 4096-byte page, so the request ends partway through its
  // third page.
  auto* pages = static_cast<unsigned char*>(AllocatePages(10000));
  bool zero = pages != nullptr;
  // The flag is also the loop condition: a null pointer or the first non-zero byte stops the scan.
  for (int i = 0; zero && i < 10000; ++i) zero = pages[i] == 0;
  // An address that is a multiple of 4096 has its low 12 bits clear, which is what the 0xFFF mask
  // tests.
  check(zero && (reinterpret_cast<uintptr_t>(pages) & 0xFFF) == 0,
        "AllocatePages: page-aligned, zero-filled");
  // Writing the last byte shows that the whole requested length is usable.
  if (pages != nullptr) pages[9999] = 1;
  FreePages(pages);
  FreePages(nullptr);
  check(AllocatePages(std::size_t{1} << 46) == nullptr, "AllocatePages beyond the address space: null");

  const GlobalMemory block = GlobalAllocateZeroed(100);
  // The block is known by a handle; locking it yields the pointer and adds the one lock that is
  // released below.
  auto* data = static_cast<unsigned char*>(GlobalLockMemory(block));
  zero = block != 0 && data != nullptr;
  for (int i = 0; zero && i < 100; ++i) zero = data[i] == 0;
  check(zero, "GlobalAllocateZeroed + GlobalLockMemory: zero-filled");
  check(GlobalHandleOf(data) == block, "GlobalHandleOf finds the block of its pointer");
  ::SetLastError(1234);
  // False does not mean failure here: it says that no locks remain. The 1234 set beforehand proves
  // that the call itself put the error to 0.
  check(!GlobalUnlockMemory(block) && LastError() == 0,
        "GlobalUnlockMemory releasing the last lock: false, last error 0");
  // The return value is the same as for the last valid unlock, so only the error tells the two
  // apart.
  const bool unlocked = GlobalUnlockMemory(block);
  const uint32_t unlockError = LastError();
  check(!unlocked && unlockError == kErrorNotLocked,
        "unlocking an unlocked block fails with ERROR_NOT_LOCKED (%u)", unlockError);
  GlobalFreeMemory(block);
  GlobalFreeMemory(0);
}

void TimeAndModules() {
  const uint32_t start = TickCount();
  ::Sleep(60);
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x30 gives 64.
  const uint32_t elapsed = TickCount() - start;
  // The lower bound is under the 60 ms slept because the counter moves in coarse steps; the upper
  // one leaves room for a slow machine.
  check(elapsed >= 40 && elapsed < 5000, "TickCount advances with time (%u ms)", elapsed);

  char directory[MAX_PATH];
  const uint32_t length = GetSystemDirectoryPath(directory, sizeof directory);
  // The length leaves out the terminator. The missing final backslash matters below, where the
  // paths add their own.
  check(length > 0 && length == std::strlen(directory) && directory[length - 1] != '\\',
        "GetSystemDirectoryPath: %s", directory);
  char tiny[4];
  // When the buffer is too small the result counts the terminator too: a 19-character path gives
  // 20.
  check(GetSystemDirectoryPath(tiny, sizeof tiny) == length + 1,
        "GetSystemDirectoryPath with a small buffer gives the size needed");
  // The extra 32 bytes leave room for the file name after the longest directory.
  char path[MAX_PATH + 32];
  std::snprintf(path, sizeof path, "%s\\kernel32.dll", directory);
  const Module module = LoadModule(path);
  check(module != 0 && FindEntryPoint(module, "GetTickCount") != nullptr &&
            FindEntryPoint(module, "NoSuchEntryPoint") == nullptr,
        "LoadModule + FindEntryPoint");
  FreeModule(module);
  // Expects that no library of this name is installed in the system directory.
  std::snprintf(path, sizeof path, "%s\\ZeltoGma.dll", directory);
  check(LoadModule(path) == 0, "LoadModule of a missing library: 0");
}

void Files() {
  char temp[MAX_PATH];
  const uint32_t length = GetTempDirectoryPath(temp, sizeof temp);
  // The opposite of the system directory: the names below are joined to this path without a
  // separator.
  check(length > 0 && temp[length - 1] == '\\', "GetTempDirectoryPath ends in a separator: %s", temp);
  char tiny[2];
  check(GetTempDirectoryPath(tiny, sizeof tiny) == length + 1,
        "GetTempDirectoryPath with a small buffer gives the size needed");

  char path[MAX_PATH + 32];
  std::snprintf(path, sizeof path, "%szelto_output.txt", temp);
  // The longer text goes first so that leftovers would show. Appending would leave 27 bytes and
  // overwriting without truncation 21, while a replaced file holds just the 6 of "second".
  for (const char* text : {"first content, longer", "second"}) {
    const Handle file = CreateOutputFile(path);
    check(file != kInvalidHandle && WriteOutputFile(file, text, std::strlen(text)) &&
              CloseOutputFile(file),
          "CreateOutputFile + WriteOutputFile + CloseOutputFile: \"%s\"", text);
  }
  char back[64] = {};
  // Opened without sharing, so this also depends on CloseOutputFile having really closed the file.
  HANDLE read = ::CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD got = 0;
  ::ReadFile(read, back, sizeof back, &got, nullptr);
  ::CloseHandle(read);
  check(got == 6 && std::memcmp(back, "second", 6) == 0, "the file is replaced, not appended to");
  ::DeleteFileA(path);

  std::snprintf(path, sizeof path, "%szelto_directory", temp);
  ::CreateDirectoryA(path, nullptr);
  check(CreateOutputFile(path) == kInvalidHandle, "CreateOutputFile refuses a directory");
  ::RemoveDirectoryA(path);

  // A symbolic link planted at the name must not be written through. The
  // stage script plants one (a Unix link, which Wine shows as a reparse
  // point) and passes its name and its target's.
  const char* link = std::getenv("ZELTO_TEST_LINK");
  const char* target = std::getenv("ZELTO_TEST_LINK_TARGET");
  if (link != nullptr && target != nullptr) {
    // Read before the layer touches the name, because this value decides below whether a refusal
    // can be expected.
    const DWORD attributes = ::GetFileAttributesA(link);
    note("the planted link's attributes: %#lx", attributes);
    const Handle file = CreateOutputFile(link);
    if (file != kInvalidHandle) {
      // If the open went through, these 10 bytes make the result visible: a target that was
      // written to no longer reads as the 8 bytes of "original".
      WriteOutputFile(file, "redirected", 10);
      CloseOutputFile(file);
    }
    HANDLE t = ::CreateFileA(target, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::memset(back, 0, sizeof back);
    got = 0;
    ::ReadFile(t, back, sizeof back, &got, nullptr);
    ::CloseHandle(t);
    // A failed attribute query returns all bits set and so takes this branch too, which means a
    // link that was never planted is checked, not skipped.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      check(file == kInvalidHandle && got == 8 && std::memcmp(back, "original", 8) == 0,
            "CreateOutputFile refuses a symbolic link; its target keeps \"original\"");
    } else {
      // Wine 8 shows a Unix link to Windows programs as the plain file it
      // points to, so no Win32 program can tell it is a link.
      note("this system shows the link as a plain file: its refusal cannot be observed here");
    }
  } else {
    note("no planted link (ZELTO_TEST_LINK): symbolic-link refusal not checked");
  }
}

}  // namespace

int main() {
  // Without buffering, the lines printed before a crash are not lost, and the last one shows how
  // far the run came.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  Errors();
  DeviceIo();
  Version();
  Registry();
  Synchronisation();
  Memory();
  TimeAndModules();
  Files();
  // The summary's result becomes the exit status of the program.
  return check_summary();
}
