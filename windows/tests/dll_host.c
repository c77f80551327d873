/* Loads ZeltoLD.dll at run time and checks its exports under Wine.
 *
 *   zelto_dll_host exports              load, unload, exports by name and ordinal
 *   zelto_dll_host closed               every export on a freshly loaded, closed library
 *   zelto_dll_host ability              the ability record of a never-opened scanner
 *   zelto_dll_host os NAME [IMAGEMODE]  the access method taken for the reported OS
 *
 * NAME is the version Wine reports (win95, win98, nt40, win2k, win10).
 * IMAGEMODE tells what the registry holds under the library's key: absent-key,
 * absent-value, or the text of the ImageMode value.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "import_hooks.h"
#include "zeltold.h"

/* main replaces this with ZELTO_DLL when that is set. The file name must remain ZeltoLD.dll,
   because Unload and RunExports ask for the module by that name. */
static const char* g_dllPath = "ZeltoLD.dll";
/* NULL while nothing is loaded; FreshLoad relies on this to decide whether an unload comes first. */
static HMODULE g_dll;

typedef struct Export {
  const char* name;
  int ordinal;
} Export;

/* The ordinals are part of the DLL's interface and have gaps at 20 and 23 to 25. RunExports checks
   that these gaps stay empty, so a new entry in one of them needs a change there as well. */
static const Export kExports[] = {
    {"LD_OpenScanner", 1},          {"LD_CloseScanner", 2},
    {"LD_GetScannerAbility", 3},    {"LD_ResetScanner", 4},
    {"LD_DeviceInit", 5},           {"LD_SetScanParameter", 6},
    {"LD_ReadScan", 7},             {"LD_StopScan", 8},
    {"LD_GetScannerStatus", 9},     {"LD_GetLampStatus", 10},
    {"LD_LampOn", 11},              {"LD_LampOff", 12},
    {"LD_DiagnosticTest", 13},      {"LD_LCDPanelCtrl", 14},
    {"LD_GetLCDUpDnBtnStatus", 15}, {"LD_GetNumBtnStatus", 16},
    {"LD_LEDControl", 17},          {"LD_EEPROMControl", 18},
    {"LD_HWUpDnControl", 19},       {"GetControlPanelVariable", 21},
    {"SetControlPanelVariable", 22}, {"GetButtonCount", 26},
    {"GetButtonState", 27},         {"ResetButton", 28},
    {"GetMonitorVariable", 29},     {"LD_SetIOHandle", 30},
    {"WriteNVRAM", 31},             {"ReadNVRAM", 32},
    {"LD_ClearIOHandle", 33},
};
enum { kExportCount = sizeof kExports / sizeof kExports[0] };

/* The export `fn` of the loaded DLL, typed as the header declares it. */
#define GET(fn) ((__typeof__(&fn))(void*)GetProcAddress(g_dll, #fn))

static int Load(void) {
  g_dll = LoadLibraryA(g_dllPath);
  return g_dll != NULL;
}

/* FreeLibrary also succeeds when it merely lowers the reference count, so the module lookup is
   what proves that the DLL has left the process. g_dll is cleared even on failure, and a later
   FreshLoad then goes straight to loading. */
static int Unload(void) {
  const BOOL freed = FreeLibrary(g_dll);
  g_dll = NULL;
  return freed && GetModuleHandleA("ZeltoLD.dll") == NULL;
}

/* Gives the caller a library with its initial static data. Without the unload, LoadLibraryA would
   only add a reference to the module already in memory and the last case's status code would carry
   over. */
static int FreshLoad(void) {
  if (g_dll != NULL && !Unload()) return 0;
  return Load();
}

/* Reads the library's last status code. 0xDEADBEEF stands for a missing export or a failed call,
   so a comparison with 0 or 1 fails instead of passing by accident. Callers read the code
   repeatedly and expect reading to leave it unchanged. */
static uint32_t Status(void) {
  uint32_t code = 0xDEADBEEF;
  __typeof__(&LD_GetScannerStatus) status = GET(LD_GetScannerStatus);
  if (status == NULL || status(&code) != 1) return 0xDEADBEEF;
  return code;
}

/* ------------------------------------------------------------------------ */

