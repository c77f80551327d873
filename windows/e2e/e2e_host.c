/* The end-to-end Windows host: drives ZeltoLD.dll over the bridge driver's
 * devices, which reach the simulated scanner daemon through the relay.
 *
 *   zelto_e2e_host basic sti|ioctl   open, ability, lamp, NVRAM, close over the
 *                                    still-image or the private-code device
 *   zelto_e2e_host bridge            the bridge's own answers: the scanner's
 *                                    errors as Win32 codes, malformed requests
 *   zelto_e2e_host gone sti|ioctl    the daemon is gone: the calls fail as a
 *                                    lost device does
 *   zelto_e2e_host scan sti|ioctl LINES FILE
 *                                    the scan of scan_job.h, its first LINES
 *                                    lines written to FILE
 *
 * Prints one line per check and "N passed, N failed" last. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "bridge_shim.h"
#include "check.h"
#include "scan_job.h"
#include "zeltold.h"

static const char kStiDevice[] = "\\\\.\\ZeltoBridgeSTI";
static const char kIoctlDevice[] = "\\\\.\\ZeltoBridgeIoctl";

typedef int32_t(ZELTO_CALL* NoArgsFn)(void);
typedef int32_t(ZELTO_CALL* StatusFn)(uint32_t*);
typedef int32_t(ZELTO_CALL* AbilityFn)(ScannerAbility*);
typedef int32_t(ZELTO_CALL* SetHandleFn)(void*, uint16_t);
typedef int32_t(ZELTO_CALL* NvramWriteFn)(const uint8_t*, uint32_t, uint32_t*);
typedef int32_t(ZELTO_CALL* NvramReadFn)(uint8_t*, uint32_t, uint32_t*);

static struct Api {
  NoArgsFn open, close, lampOn, lampOff, clearHandle, diagnostic;
  StatusFn status, lampStatus;
  AbilityFn ability;
  SetHandleFn setHandle;
  NvramWriteFn writeNvram;
  NvramReadFn readNvram;
  ScanApi scan;
} api;

static HMODULE g_dll;

static FARPROC Export(const char* name) {
  FARPROC f = GetProcAddress(g_dll, name);
  if (f == NULL) check(0, "export %s found", name);
  return f;
}

static int LoadDll(void) {
  g_dll = LoadLibraryA("ZeltoLD.dll");
  if (!check(g_dll != NULL, "ZeltoLD.dll loads (error %lu)", g_dll ? 0ul : GetLastError()))
    return 0;
  api.open = (NoArgsFn)(void*)Export("LD_OpenScanner");
  api.close = (NoArgsFn)(void*)Export("LD_CloseScanner");
  api.lampOn = (NoArgsFn)(void*)Export("LD_LampOn");
  api.lampOff = (NoArgsFn)(void*)Export("LD_LampOff");
  api.clearHandle = (NoArgsFn)(void*)Export("LD_ClearIOHandle");
  api.diagnostic = (NoArgsFn)(void*)Export("LD_DiagnosticTest");
  api.status = (StatusFn)(void*)Export("LD_GetScannerStatus");
  api.lampStatus = (StatusFn)(void*)Export("LD_GetLampStatus");
  api.ability = (AbilityFn)(void*)Export("LD_GetScannerAbility");
  api.setHandle = (SetHandleFn)(void*)Export("LD_SetIOHandle");
  api.writeNvram = (NvramWriteFn)(void*)Export("WriteNVRAM");
  api.readNvram = (NvramReadFn)(void*)Export("ReadNVRAM");
  api.scan.deviceInit = (NoArgsFn)(void*)Export("LD_DeviceInit");
  api.scan.setScanParameter =
      (int32_t(ZELTO_CALL*)(ScanParameterBlock*))(void*)Export("LD_SetScanParameter");
  api.scan.readScan = (int32_t(ZELTO_CALL*)(void*, uint32_t))(void*)Export("LD_ReadScan");
  api.scan.stopScan = (NoArgsFn)(void*)Export("LD_StopScan");
  api.scan.status = api.status;
  api.scan.lampOn = api.lampOn;
  if (!api.scan.deviceInit || !api.scan.setScanParameter || !api.scan.readScan ||
      !api.scan.stopScan)
    return 0;
  if (!api.open || !api.close || !api.lampOn || !api.lampOff || !api.clearHandle ||
      !api.diagnostic || !api.status || !api.lampStatus || !api.ability || !api.setHandle ||
      !api.writeNvram || !api.readNvram)
    return 0;
  return check(InstallBridgeShim(g_dll) > 0, "shim installed in ZeltoLD.dll's imports");
}

static uint32_t Status(void) {
  uint32_t code = 0xFFFFFFFFu;
  api.status(&code);
  return code;
}

static HANDLE OpenBridge(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  check(h != INVALID_HANDLE_VALUE, "CreateFileA %s (error %lu)", path,
        h == INVALID_HANDLE_VALUE ? GetLastError() : 0ul);
  return h;
}

/* The method's name, its device and the handle type LD_SetIOHandle takes. */
static int ParseMethod(const char* name, const char** device, uint16_t* type) {
  if (strcmp(name, "sti") == 0) {
    *device = kStiDevice;
    *type = 1;
    return 1;
  }
  if (strcmp(name, "ioctl") == 0) {
    *device = kIoctlDevice;
    *type = 2;
    return 1;
  }
  return 0;
}

