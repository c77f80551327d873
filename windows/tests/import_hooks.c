/*
 * Logs selected device, file, mutex and registry calls of one module while still passing them on
 * to the system. HookImports walks the module's import tables, saves the original addresses in the
 * g_real pointers and puts a Record function in each matching slot. From then on, a call through
 * such a slot notes its arguments or result in g_recording and returns what the real call
 * returned. Counters keep rising after their arrays are full, so a count can exceed the number of
 * stored entries. The state is global and unlocked, and serves one hooked module at a time.
 */
#include "import_hooks.h"

#include <string.h>

/* Each counter is also the index of the next entry in its arrays. Readers must cap it at the array
   size before using it as a loop bound. */
Recording g_recording;

typedef BOOL(WINAPI* DeviceIoControlFn)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                        LPOVERLAPPED);
typedef HANDLE(WINAPI* CreateFileAFn)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                      HANDLE);
typedef HANDLE(WINAPI* CreateMutexAFn)(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
typedef BOOL(WINAPI* CloseHandleFn)(HANDLE);
typedef LONG(WINAPI* RegOpenKeyExAFn)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);
typedef LONG(WINAPI* RegQueryValueExAFn)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
typedef LONG(WINAPI* RegCloseKeyFn)(HKEY);

/* Replace stores an address here before it patches the slot, so a recorder has its target by the
   time a call can reach it. A function the module does not import leaves its pointer NULL, and
   then no slot leads to that recorder. */
static DeviceIoControlFn g_realDeviceIoControl;
static CreateFileAFn g_realCreateFileA;
static CreateMutexAFn g_realCreateMutexA;
static CloseHandleFn g_realCloseHandle;
static RegOpenKeyExAFn g_realRegOpenKeyExA;
static RegQueryValueExAFn g_realRegQueryValueExA;
static RegCloseKeyFn g_realRegCloseKey;

/* The string copies below stop one byte short of their arrays and count on this zeroing for the
   final terminator. */
void ClearRecording(void) { memset(&g_recording, 0, sizeof g_recording); }

/* The still-image request's input: offset, length, data pointer, index. */
typedef struct StillImageBlock {
  unsigned offset;
  unsigned length;
  unsigned char* data;
  unsigned index;
} StillImageBlock;

/* The input is logged before the real call, which may write to the same memory. Nothing runs after
   that call, so its last error reaches the caller unchanged. */
static BOOL WINAPI RecordDeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputLength,
                                         LPVOID output, DWORD outputLength, LPDWORD returned,
                                         LPOVERLAPPED overlapped) {
  if (g_recording.deviceCalls < kMaxRecorded) {
    DeviceCall* call = &g_recording.device[g_recording.deviceCalls];
    call->device = device;
    call->code = code;
    call->inputLength = inputLength;
    call->outputLength = outputLength;
    if (input != NULL) {
      memcpy(call->input, input, inputLength < sizeof call->input ? inputLength : sizeof call->input);
      /* The block is read only when the input is long enough to hold all of it: 16 bytes with
         32-bit pointers, 24 with 64-bit ones. Otherwise ioData keeps its zero. */
      if ((code == 0x80002010 || code == 0x8000200C) && inputLength >= sizeof(StillImageBlock)) {
        const StillImageBlock* block = (const StillImageBlock*)input;
        if (block->data != NULL && block->length > 0) call->ioData = block->data[0];
      }
    }
  }
  /* Counts the call even when it was not stored: after 65 calls the count is 65 and the last entry
     is index 63. */
  ++g_recording.deviceCalls;
  return g_realDeviceIoControl(device, code, input, inputLength, output, outputLength, returned,
                               overlapped);
}

static HANDLE WINAPI RecordCreateFileA(LPCSTR path, DWORD access, DWORD share,
                                       LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                       DWORD flags, HANDLE templateFile) {
  const int n = g_recording.createFiles++;
  if (n < kMaxRecorded) {
    strncpy(g_recording.createPath[n], path != NULL ? path : "", sizeof g_recording.createPath[n] - 1);
    g_recording.createDisposition[n] = disposition;
    g_recording.createFlags[n] = flags;
  }
  return g_realCreateFileA(path, access, share, security, disposition, flags, templateFile);
}

static HANDLE WINAPI RecordCreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCSTR name) {
  ++g_recording.createMutexes;
  return g_realCreateMutexA(security, owned, name);
}

static BOOL WINAPI RecordCloseHandle(HANDLE handle) {
  const int n = g_recording.closeHandles++;
  if (n < kMaxRecorded) g_recording.closed[n] = handle;
  return g_realCloseHandle(handle);
}