static int RunExports(void) {
  check(Load(), "LoadLibraryA loads %s", g_dllPath);
  if (g_dll == NULL) return check_summary();

  int present = 0;
  for (int i = 0; i < kExportCount; ++i) {
    FARPROC byName = GetProcAddress(g_dll, kExports[i].name);
    /* MAKEINTRESOURCEA puts the number in the low word of the name pointer, which makes
       GetProcAddress look up by ordinal instead of by text. */
    FARPROC byOrdinal = GetProcAddress(g_dll, MAKEINTRESOURCEA(kExports[i].ordinal));
    /* Only an export missing by both routes is skipped with a note. One found by a single route
       goes on to the check below and fails it. */
    if (byName == NULL && byOrdinal == NULL) {
      note("%s (ordinal %d) is not exported by this build", kExports[i].name, kExports[i].ordinal);
      continue;
    }
    ++present;
    check(byName != NULL && byName == byOrdinal, "%s: by name and by ordinal %d the same address",
          kExports[i].name, kExports[i].ordinal);
  }
  /* Missing exports are mere notes, so this check is what fails a DLL that exports none of the
     table's names. */
  check(present > 0, "%d of %d exports present", present, kExportCount);

  /* The gaps in kExports, and 34 as the first number past its end. */
  static const int kUnused[] = {20, 23, 24, 25, 34};
  for (size_t i = 0; i < sizeof kUnused / sizeof kUnused[0]; ++i) {
    check(GetProcAddress(g_dll, MAKEINTRESOURCEA(kUnused[i])) == NULL, "ordinal %d is not exported",
          kUnused[i]);
  }
  /* A C++ function exported by accident would appear under its mangled name, so both spellings are
     tried: _ZN5zelto4FoldEi is zelto::Fold(int). */
  static const char* const kInternal[] = {"DllMain", "OpenDevice", "Fold", "_ZN5zelto4FoldEi",
                                          "InitLocalLock", "_ZN8platform13InitLocalLockEPNS_9LocalLockE"};
  for (size_t i = 0; i < sizeof kInternal / sizeof kInternal[0]; ++i) {
    check(GetProcAddress(g_dll, kInternal[i]) == NULL, "internal name %s is not exported",
          kInternal[i]);
  }

  /* State is per load: a failure's code disappears with the unload. */
  check(Status() == 0, "fresh load: LD_GetScannerStatus reports 0");
  __typeof__(&LD_CloseScanner) closeScanner = GET(LD_CloseScanner);
  if (closeScanner != NULL) {
    /* The refused close leaves code 1 behind, a visible mark in the library's static data that the
       next checks use to tell a kept state from a fresh one. */
    check(closeScanner() == 0 && Status() == 1, "LD_CloseScanner with nothing open: 0, code 1");
    /* The second load raises the reference count to 2 and the FreeLibrary below brings it back to
       1, so the module and its code 1 must survive. Only the Unload after this block takes the
       count to 0. */
    HMODULE again = LoadLibraryA(g_dllPath);
    check(again == g_dll, "a second LoadLibraryA gives the same module");
    FreeLibrary(again);
    check(GetModuleHandleA("ZeltoLD.dll") == g_dll && Status() == 1,
          "still loaded after one of two FreeLibrary calls, state kept");
  }
  check(Unload(), "FreeLibrary unloads the DLL");
  check(Load() && Status() == 0, "reloaded: the state starts afresh (code 0)");

  /* Each load creates the panel lock and each unload deletes it; the panel
   * exports take it. Repeated cycles show a lock that is used before it is
   * created or after it is deleted. */
  int cycles = 0;
  for (int i = 0; i < 25; ++i) {
    /* The first round unloads the copy left by the reload check above; each later round unloads
       its predecessor's. */
    if (!FreshLoad()) break;
    __typeof__(&SetControlPanelVariable) setPanel = GET(SetControlPanelVariable);
    __typeof__(&GetControlPanelVariable) getPanel = GET(GetControlPanelVariable);
    if (setPanel != NULL && getPanel != NULL) {
      uint32_t value = 77;
      /* Starting at 77 tells three outcomes apart on a closed scanner: 77 would mean the output
         was never written, 5 that the set value was kept, and 0 is the expected answer. A break
         leaves cycles below 25, which the check after the loop reports. */
      if (setPanel(1, 5) != 1 || getPanel(1, &value) != 1 || value != 0) break;
    }
    ++cycles;
  }
  check(cycles == 25, "25 load/unload cycles with the panel lock taken in each (%d done)", cycles);
  /* The last round's copy is still loaded at this point. */
  check(Unload(), "final FreeLibrary");
  return check_summary();
}