static void Basic(const char* method) {
  const char* path;
  uint16_t type;
  HANDLE h;
  ScannerAbility ability;
  uint32_t lamp = 7, count;
  uint8_t written[6] = {0x5A, 0x01, 0xFE, 0x80, 0x7F, 0xC3};
  uint8_t read[6];
  ShimCounts before;
  int32_t ok;
  uint32_t code;
  if (!ParseMethod(method, &path, &type)) {
    check(0, "method %s known", method);
    return;
  }
  if (!LoadDll()) return;
  h = OpenBridge(path);
  if (h == INVALID_HANDLE_VALUE) return;
  ShimBridgeHandle(h);

  check(api.setHandle(h, type) == 1, "LD_SetIOHandle(type %u)", type);
  before = g_shimCounts;
  ok = api.open();
  code = Status();
  check(ok == 1 && code == 0, "LD_OpenScanner over the %s device (code %u)", method, code);
  if (type == 1)
    check(g_shimCounts.inlinedWrites - before.inlinedWrites >= 12,
          "the open's port writes reached the driver with their data (%d)",
          g_shimCounts.inlinedWrites - before.inlinedWrites);
  else
    check(g_shimCounts.passed - before.passed >= 1 && g_shimCounts.inlinedWrites == 0,
          "the open's private codes went to the driver unchanged (%d)",
          g_shimCounts.passed - before.passed);

  memset(&ability, 0, sizeof ability);
  ok = api.ability(&ability);
  code = Status();
  check(ok == 1 && code == 0, "LD_GetScannerAbility (code %u)", code);
  check(ability.opticalResolutionX == 600 && ability.productText[0] != '\0',
        "ability: \"%s\" \"%s\", %u per inch", ability.productText, ability.modelText,
        ability.opticalResolutionX);

  /* The lamp bit of register 3 is set and read back through the device. */
  ok = api.lampOn() == 1 && api.lampStatus(&lamp) == 1;
  check(ok && lamp == 1, "lamp on reads lit (%u)", lamp);
  ok = api.lampOff() == 1 && api.lampStatus(&lamp) == 1;
  check(ok && lamp == 0, "lamp off reads dark (%u)", lamp);

  /* EEPROM words through registers 56 to 59, with their status polls, over
   * an odd start and an odd end. */
  count = sizeof written;
  check(api.writeNvram(written, 3, &count) == 1 && Status() == 0, "WriteNVRAM 6 bytes at 3");
  memset(read, 0, sizeof read);
  count = sizeof read;
  ok = api.readNvram(read, 3, &count);
  check(ok == 1 && count == sizeof read && memcmp(read, written, sizeof read) == 0,
        "ReadNVRAM gives back %02x %02x %02x %02x %02x %02x", read[0], read[1], read[2], read[3],
        read[4], read[5]);

  ok = api.close();
  code = Status();
  check(ok == 1 && code == 0, "LD_CloseScanner (code %u)", code);
  check(api.clearHandle() == 1, "LD_ClearIOHandle");
  check(CloseHandle(h) != 0, "CloseHandle of the bridge device");

  /* A closed library with no handle does not reach the device. */
  before = g_shimCounts;
  check(api.open() == 0 && Status() == 1, "LD_OpenScanner without a handle fails with code 1");
  check(memcmp(&before, &g_shimCounts, sizeof before) == 0, "and sends nothing");
}

