/*
 * Diverts a loaded module's DeviceIoControl calls through a filter that repacks two kinds of
 * request and forwards the rest as they are. InstallBridgeShim looks up the real function, then
 * points the module's import slots at ShimDeviceIoControl, so the filter has its target before a
 * call can arrive. Requests are repacked only for handles given to ShimBridgeHandle beforehand;
 * until then they pass through uncounted.
 */
#include "bridge_shim.h"

#include <stdlib.h>
#include <string.h>

ShimCounts g_shimCounts;

typedef BOOL(WINAPI* DeviceIoControlFn)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                        LPOVERLAPPED);
static DeviceIoControlFn g_real;
static HANDLE g_bridge[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};

enum { kWriteRegisters = 0x80002010, kBulkReadIoctl = 0x8004, kIoBlockBytes = 24 };

/* The 64-bit IO_BLOCK as the caller lays it out. */
typedef struct IoBlock {
  DWORD offset;
  DWORD length;
  unsigned char* data;
  DWORD index;
  DWORD padding;
} IoBlock;

/* INVALID_HANDLE_VALUE marks a free slot. The first handle stays for good; each later one takes
   the second slot. */
void ShimBridgeHandle(HANDLE handle) {
  if (g_bridge[0] == INVALID_HANDLE_VALUE) g_bridge[0] = handle;
  else g_bridge[1] = handle;
}

static int IsBridge(HANDLE handle) {
  /* Without the first test an invalid handle would match a slot still empty. */
  return handle != INVALID_HANDLE_VALUE && (handle == g_bridge[0] || handle == g_bridge[1]);
}

static BOOL WINAPI ShimDeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputLength,
                                       LPVOID output, DWORD outputLength, LPDWORD returned,
                                       LPOVERLAPPED overlapped) {
  if (!IsBridge(device))
    return g_real(device, code, input, inputLength, output, outputLength, returned, overlapped);

  /* Only a bare 24-byte block is expanded. Any other input length is forwarded as it stands and
     counted as passed. */
  if (code == kWriteRegisters && inputLength == kIoBlockBytes && input != NULL) {
    const IoBlock* block = (const IoBlock*)input;
    unsigned char* flat = malloc(kIoBlockBytes + (size_t)block->length);
    BOOL ok;
    if (flat == NULL) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    memcpy(flat, block, kIoBlockBytes);
    if (block->length > 0) memcpy(flat + kIoBlockBytes, block->data, block->length);
    ++g_shimCounts.inlinedWrites;
    ok = g_real(device, code, flat, kIoBlockBytes + block->length, output, outputLength, returned,
                overlapped);
    free(flat);
    return ok;
  }

  if (code == kBulkReadIoctl) {
    /* Input: code, capacity, the input bytes. Output: back length, back,
     * output bytes. */
    unsigned char* wrapped = malloc(8 + (size_t)inputLength);
    /* Room for the largest valid answer: a 4-byte back length, up to inputLength bytes of back,
       then up to outputLength bytes of output. */
    unsigned char* reply = malloc(4 + (size_t)inputLength + outputLength);
    DWORD got = 0, backLength;
    BOOL ok = FALSE;
    if (wrapped == NULL || reply == NULL) {
      free(wrapped);
      free(reply);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    memcpy(wrapped, &code, 4);
    memcpy(wrapped + 4, &outputLength, 4);
    if (inputLength > 0) memcpy(wrapped + 8, input, inputLength);
    ++g_shimCounts.wrappedReads;
    if (g_real(device, ZELTO_BRIDGE_IOCTL_WITH_BACK, wrapped, 8 + inputLength, reply,
               4 + inputLength + outputLength, &got, overlapped)) {
      memcpy(&backLength, reply, 4);
      /* got is tested first so that got - 4 cannot wrap. A back length beyond the reply does wrap:
         got 10 with back 8 gives 4294967294, which exceeds an outputLength of 64 and is refused. */
      if (got < 4 || backLength > inputLength || got - 4 - backLength > outputLength) {
        SetLastError(ERROR_INVALID_DATA);
      } else {
        if (backLength > 0) memcpy(input, reply + 4, backLength);
        if (got - 4 - backLength > 0) memcpy(output, reply + 4 + backLength, got - 4 - backLength);
        /* The caller sees the output bytes alone: got 76 with back 8 reports 64. */
        if (returned != NULL) *returned = got - 4 - backLength;
        ok = TRUE;
      }
    }
    free(wrapped);
    free(reply);
    return ok;
  }

  ++g_shimCounts.passed;
  return g_real(device, code, input, inputLength, output, outputLength, returned, overlapped);
}

int InstallBridgeShim(HMODULE module) {
  const unsigned char* base = (const unsigned char*)module;
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  const IMAGE_IMPORT_DESCRIPTOR* desc;
  int patched = 0;
  if (dir->VirtualAddress == 0) return 0;
  /* Taken from kernel32 and not from the import slot, which after an earlier install holds the
     shim itself and would make it call itself. */
  if (g_real == NULL)
    g_real = (DeviceIoControlFn)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                                       "DeviceIoControl");
  for (desc = (const IMAGE_IMPORT_DESCRIPTOR*)(base + dir->VirtualAddress); desc->Name != 0; ++desc) {
    /* The loader overwrites FirstThunk with addresses, so names are read from OriginalFirstThunk
       where there is one. Both arrays run in step, entry for entry. */
    const IMAGE_THUNK_DATA* names =
        (const IMAGE_THUNK_DATA*)(base + (desc->OriginalFirstThunk ? desc->OriginalFirstThunk
                                                                   : desc->FirstThunk));
    IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + desc->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      const IMAGE_IMPORT_BY_NAME* byName;
      DWORD old;
      /* An import by ordinal carries no name to compare. */
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      byName = (const IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
      if (strcmp((const char*)byName->Name, "DeviceIoControl") != 0) continue;
      /* Import slots may sit in read-only pages. A slot that cannot be made writable keeps its old
         target and is not counted. */
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old))
        continue;
      slots->u1.Function = (ULONG_PTR)(void*)ShimDeviceIoControl;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      ++patched;
    }
  }
  return patched;
}