/* ------------------------------------------------------------------------ */
/* Every export on a freshly loaded library: the scanner is closed and no
 * handle is lent, so guarded exports refuse with code 1 and the exports that
 * open by themselves fail to. Each case runs on its own load, so the code it
 * leaves is its own. */

typedef struct ClosedCase {
  /* RunClosed looks this name up before it calls run, so the run functions can call through GET
     without testing for NULL. The name must therefore match the export that run uses. */
  const char* name;
  int32_t (*run)(void);
  int32_t result; /* kAnyResult: the result carries no meaning */
  /* The status expected right after the call; RunClosed also requires it to be 0 right before. */
  uint32_t code;
} ClosedCase;

/* Lies outside the results 0 and 1 that the table expects, so it cannot be mistaken for a real
   expectation. */
enum { kAnyResult = INT32_MIN };

static int32_t RunOpen(void) { return GET(LD_OpenScanner)(); }
static int32_t RunClose(void) { return GET(LD_CloseScanner)(); }
static int32_t RunReset(void) { return GET(LD_ResetScanner)(NULL); }
static int32_t RunDeviceInit(void) { return GET(LD_DeviceInit)(); }
static int32_t RunSetScanParameter(void) {
  /* Static storage starts at zero, so the fields not set below, the tables among them, are zero
     rather than stack contents. */
  static ScanParameterBlock block;
  block.PixelWidth = 300;
  block.PixelHeight = 300;
  block.ScanMode = ZELTO_MODE_COLOR;
  block.ScanResol = 300;
  return GET(LD_SetScanParameter)(&block);
}
static int32_t RunReadScan(void) {
  static uint8_t lines[16384];
  return GET(LD_ReadScan)(lines, 1);
}
static int32_t RunStopScan(void) { return GET(LD_StopScan)(); }
static int32_t RunLampStatus(void) {
  uint32_t status = 0x77;
  return GET(LD_GetLampStatus)(&status);
}
static int32_t RunLampOn(void) { return GET(LD_LampOn)(); }
static int32_t RunLampOff(void) { return GET(LD_LampOff)(); }
static int32_t RunPanelCtrl(void) {
  /* A recognisable start value shows whether the refused call wrote to the caller's variable. The
     functions below use the same method with 0x77, 0x1234, 9, 99 and 7. */
  uint8_t number = 42;
  const int32_t result = GET(LD_LCDPanelCtrl)(&number, 2);
  check(number == 42, "LD_LCDPanelCtrl closed: the number is left alone");
  return result;
}
static int32_t RunUpDnStatus(void) {
  /* This export clears its output before refusing, while LD_GetNumBtnStatus below leaves it
     untouched. The nonzero start value is what makes the difference visible. */
  uint32_t status = 0x77;
  const int32_t result = GET(LD_GetLCDUpDnBtnStatus)(&status);
  check(status == 0, "LD_GetLCDUpDnBtnStatus closed: the status is set to 0");
  return result;
}
static int32_t RunNumBtnStatus(void) {
  uint32_t status = 0x77;
  const int32_t result = GET(LD_GetNumBtnStatus)(&status);
  check(status == 0x77, "LD_GetNumBtnStatus closed: the status is left alone");
  return result;
}
static int32_t RunLed(void) { return GET(LD_LEDControl)(1, 1); }
static int32_t RunEeprom(void) {
  uint16_t word = 0x1234;
  const int32_t result = GET(LD_EEPROMControl)(46, &word, 2);
  check(word == 0x1234, "LD_EEPROMControl closed: the word is left alone");
  return result;
}
static int32_t RunHwUpDn(void) { return GET(LD_HWUpDnControl)(1); }
static int32_t RunGetPanel(void) {
  uint32_t value = 0x77;
  const int32_t result = GET(GetControlPanelVariable)(1, &value);
  check(value == 0, "GetControlPanelVariable(1) closed: the value read back is 0");
  return result;
}
static int32_t RunSetPanel(void) { return GET(SetControlPanelVariable)(1, 5); }
static int32_t RunButtonCount(void) {
  /* Starts at 0 so that the 3 must come from the library, which answers even with the scanner
     closed. */
  uint32_t count = 0;
  const int32_t result = GET(GetButtonCount)(&count);
  check(count == 3, "GetButtonCount stores 3 (got %u)", (unsigned)count);
  return result;
}
static int32_t RunButtonState(void) {
  uint8_t states[3] = {9, 9, 9};
  const int32_t result = GET(GetButtonState)(0, states);
  check(states[0] == 9 && states[1] == 9 && states[2] == 9,
        "GetButtonState closed: the three bytes are left alone");
  return result;
}
static int32_t RunResetButton(void) { return GET(ResetButton)(0); }
static int32_t RunMonitor(void) {
  uint32_t total = 99;
  uint32_t last = 99;
  const int32_t result = GET(GetMonitorVariable)(&total, &last);
  check(total == 0 && last == 0, "GetMonitorVariable on a fresh load: both counters 0");
  return result;
}
static int32_t RunSetInvalidHandle(void) {
  /* The library is expected to return 1 here although no usable handle is passed; the table pairs
     that with code 0. */
  return GET(LD_SetIOHandle)(INVALID_HANDLE_VALUE, 1);
}
static int32_t RunClearHandle(void) { return GET(LD_ClearIOHandle)(); }
static int32_t RunWriteNvram(void) {
  const uint8_t data[4] = {1, 2, 3, 4};
  uint32_t count = 4;
  return GET(WriteNVRAM)(data, 0, &count);
}
static int32_t RunReadNvram(void) {
  uint8_t data[4] = {7, 7, 7, 7};
  uint32_t count = 4;
  const int32_t result = GET(ReadNVRAM)(data, 0, &count);
  check(data[0] == 7 && data[3] == 7, "ReadNVRAM closed: no byte delivered");
  return result;
}
static int32_t RunNvramBadCount(void) {
  /* Larger than the count of 61 asked for, so the call stays within the array even if the library
     accepted the count. */
  uint8_t data[64] = {0};
  uint32_t count = 61;
  return GET(ReadNVRAM)(data, 0, &count);
}