/* One raw request on the bridge; returns the call's result and leaves the
 * error in *error (0 on success). */
static BOOL Raw(HANDLE h, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                DWORD* returned, DWORD* error) {
  BOOL ok;
  *returned = 0xFFFFu;
  SetLastError(0);
  ok = DeviceIoControl(h, code, in, inLength, out, outLength, returned, NULL);
  *error = ok ? 0 : GetLastError();
  return ok;
}

static void Bridge(void) {
  HANDLE sti = OpenBridge(kStiDevice);
  HANDLE ioctl = OpenBridge(kIoctlDevice);
  HANDLE second;
  DWORD word[2], out[2], returned, error;
  unsigned char block[24 + 1];
  unsigned char wrapped[8 + 8];
  unsigned char reply[64];
  BOOL ok;
  if (sti == INVALID_HANDLE_VALUE || ioctl == INVALID_HANDLE_VALUE) return;

  /* Register 7 written and read back with the private codes. */
  word[0] = 7;
  word[1] = 0xA5;
  ok = Raw(ioctl, 0x8002, word, 8, out, 4, &returned, &error);
  check(ok, "private register write (%lu)", error);
  out[0] = 0;
  ok = Raw(ioctl, 0x8001, word, 4, out, 4, &returned, &error);
  check(ok && returned == 4 && (out[0] & 0xFF) == 0xA5,
        "private register read gives 0x%lx, %lu bytes", out[0], returned);

  /* The scanner's refusals arrive as its Win32 codes. */
  ok = Raw(ioctl, 0x8006, word, 4, out, 4, &returned, &error);
  check(!ok && error == ERROR_INVALID_FUNCTION, "an unknown private code fails with error %lu (1)",
        error);
  /* On the still-image device a port read before the wake-up is refused. */
  memset(block, 0, sizeof block);
  block[0] = 0x84;
  block[4] = 1;
  ok = Raw(sti, 0x8000200C, block, 24, out, 1, &returned, &error);
  check(!ok && error != 0, "a port read before the wake-up fails (error %lu)", error);

  /* Requests the bridge itself refuses. */
  ok = Raw(sti, 0x80002010, block, 16, out, 1, &returned, &error);
  check(!ok && error == ERROR_INVALID_PARAMETER,
        "a still-image request shorter than its IO_BLOCK fails with %lu (87)", error);
  block[4] = 1; /* length 1, but no data byte after the block */
  ok = Raw(sti, 0x80002010, block, 24, out, 1, &returned, &error);
  check(!ok && error == ERROR_INVALID_PARAMETER,
        "a register write without its data bytes fails with %lu (87)", error);
  memset(wrapped, 0, sizeof wrapped);
  wrapped[0] = 0x01; /* 0x8001, capacity 4, input 4 bytes */
  wrapped[1] = 0x80;
  wrapped[4] = 4;
  ok = Raw(ioctl, ZELTO_BRIDGE_IOCTL_WITH_BACK, wrapped, 12, reply, 8, &returned, &error);
  check(!ok && error == ERROR_INSUFFICIENT_BUFFER,
        "a wrapped request with too small an output fails with %lu (122)", error);
  /* The wrapped form on a plain code: no back, the output after it. */
  wrapped[8] = 7;
  ok = Raw(ioctl, ZELTO_BRIDGE_IOCTL_WITH_BACK, wrapped, 12, reply, 12, &returned, &error);
  check(ok && returned == 8 && reply[0] == 0 && reply[4] == 0xA5,
        "a wrapped register read: back 0, value 0x%02x, %lu bytes", reply[4], returned);

  /* A second handle is a second host session: the daemon grants the
   * scanner to one connection at a time and refuses it as in use. */
  second = OpenBridge(kIoctlDevice);
  if (second != INVALID_HANDLE_VALUE) {
    ok = Raw(second, 0x8001, word, 4, out, 4, &returned, &error);
    check(!ok && error == ERROR_BUSY, "a second handle is refused while the first is open (%lu, 170)",
          error);
    CloseHandle(second);
  }
  out[0] = 0;
  ok = Raw(ioctl, 0x8001, word, 4, out, 4, &returned, &error);
  check(ok && (out[0] & 0xFF) == 0xA5, "the first handle still works after the second closed");
  CloseHandle(sti);
  CloseHandle(ioctl);
}