static LONG WINAPI RecordRegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM sam,
                                       PHKEY key) {
  /* The real call goes first because its result is part of the record. */
  const LONG result = g_realRegOpenKeyExA(root, subKey, options, sam, key);
  const int n = g_recording.registryOpens++;
  if (n < 8) {
    strncpy(g_recording.registryKey[n], subKey != NULL ? subKey : "", 127);
    /* An open under another root is stored as -1, so its success cannot pass for one under
       HKEY_LOCAL_MACHINE. */
    g_recording.registryOpenResult[n] = root == HKEY_LOCAL_MACHINE ? result : -1;
  }
  return result;
}

static LONG WINAPI RecordRegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type,
                                          LPBYTE data, LPDWORD size) {
  /* Read before the call, which overwrites *size with the length of the value. */
  const DWORD capacity = size != NULL ? *size : 0;
  const LONG result = g_realRegQueryValueExA(key, name, reserved, type, data, size);
  const int n = g_recording.registryQueries++;
  if (n < 8) {
    strncpy(g_recording.registryValue[n], name != NULL ? name : "", 31);
    g_recording.registryQueryResult[n] = result;
    if (data != NULL && result == ERROR_SUCCESS) {
      /* The caller's buffer size sets the amount, not the value's length: a 100-byte buffer gives
         100 bytes, a 260-byte one 103. Byte 103 of the entry stays zero as terminator. */
      const DWORD copy = capacity < 103 ? capacity : 103;
      memcpy(g_recording.registryData[n], data, copy);
    }
  }
  return result;
}

static LONG WINAPI RecordRegCloseKey(HKEY key) {
  ++g_recording.registryCloses;
  return g_realRegCloseKey(key);
}

/* Matches by function name across all imported libraries and returns the number of slots changed,
   0 when the name is not found. */
static int Replace(HMODULE module, const char* function, void* replacement, void** real) {
  BYTE* base = (BYTE*)module;
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY* directory =
      &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory->VirtualAddress == 0) return 0;
  int replaced = 0;
  for (const IMAGE_IMPORT_DESCRIPTOR* d =
           (const IMAGE_IMPORT_DESCRIPTOR*)(base + directory->VirtualAddress);
       d->Name != 0; ++d) {
    /* Two parallel arrays: the first keeps the imported names, the second holds the addresses the
       loader filled in. They advance together, so a name's position gives its slot. */
    const IMAGE_THUNK_DATA* names = (const IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      /* An import by ordinal has no name to compare. */
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const IMAGE_IMPORT_BY_NAME* byName =
          (const IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
      if (strcmp((const char*)byName->Name, function) != 0) continue;
      DWORD protection = 0;
      /* The loader may have left the table read-only, so the page is made writable for the store
         and then put back. */
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
      /* Only the first match supplies the real address; later slots of the same name share it. */
      if (*real == NULL) *real = (void*)slots->u1.Function;
      slots->u1.Function = (ULONG_PTR)replacement;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      ++replaced;
    }
  }
  return replaced;
}

int HookImports(HMODULE module) {
  /* Clearing the pointers makes Replace take the addresses from this module instead of keeping
     those of an earlier one. A module must be hooked once per load, since a second pass would find
     the recorders in its slots and save them as the real functions. */
  g_realDeviceIoControl = NULL;
  g_realCreateFileA = NULL;
  g_realCreateMutexA = NULL;
  g_realCloseHandle = NULL;
  g_realRegOpenKeyExA = NULL;
  g_realRegQueryValueExA = NULL;
  g_realRegCloseKey = NULL;
  int n = 0;
  n += Replace(module, "DeviceIoControl", (void*)RecordDeviceIoControl, (void**)&g_realDeviceIoControl);
  n += Replace(module, "CreateFileA", (void*)RecordCreateFileA, (void**)&g_realCreateFileA);
  n += Replace(module, "CreateMutexA", (void*)RecordCreateMutexA, (void**)&g_realCreateMutexA);
  n += Replace(module, "CloseHandle", (void*)RecordCloseHandle, (void**)&g_realCloseHandle);
  n += Replace(module, "RegOpenKeyExA", (void*)RecordRegOpenKeyExA, (void**)&g_realRegOpenKeyExA);
  n += Replace(module, "RegQueryValueExA", (void*)RecordRegQueryValueExA,
               (void**)&g_realRegQueryValueExA);
  n += Replace(module, "RegCloseKey", (void*)RecordRegCloseKey, (void**)&g_realRegCloseKey);
  /* Comes last, so the record starts empty once all the hooks are in place. */
  ClearRecording();
  return n;
}