static const ClosedCase kClosed[] = {
    {"LD_OpenScanner", RunOpen, 0, 1},          /* no handle lent: the open fails */
    {"LD_CloseScanner", RunClose, 0, 1},
    {"LD_ResetScanner", RunReset, 0, 1},
    {"LD_DeviceInit", RunDeviceInit, 0, 1},
    {"LD_SetScanParameter", RunSetScanParameter, 0, 1},
    {"LD_ReadScan", RunReadScan, 0, 1},
    {"LD_StopScan", RunStopScan, 1, 1},         /* returns 1, code 1 stays */
    {"LD_GetLampStatus", RunLampStatus, 0, 1},  /* auto-open fails */
    {"LD_LampOn", RunLampOn, 0, 1},
    {"LD_LampOff", RunLampOff, 0, 1},
    {"LD_LCDPanelCtrl", RunPanelCtrl, 0, 1},
    {"LD_GetLCDUpDnBtnStatus", RunUpDnStatus, 0, 1},
    {"LD_GetNumBtnStatus", RunNumBtnStatus, 0, 1},
    {"LD_LEDControl", RunLed, 0, 1},
    {"LD_EEPROMControl", RunEeprom, 0, 1},
    {"LD_HWUpDnControl", RunHwUpDn, 0, 1},
    {"GetControlPanelVariable", RunGetPanel, 1, 1}, /* variable 1: result 1, code 1 */
    {"SetControlPanelVariable", RunSetPanel, 1, 1},
    {"GetButtonCount", RunButtonCount, 1, 0},   /* plain: no check, no code */
    {"GetButtonState", RunButtonState, 0, 1},
    {"ResetButton", RunResetButton, 1, 0},
    {"GetMonitorVariable", RunMonitor, kAnyResult, 0},
    {"LD_SetIOHandle", RunSetInvalidHandle, 1, 0}, /* the invalid value: accepted, nothing stored */
    {"LD_ClearIOHandle", RunClearHandle, 1, 0},
    {"WriteNVRAM", RunWriteNvram, 0, 1},
    {"ReadNVRAM", RunReadNvram, 0, 1},
    {"ReadNVRAM", RunNvramBadCount, 0, 0},      /* count 61 refused before the open check */
};

/* Runs the table with one load per entry, so no case depends on its neighbours or on the table's
   order. Inside some run functions there are further checks on output values, so one entry can
   print more than one line. */