static void Gone(const char* method) {
  const char* path;
  uint16_t type;
  HANDLE h;
  DWORD word = 7, out = 0, returned, error;
  int32_t ok;
  uint32_t code;
  if (!ParseMethod(method, &path, &type)) {
    check(0, "method %s known", method);
    return;
  }
  if (!LoadDll()) return;
  h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    /* The relay may drop the pipe before the open completes. */
    check(GetLastError() == ERROR_DEVICE_NOT_CONNECTED, "CreateFileA fails with %lu (1167)",
          GetLastError());
    return;
  }
  ShimBridgeHandle(h);
  check(api.setHandle(h, type) == 1, "LD_SetIOHandle(type %u)", type);
  ok = api.open();
  code = Status();
  check(ok == 0 && code == 1, "LD_OpenScanner reports the lost device as code 1 (%u)", code);
  /* The stop sequence of the close finds the handle dropped by the failure:
   * the fold reports it. */
  ok = api.close();
  code = Status();
  check(ok == 0 && code == 1, "LD_CloseScanner closes, reporting the lost device (%d, code %u)", ok,
        code);
  ok = Raw(h, 0x8001, &word, 4, &out, 4, &returned, &error);
  check(!ok && error == ERROR_DEVICE_NOT_CONNECTED, "a request on the handle fails with %lu (1167)",
        error);
  api.clearHandle();
  CloseHandle(h);
}

static void Scan(const char* method, const char* linesText, const char* file) {
  const char* path;
  uint16_t type;
  HANDLE h;
  FILE* out;
  char why[160] = "";
  long lines = strtol(linesText, NULL, 10);
  int32_t ok;
  uint32_t code;
  if (!ParseMethod(method, &path, &type) || lines < 1 || lines > kJobLines) {
    check(0, "scan arguments %s %s", method, linesText);
    return;
  }
  if (!LoadDll()) return;
  h = OpenBridge(path);
  if (h == INVALID_HANDLE_VALUE) return;
  ShimBridgeHandle(h);
  ok = api.setHandle(h, type) == 1 && api.open() == 1;
  code = Status();
  if (!check(ok && code == 0, "open over the %s device (code %u)", method, code)) return;
  out = fopen(file, "wb");
  if (!check(out != NULL, "output file %s", file)) return;
  ok = RunJob(&api.scan, (uint32_t)lines, out, why, sizeof why);
  ok = fclose(out) == 0 && ok;
  check(ok, "%ld lines of %d bytes scanned %s%s", lines, kJobLineBytes, why[0] ? ": " : "", why);
  if (type == 2)
    check(g_shimCounts.wrappedReads > 0, "the image came by private bulk reads (%d)",
          g_shimCounts.wrappedReads);
  ok = api.close();
  code = Status();
  check(ok == 1 && code == 0, "LD_CloseScanner (code %u)", code);
  api.clearHandle();
  CloseHandle(h);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 3 && strcmp(argv[1], "basic") == 0)
    Basic(argv[2]);
  else if (argc == 2 && strcmp(argv[1], "bridge") == 0)
    Bridge();
  else if (argc == 3 && strcmp(argv[1], "gone") == 0)
    Gone(argv[2]);
  else if (argc == 5 && strcmp(argv[1], "scan") == 0)
    Scan(argv[2], argv[3], argv[4]);
  else {
    fprintf(stderr,
            "usage: zelto_e2e_host basic|gone sti|ioctl | bridge | scan sti|ioctl LINES FILE\n");
    return 2;
  }
  return check_summary();
}