static int RunClosed(void) {
  for (size_t i = 0; i < sizeof kClosed / sizeof kClosed[0]; ++i) {
    const ClosedCase* c = &kClosed[i];
    if (!FreshLoad()) {
      check(0, "load for %s", c->name);
      continue;
    }
    if (GetProcAddress(g_dll, c->name) == NULL) {
      note("%s is not exported by this build", c->name);
      continue;
    }
    /* A 0 here shows that the code read after the call was set by that call and not left over from
       loading. */
    const uint32_t before = Status();
    const int32_t result = c->run();
    const uint32_t code = Status();
    check(before == 0 && (c->result == kAnyResult || result == c->result) && code == c->code,
          "%s on a closed scanner: result %d code %u (want %d, %u)", c->name, (int)result,
          (unsigned)code, (int)c->result, (unsigned)c->code);
  }
  /* A lent handle does not open the scanner by itself. */
  if (FreshLoad() && GET(LD_SetIOHandle) != NULL && GET(LD_GetLCDUpDnBtnStatus) != NULL) {
    /* The NUL device gives a real, open handle with no scanner behind it, so the refusal below
       cannot be blamed on an invalid handle. */
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    uint32_t status = 5;
    /* The && order matters: the handle is lent first, then the guarded export is called, and only
       then is the code it left read. */
    check(GET(LD_SetIOHandle)(nul, 2) == 1 && GET(LD_GetLCDUpDnBtnStatus)(&status) == 0 &&
              Status() == 1,
          "a lent handle alone leaves the scanner closed: guarded export gives 0, code 1");
    /* The library gives up the handle before it is closed, so it never holds a handle that Windows
       may already have reused. */
    GET(LD_ClearIOHandle)();
    CloseHandle(nul);
  }
  if (g_dll != NULL) Unload();
  return check_summary();
}

/* ------------------------------------------------------------------------ */

static int RunAbility(void) {
  if (!check(FreshLoad(), "load") ) return check_summary();
  __typeof__(&LD_GetScannerAbility) ability = GET(LD_GetScannerAbility);
  if (ability == NULL) {
    note("LD_GetScannerAbility is not exported by this build");
    Unload();
    return check_summary();
  }
  ScannerAbility record;
  /* The pattern marks bytes the library does not write. Zero would not do, since it would look
     like a terminator or a cleared field. */
  memset(&record, 0xA5, sizeof record);
  const int32_t result = ability(&record);
  /* Never opened: the register read fails on the still-image method the
   * library starts with, reads as 0xFF (model kind 1), and the fold reports
   * code 1. The record is filled all the same. */
  check(result == 0 && Status() == 1, "never opened: result 0, code 1 from the fold");
  check(record.field0 == 3, "field0 3");
  check(strcmp(record.productText, "Gryphon Scanner") == 0, "productText");
  check(strcmp(record.modelText, "Otter") == 0, "modelText follows the failed read: Otter");
  check(strcmp(record.versionText, "USB Scanner V1.00") == 0, "versionText");
  check(strcmp(record.dateText, "1998/12/26") == 0, "dateText");
  /* Each first index is the byte just after the terminator: "Gryphon Scanner" has 15 characters,
     so its zero is at 15 and byte 16 must still hold 0xA5. In the same way "Otter" gives 6, the
     version text 18 and the date 11. A library that padded its fields with zeros would fail here. */
  check((uint8_t)record.productText[16] == 0xA5 && (uint8_t)record.modelText[6] == 0xA5 &&
            (uint8_t)record.versionText[18] == 0xA5 && (uint8_t)record.dateText[11] == 0xA5 &&
            (uint8_t)record.dateText[127] == 0xA5,
        "text fields: bytes behind the terminating zero left alone");
  check(record.field514 == 7 && record.field515 == 0xA5, "field514 7, byte 515 left alone");
  check(record.opticalResolutionX == 600 && record.opticalResolutionY == 600, "optical 600 x 600");
  check(record.maxWidth == 2550 && record.field532 == 10 && record.maxHeight == 3510 &&
            record.field540 == 20 && record.field544 == 0,
        "scan area 2550 x 3510 and the fixed fields 10, 20, 0");

  static const uint16_t kResolutions[] = {25, 50, 75, 100, 150, 175, 300, 600, 1200, 0};
  MEMORY_BASIC_INFORMATION region;
  const uint16_t* list = record.resolutionList;
  /* For memory belonging to a loaded module, VirtualQuery reports the module's base as
     AllocationBase, and an HMODULE is that same base address. The test comes before the memcmp so
     that a stray pointer is reported instead of being read. */
  int listInImage = list != NULL && VirtualQuery(list, &region, sizeof region) != 0 &&
                    region.AllocationBase == (void*)g_dll;
  check(listInImage, "the resolution list lies in the DLL's image");
  if (listInImage) {
    /* The closing 0 is part of the comparison: ten entries of two bytes, 20 bytes in all. */
    check(memcmp(list, kResolutions, sizeof kResolutions) == 0,
          "resolution list 25 50 75 100 150 175 300 600 1200, then 0");
    ScannerAbility second;
    memset(&second, 0, sizeof second);
    ability(&second);
    /* Callers may keep the pointer between calls, but it points into the DLL and is dead after
       Unload. */
    check(second.resolutionList == list, "the same static list on every call");
  }
  Unload();
  return check_summary();
}

/* ------------------------------------------------------------------------ */

typedef struct OsExpectation {
  const char* name;
  DWORD platform;
  DWORD major;
  DWORD minor;
  int vxd;        /* opens the VxD (OS class 1) */
  int handles;    /* takes the caller's handle (OS classes 2 and 3) */
} OsExpectation;

/* The version numbers are what GetVersionExA returns, not the product names: win10 appears as 6.2,
   the answer given to programs whose manifest names no later Windows. nt40 has neither flag set,
   so there the open must be refused with or without a handle. */
static const OsExpectation kOses[] = {
    {"win95", VER_PLATFORM_WIN32_WINDOWS, 4, 0, 1, 0},
    {"win98", VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0, 1},
    {"nt40", VER_PLATFORM_WIN32_NT, 4, 0, 0, 0},
    {"win2k", VER_PLATFORM_WIN32_NT, 5, 0, 0, 1},
    {"win10", VER_PLATFORM_WIN32_NT, 6, 2, 0, 1},
};

static const char kImageKey[] = "System\\CurrentControlSet\\Services\\Class\\Image";

/* Compares the recorded registry calls of one open with what the caller says the registry holds.
   Without an imageMode there is nothing to compare and no check is made. */
static void CheckRegistryRead(const char* imageMode) {
  if (imageMode == NULL) return;
  int opened = -1;
  for (int i = 0; i < g_recording.registryOpens && i < 8; ++i) {
    /* Registry key names ignore case, so the comparison does too. If the key was opened more than
       once, the last attempt counts. */
    if (_stricmp(g_recording.registryKey[i], kImageKey) == 0) opened = i;
  }
  if (!check(opened >= 0, "the open looks up HKLM\\%s", kImageKey)) return;
  const LONG openResult = g_recording.registryOpenResult[opened];
  /* The lookup itself must still have happened, which the check above ensures; here it must have
     failed and led to no query. */
  if (strcmp(imageMode, "absent-key") == 0) {
    check(openResult != ERROR_SUCCESS && g_recording.registryQueries == 0,
          "key absent: not opened, no value queried");
    return;
  }
  check(openResult == ERROR_SUCCESS, "key present: opened");
  int delivered = -1;
  int asked = 0;
  for (int i = 0; i < g_recording.registryQueries && i < 8; ++i) {
    if (strcmp(g_recording.registryValue[i], "ImageMode") != 0) continue;
    asked = 1;
    /* A query that succeeds but brings no text is not counted as delivered. It still sets asked,
       so "queried" and "read" are judged separately. */
    if (g_recording.registryQueryResult[i] == ERROR_SUCCESS && g_recording.registryData[i][0] != 0)
      delivered = i;
  }
  check(asked, "the value ImageMode is queried");
  if (strcmp(imageMode, "absent-value") == 0) {
    check(delivered < 0, "value absent: nothing read");
  } else {
    /* delivered is an index and may be -1, so its test has to come first. At most 100 characters
       are compared. */
    check(delivered >= 0 && strncmp(g_recording.registryData[delivered], imageMode, 100) == 0,
          "ImageMode reads \"%s\"", imageMode);
  }
  check(g_recording.registryCloses >= 1, "the key is closed again");
}

/* Tests the open in two stages: first with no handle lent, then with a real file lent under each
   of three types. The import recording shows which access method the library chose, since neither
   stage has a scanner that could answer. */
static int RunOs(const char* name, const char* imageMode) {
  const OsExpectation* os = NULL;
  for (size_t i = 0; i < sizeof kOses / sizeof kOses[0]; ++i) {
    if (strcmp(kOses[i].name, name) == 0) os = &kOses[i];
  }
  if (os == NULL) {
    check(0, "known OS name %s", name);
    return check_summary();
  }
  OSVERSIONINFOA info;
  memset(&info, 0, sizeof info);
  /* GetVersionExA needs the structure's size filled in beforehand and fails without it; the zeroed
     fields would then fail the check below. */
  info.dwOSVersionInfoSize = sizeof info;
  GetVersionExA(&info);
  /* Confirms that Wine is set up for the named version, because the expectations below mean
     nothing under another one. */
  check(info.dwPlatformId == os->platform && info.dwMajorVersion == os->major &&
            info.dwMinorVersion == os->minor,
        "%s: Wine reports platform %lu, version %lu.%lu", name, info.dwPlatformId,
        info.dwMajorVersion, info.dwMinorVersion);

  /* No handle lent. */
  if (!check(FreshLoad(), "load") || GET(LD_OpenScanner) == NULL) {
    note("LD_OpenScanner is not exported by this build");
    return check_summary();
  }
  /* Must follow the load and precede the open, otherwise the open's system calls would be missing
     from g_recording. */
  check(HookImports(g_dll) > 0, "the DLL's system calls are recorded");
  check(GET(LD_OpenScanner)() == 0 && Status() == 1, "%s, no handle lent: open fails, code 1",
        name);
  if (os->vxd) {
    /* Wine refuses the open of a VxD (creation disposition 0). */
    check(g_recording.createFiles == 1 && strcmp(g_recording.createPath[0], "\\\\.\\Zeltop.vxd") == 0 &&
              g_recording.createDisposition[0] == 0 && g_recording.createFlags[0] == 0x04000000,
          "%s: the VxD \\\\.\\Zeltop.vxd is opened (disposition 0, delete-on-close)", name);
    check(g_recording.createMutexes == 0, "%s: no mutex after the failed VxD open", name);
  } else {
    check(g_recording.createFiles == 0, "%s: no device path opened", name);
  }
  check(g_recording.deviceCalls == 0 && g_recording.registryOpens == 0,
        "%s: no device call, no registry read", name);
  /* A close that returns 0 with code 1 is the sign of a closed scanner; a close on an open one
     returns 1 with code 0, as the handle rounds below show. */
  check(GET(LD_CloseScanner)() == 0 && Status() == 1, "%s: the scanner stayed closed", name);

  /* A handle of a real file lent, of each type: 1 speaks the still-image
   * register requests, others the private codes. Neither works on a file,
   * so the first transfer fails and invalidates the handle. */
  static const uint16_t kTypes[] = {1, 0, 2};
  char path[MAX_PATH];
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  /* With 0 as the unique number, GetTempFileNameA picks a name and creates the file, which is why
     the rounds below can use OPEN_EXISTING. */
  GetTempFileNameA(dir, "zlt", 0, path);
  for (size_t t = 0; t < sizeof kTypes / sizeof kTypes[0]; ++t) {
    const uint16_t type = kTypes[t];
    /* The share mode 0 makes the handle exclusive, so each round has to close its file before the
       next one can open it. */
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (!check(file != INVALID_HANDLE_VALUE, "temp file opened") || !FreshLoad()) break;
    /* The reload brings in a new image, so the recording has to be set up again for this round. */
    HookImports(g_dll);
    /* The handle is accepted even on systems that will not use it; the difference shows only in
       the open that follows. */
    check(GET(LD_SetIOHandle)(file, type) == 1, "LD_SetIOHandle(file, %u) accepted", type);
    const int32_t opened = GET(LD_OpenScanner)();
    const uint32_t code = Status();
    /* Taken for win98, win2k and win10. On win95 and nt40 the lent handle must be ignored. */
    if (os->handles) {
      check(opened == 0 && code == 1,
            "%s, type %u: the open's transport failure shows through the fold (0, code 1)", name,
            type);
      const DeviceCall* first = &g_recording.device[0];
      check(g_recording.deviceCalls == 1 && first->device == file,
            "%s, type %u: one driver call on the lent handle, then the handle is dropped (%d calls)",
            name, type, g_recording.deviceCalls);
      if (type == 1) {
        check(first->code == 0x80002010 && first->inputLength == 24 && first->input[0] == 0x88 &&
                  first->ioData == 0xA0,
              "%s, type 1: still-image method, IOCTL_WRITE_REGISTERS of 0xA0 to port 0x88 "
              "(code %#lx)", name, first->code);
      } else {
        check(first->code == 0x8003 && first->inputLength == 0 && first->outputLength == 0,
              "%s, type %u: private-code method, the reset request 0x8003 (code %#lx)", name, type,
              first->code);
      }
      /* The registry expectations are tied to type 2; the other types are not checked for a
         lookup. */
      if (type == 2) CheckRegistryRead(imageMode);
      __typeof__(&LD_GetScannerAbility) ability = GET(LD_GetScannerAbility);
      if (ability != NULL) {
        ScannerAbility record;
        memset(&record, 0, sizeof record);
        /* Taken after the open, so the comparison below shows that the ability call adds no driver
           call of its own once the handle has been dropped. */
        const int callsBefore = g_recording.deviceCalls;
        /* The failed register read gives 0xFF on the still-image method,
         * 0 on the private-code method: it tells the methods apart. */
        check(ability(&record) == 0 && Status() == 1 &&
                  strcmp(record.modelText, type == 1 ? "Otter" : "Halcyon") == 0 &&
                  g_recording.deviceCalls == callsBefore,
              "%s, type %u: ability on the dropped handle: 0, code 1, model %s, no driver call",
              name, type, record.modelText);
      }
      /* LD_OpenScanner returned 0, yet this close returns 1: the failed transfer did not stop the
         scanner from counting as open. The && chain fixes the order, with the handle cleared
         before the close and the code read last. */
      check(GET(LD_ClearIOHandle)() == 1 && GET(LD_CloseScanner)() == 1 && Status() == 0,
            "%s, type %u: it was open; after LD_ClearIOHandle the close returns 1, code 0", name,
            type);
    } else {
      check(opened == 0 && code == 1, "%s, type %u: open refused, code 1", name, type);
      check(g_recording.deviceCalls == 0, "%s, type %u: the lent handle is not used", name, type);
      check(GET(LD_CloseScanner)() == 0 && Status() == 1, "%s, type %u: stayed closed", name, type);
      GET(LD_ClearIOHandle)();
    }
    int closedOurs = 0;
    /* The second bound keeps the index within the recorded entries when more closes were counted
       than stored. */
    for (int i = 0; i < g_recording.closeHandles && i < kMaxRecorded; ++i) {
      if (g_recording.closed[i] == file) closedOurs = 1;
    }
    DWORD written = 0;
    /* Two proofs that the handle survived: no recorded close names it, and a one-byte write
       through it still works, which would also expose a close that the recording did not see. */
    check(!closedOurs && WriteFile(file, "x", 1, &written, NULL) && written == 1,
          "%s, type %u: the library never closes the lent handle", name, type);
    CloseHandle(file);
  }
  /* Comes after the rounds have closed their handles, because a file opened with share mode 0
     cannot be deleted while it is open. */
  DeleteFileA(path);
  if (g_dll != NULL) Unload();
  return check_summary();
}

int main(int argc, char** argv) {
  const char* dll = getenv("ZELTO_DLL");
  /* An empty variable counts as unset and keeps the default name. */
  if (dll != NULL && dll[0] != '\0') g_dllPath = dll;
  /* Without buffering, what was printed before a crash inside the DLL is not lost. */
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc >= 2 && strcmp(argv[1], "exports") == 0) return RunExports();
  if (argc >= 2 && strcmp(argv[1], "closed") == 0) return RunClosed();
  if (argc >= 2 && strcmp(argv[1], "ability") == 0) return RunAbility();
  /* A missing IMAGEMODE is passed as NULL, which turns the registry checks off. */
  if (argc >= 3 && strcmp(argv[1], "os") == 0) return RunOs(argv[2], argc >= 4 ? argv[3] : NULL);
  fprintf(stderr, "usage: %s exports | closed | ability | os NAME [IMAGEMODE]\n", argv[0]);
  /* 2 marks a wrong command line, apart from the 1 that check_summary returns for failed checks. */
  return 2;
}
