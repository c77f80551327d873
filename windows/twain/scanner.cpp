/*
 * Takes the scanner for one process and runs scans on it through function pointers resolved from
 * ZeltoLD.dll. Open settles the device path, acquires a mutex named after it, publishes an owner
 * record, loads the library, opens the device and lends it the handle; Close undoes this in
 * reverse and copes with a half-finished Open. Start needs an open scanner, calibrates once per
 * session and leaves scanning_ set; Read then delivers lines until Stop. Failures travel in a
 * Failure whose flags Session turns into TWAIN condition codes.
 */
#include "windows/twain/scanner.h"

#include <setupapi.h>

#include <algorithm>
#include <cstring>

namespace zds {

namespace {

// The still-image device class.
const GUID kImageClass = {0x6bdd1fc6, 0x810f, 0x11d0, {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};
// The value our INF puts under a device's DeviceData key: it marks the
// still-image devices this source drives.
constexpr wchar_t kDeviceMarker[] = L"ZeltoLD";
// The same subkey is read under two roots: the user's value wins over the machine's.
constexpr wchar_t kSettingsKey[] = L"Software\\Zelto\\ZeltoDS";

// UTF-16 to UTF-8 in two calls, the first to measure and the second to fill. The length is passed
// explicitly, so no terminator is counted or written. Empty text returns early because the
// conversion treats a zero length as an error.
std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// System message for an error code with the code appended. Trailing line breaks and full stops are
// cut first so the text can sit inside a sentence: "Access is denied." plus a line break becomes
// "Access is denied (5)". A code without a message gives "system error (N)".
std::string SystemText(DWORD error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory of its own, so the address of
  // buffer is passed, cast to the ordinary parameter type. That memory must go back through
  // LocalFree.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : L"";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
    text.pop_back();
  return (text.empty() ? std::string("system error") : Narrow(text)) + " (" +
         std::to_string(error) + ")";
}

// A string value of at most MAX_PATH characters, or empty.
std::wstring ReadString(HKEY key, const wchar_t* subKey, const wchar_t* name) {
  wchar_t value[MAX_PATH + 1] = {};
  // Registry strings need not be stored with a terminator, so one character is held back for it:
  // the array has 261 characters and the query may fill 260, that is 520 bytes. A longer value
  // makes the query fail and the result is empty.
  DWORD size = sizeof value - sizeof(wchar_t);
  DWORD type = 0;
  HKEY opened = nullptr;
  // A null subKey opens the key itself, which is how FindStillImageDevice reads a value lying
  // directly under the driver key.
  if (RegOpenKeyExW(key, subKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) return {};
  const LONG result =
      RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(opened);
  if (result != ERROR_SUCCESS || type != REG_SZ) return {};
  // size now holds the bytes stored. At the largest, 520 / 2 = 260, which is the last element of
  // the array.
  value[size / sizeof(wchar_t)] = L'\0';
  return value;
}

// Tests for presence alone: no type, data or size is asked for, so a value of whatever type or
// length counts.
bool HasValue(HKEY key, const wchar_t* subKey, const wchar_t* name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(key, subKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  const bool found = RegQueryValueExW(opened, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(opened);
  return found;
}

// Only device-namespace names (\\.\NAME) are opened: a setting must not make
// the source write scanner commands into an ordinary file.
bool IsDevicePath(const std::wstring& path) {
  // The prefix is four characters long, so five is the shortest path that still names something.
  if (path.size() < 5 || path.compare(0, 4, L"\\\\.\\") != 0) return false;
  for (size_t i = 4; i < path.size(); ++i) {
    const wchar_t c = path[i];
    // A separator or colon after the prefix would reach into a file system or a pipe: \\.\Usbscan0
    // passes, while \\.\C: and \\.\C:\file fail. Control characters are refused too.
    if (c == L'\\' || c == L'/' || c == L':' || c < 0x20) return false;
  }
  return true;
}

// The first present still-image device our INF installed: the name its
// driver key gives for CreateFile.
std::wstring FindStillImageDevice() {
  // DIGCF_PRESENT leaves out devices that were installed once but are not plugged in now.
  HDEVINFO set = SetupDiGetClassDevsW(&kImageClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return {};
  std::wstring found;
  SP_DEVINFO_DATA info{};
  // SetupAPI checks cbSize to recognise the structure, so it has to be set before the first
  // enumeration call.
  info.cbSize = sizeof info;
  for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    // This call reports failure as INVALID_HANDLE_VALUE, not null. A device without a readable
    // driver key is passed over and the search goes on.
    if (key == INVALID_HANDLE_VALUE) continue;
    if (HasValue(key, L"DeviceData", kDeviceMarker)) {
      std::wstring name = ReadString(key, nullptr, L"CreateFileName");
      // A marked device with an unusable name leaves found empty, so the loop moves on to the next
      // device.
      if (IsDevicePath(name)) found = name;
    }
    RegCloseKey(key);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

// The mutex's and the owner record's name for a device path.
std::wstring LockName(const wchar_t* prefix, const std::wstring& path) {
  std::wstring name = prefix;
  // In a kernel object name a backslash may follow only the namespace prefix, so those of the path
  // become underscores: \\.\Usbscan0 turns into __._Usbscan0 after the prefix.
  for (wchar_t c : path) name.push_back(c == L'\\' ? L'_' : c);
  return name;
}

// Layout of the shared memory that the holder of the lock writes and a refused process reads. It
// holds plain fixed-size data because a pointer would mean nothing in the other process, and both
// sides must agree on the layout.
struct OwnerRecord {
  DWORD pid;
  wchar_t program[MAX_PATH];
};

// Names the holder for the busy message, as in "Paint.exe (process 1234)". It falls back to
// "another program" when the record cannot be opened or mapped. The caller keeps ownership of the
// map handle.
std::string DescribeOwner(HANDLE map) {
  if (map == nullptr) return "another program";
  auto* record = static_cast<OwnerRecord*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, sizeof(OwnerRecord)));
  if (record == nullptr) return "another program";
  // The text comes from another process, so its length is bounded by the array and not by trust in
  // a terminator. Both fields are copied out before the view is unmapped.
  std::wstring program(record->program, wcsnlen(record->program, MAX_PATH));
  const DWORD pid = record->pid;
  UnmapViewOfFile(record);
  // New shared memory is zero-filled, so a pid of 0 means the holder has created the record but
  // not filled it in yet.
  if (pid == 0) return "another program";
  const size_t slash = program.find_last_of(L"\\/");
  if (slash != std::wstring::npos) program.erase(0, slash + 1);
  return (program.empty() ? std::string("a program") : Narrow(program)) + " (process " +
         std::to_string(pid) + ")";
}

}  // namespace

// Wording for the user. A code outside the list is shown by number so that it can still be
// reported.
std::string LibraryErrorText(uint32_t code) {
  switch (code) {
    case ZELTO_OK: return "no error";
    case ZELTO_ERR_NOT_OPEN: return "the scanner is not open or stopped answering";
    case ZELTO_ERR_NO_MEMORY: return "the driver ran out of memory";
    case ZELTO_ERR_NOT_READY: return "the scan engine did not become ready in time";
    case ZELTO_ERR_BAD_PARAMETERS: return "the scanner refused the scan parameters";
    case ZELTO_ERR_READ_FAILED: return "reading image data from the scanner failed";
    case ZELTO_ERR_NO_WHITE: return "calibration measured no light (lamp or sensor fault)";
    case ZELTO_ERR_NO_REFERENCE_X:
    case ZELTO_ERR_NO_REFERENCE_Y:
      return "the calibration reference mark was not found and no stored position is usable";
    default: return "unknown scanner error " + std::to_string(code);
  }
}

bool Scanner::LoadLibrary(HMODULE self, Failure* failure) {
  // Beside the source first, then the system directory; never the current
  // directory or the search path.
  std::vector<std::wstring> candidates;
  wchar_t path[MAX_PATH];
  // self is the data source's own module, so this gives its directory and not that of the
  // application hosting it. A result of MAX_PATH means the path was cut off, and that candidate is
  // dropped.
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::wstring dir(path, n);
    const size_t slash = dir.find_last_of(L'\\');
    if (slash != std::wstring::npos) candidates.push_back(dir.substr(0, slash) + L"\\ZeltoLD.dll");
  }
  const UINT s = GetSystemDirectoryW(path, MAX_PATH);
  if (s > 0 && s < MAX_PATH) candidates.push_back(std::wstring(path, s) + L"\\ZeltoLD.dll");
  for (const std::wstring& candidate : candidates) {
    // A missing file moves on to the next candidate, but a file that exists and will not load ends
    // the search below. A damaged copy beside the source is thus reported instead of being hidden
    // by the one in the system directory.
    if (GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    // With a full path this flag makes the library's own dependencies resolve from its directory
    // rather than from the application's.
    library_ = LoadLibraryExW(candidate.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library_ != nullptr) break;
    failure->text = "cannot load " + Narrow(candidate) + ": " + SystemText(GetLastError());
    return false;
  }
  if (library_ == nullptr) {
    failure->text = "ZeltoLD.dll is not installed (beside the data source or in the system directory)";
    return false;
  }
  bool all = true;
  // The slot's declared pointer type supplies the cast, so the signatures in LibraryApi must match
  // the exports; nothing checks them here. Resolution continues after a miss, but the text keeps
  // the first missing name.
  auto resolve = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        reinterpret_cast<void*>(GetProcAddress(library_, name)));
    if (slot == nullptr && all) {
      all = false;
      failure->text = std::string("ZeltoLD.dll has no export ") + name;
    }
  };
  resolve(api_.open, "LD_OpenScanner");
  resolve(api_.close, "LD_CloseScanner");
  resolve(api_.ability, "LD_GetScannerAbility");
  resolve(api_.deviceInit, "LD_DeviceInit");
  resolve(api_.setScanParameter, "LD_SetScanParameter");
  resolve(api_.readScan, "LD_ReadScan");
  resolve(api_.stopScan, "LD_StopScan");
  resolve(api_.status, "LD_GetScannerStatus");
  resolve(api_.lampStatus, "LD_GetLampStatus");
  resolve(api_.lampOn, "LD_LampOn");
  resolve(api_.lampOff, "LD_LampOff");
  resolve(api_.eeprom, "LD_EEPROMControl");
  resolve(api_.setHandle, "LD_SetIOHandle");
  resolve(api_.clearHandle, "LD_ClearIOHandle");
  // A partly filled table is of no use to callers, which do not test its pointers, so one missing
  // export unloads the library and clears the table.
  if (!all) {
    FreeLibrary(library_);
    library_ = nullptr;
    api_ = {};
  }
  return all;
}

// Turns the library's last status into flags and text. It returns false so that a caller can fail
// in one statement.
bool Scanner::LibraryFailure(const char* what, Failure* failure) {
  uint32_t code = 0;
  // Taken before the status call, which could overwrite the thread's last error. The busy test
  // below depends on it.
  const DWORD system = GetLastError();
  if (api_.status != nullptr) api_.status(&code);
  failure->libraryCode = code;
  failure->offline = code == ZELTO_ERR_NOT_OPEN || code == ZELTO_ERR_READ_FAILED;
  failure->lowMemory = code == ZELTO_ERR_NO_MEMORY;
  failure->badValue = code == ZELTO_ERR_BAD_PARAMETERS;
  failure->text = std::string(what) + ": " + LibraryErrorText(code) + " (code " +
                  std::to_string(code) + ")";
  if (code == ZELTO_ERR_NOT_OPEN && system == ERROR_BUSY) {
    // The device refused the session: another host has the scanner.
    failure->busy = true;
    failure->offline = false;
    failure->text = std::string(what) + ": the scanner is in use by another program";
  }
  return false;
}

// Closes an earlier session first, so it can be called again. The path comes from the user's
// setting, then the machine's, then device discovery. Once the lock is held, each failure goes
// through Close, which releases whatever has been acquired so far.
bool Scanner::Open(HMODULE self, Failure* failure) {
  Close();
  *failure = {};
  std::wstring path = ReadString(HKEY_CURRENT_USER, kSettingsKey, L"DevicePath");
  if (path.empty()) path = ReadString(HKEY_LOCAL_MACHINE, kSettingsKey, L"DevicePath");
  // A malformed setting is an error, not a reason to fall back to discovery, so a mistyped device
  // name does not silently select another scanner.
  if (!path.empty() && !IsDevicePath(path)) {
    failure->text = "the DevicePath setting '" + Narrow(path) +
                    "' is not a device name of the form \\\\.\\NAME";
    return false;
  }
  if (path.empty()) path = FindStillImageDevice();
  if (path.empty()) {
    failure->text = "no scanner found: no still-image device installed for ZeltoLD is present, "
                    "and no DevicePath is set";
    failure->offline = true;
    return false;
  }
  devicePath_ = path;

  // One data source per scanner: a second program opening it is told who
  // has it, at once.
  lock_ = CreateMutexW(nullptr, FALSE, LockName(L"Local\\ZeltoDS.lock.", path).c_str());
  const std::wstring ownerName = LockName(L"Local\\ZeltoDS.owner.", path);
  if (lock_ == nullptr) {
    failure->text = "cannot create the scanner's lock: " + SystemText(GetLastError());
    return false;
  }
  // The zero timeout gives an answer at once. WAIT_ABANDONED also grants ownership: the previous
  // holder ended without releasing the mutex.
  const DWORD waited = WaitForSingleObject(lock_, 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    HANDLE map = OpenFileMappingW(FILE_MAP_READ, FALSE, ownerName.c_str());
    failure->busy = true;
    failure->text = "the scanner " + Narrow(path) + " is in use by " + DescribeOwner(map);
    if (map != nullptr) CloseHandle(map);
    // Cleared here and not through Close, which would call ReleaseMutex on a mutex this thread
    // does not own.
    CloseHandle(lock_);
    lock_ = nullptr;
    return false;
  }
  // Written after the lock is won, so one process at a time describes itself. Failing to create or
  // map the record is tolerated, because it serves the busy message and nothing else.
  ownerMap_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                 sizeof(OwnerRecord), ownerName.c_str());
  if (ownerMap_ != nullptr) {
    if (auto* record = static_cast<OwnerRecord*>(
            MapViewOfFile(ownerMap_, FILE_MAP_WRITE, 0, 0, sizeof(OwnerRecord)))) {
      record->pid = GetCurrentProcessId();
      // Emptied first so that the record still holds a valid string if the module name cannot be
      // read.
      record->program[0] = L'\0';
      GetModuleFileNameW(nullptr, record->program, MAX_PATH);
      record->program[MAX_PATH - 1] = L'\0';
      UnmapViewOfFile(record);
    }
  }

  if (!LoadLibrary(self, failure)) {
    Close();
    return false;
  }
  // A share mode of 0 makes the open exclusive even against programs that know nothing of the
  // mutex.
  device_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
  if (device_ == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // busy and offline exclude each other. Access denied counts as busy although it can also be a
    // matter of rights, which is why its message names both causes.
    failure->busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                    error == ERROR_BUSY;
    failure->offline = !failure->busy;
    if (error == ERROR_ACCESS_DENIED)
      failure->text = "the scanner " + Narrow(path) +
                      " cannot be opened: it is in use by another program, or access is denied (" +
                      SystemText(error) + ")";
    else if (failure->busy)
      failure->text = "the scanner " + Narrow(path) + " is in use by another program";
    else
      failure->text = "cannot open the scanner " + Narrow(path) + ": " + SystemText(error);
    Close();
    return false;
  }
  api_.clearHandle();
  // The handle is lent: this class still closes it, after telling the library to forget it.
  api_.setHandle(device_, 1);
  if (!api_.open()) {
    LibraryFailure("cannot open the scanner", failure);
    Close();
    return false;
  }
  // Set before the abilities are read, so that a failure there makes Close end the library's
  // session too.
  open_ = true;
  ScannerAbility ability{};
  if (!api_.ability(&ability)) {
    LibraryFailure("cannot read the scanner's abilities", failure);
    Close();
    return false;
  }
  // The text fields are bounded at 128 characters, so one that fills its array without a
  // terminator is still read within it.
  auto text = [](const char* field) { return std::string(field, strnlen(field, 128)); };
  facts_.product = text(ability.productText);
  facts_.model = text(ability.modelText);
  facts_.version = text(ability.versionText);
  facts_.opticalX = ability.opticalResolutionX;
  facts_.opticalY = ability.opticalResolutionY;
  facts_.resolutions.clear();
  // The list ends with a zero. The cap of 64 entries bounds the walk if no zero turns up.
  for (const uint16_t* r = ability.resolutionList; r != nullptr && *r != 0 && facts_.resolutions.size() < 64; ++r) {
    facts_.resolutions.push_back(*r);
  }
  // unique drops neighbouring duplicates only, so the sort must come first: 600, 300, 300, 75
  // becomes 75, 300, 600.
  std::sort(facts_.resolutions.begin(), facts_.resolutions.end());
  facts_.resolutions.erase(std::unique(facts_.resolutions.begin(), facts_.resolutions.end()),
                           facts_.resolutions.end());
  // Keeps the list from being empty. Session takes its last element as a fallback resolution
  // without testing for this.
  if (facts_.resolutions.empty()) facts_.resolutions.push_back(300);
  return true;
}

// Usable at any stage, including twice in a row or after a failed Open: the steps test their own
// resource and then reset it. The order matters, since library calls need the library loaded and
// the handle must be forgotten before it is closed.
void Scanner::Close() {
  if (scanning_) Stop();
  // The lamp this session lit goes dark with it (only on an open scanner:
  // on a closed one the export would open the device itself).
  if (open_ && lampLit_) api_.lampOff();
  lampLit_ = false;
  if (open_) api_.close();
  open_ = false;
  // Calibration belongs to the session, so the next Open makes the first Start calibrate again.
  calibrated_ = false;
  if (library_ != nullptr) api_.clearHandle();
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
  if (library_ != nullptr) FreeLibrary(library_);
  library_ = nullptr;
  api_ = {};
  if (ownerMap_ != nullptr) CloseHandle(ownerMap_);
  ownerMap_ = nullptr;
  if (lock_ != nullptr) {
    // A mutex can be released only by the thread that acquired it, so Close belongs on the thread
    // that ran Open.
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }
  lock_ = nullptr;
  scratch_.clear();
  scratch_.shrink_to_fit();
}

bool Scanner::Online() {
  uint32_t lamp = 0;
  // While a scan runs the device is not queried, and an open scanner counts as online. Otherwise a
  // successful lamp status call is the proof.
  return open_ && !scanning_ ? api_.lampStatus(&lamp) == 1 : open_;
}

bool Scanner::Plan(const host::ScanRequest& request, host::ScanGeometry* geometry,
                   std::string* error) {
  // The block is built and thrown away; the geometry and the refusal text are what the caller
  // wants.
  ScanParameterBlock block;
  return host::BuildScanParameters(request, &block, geometry, error);
}

// Remembers that this session lit the lamp, which is what makes Close switch it off.
bool Scanner::LampOn(Failure* failure) {
  if (!api_.lampOn()) return LibraryFailure("cannot switch the lamp on", failure);
  lampLit_ = true;
  return true;
}

bool Scanner::Start(const host::ScanRequest& request, host::ScanGeometry* geometry,
                    Failure* failure) {
  *failure = {};
  if (!open_) {
    failure->offline = true;
    failure->text = "the scanner is not open";
    return false;
  }
  ScanParameterBlock block;
  std::string error;
  // A trial build: a bad request is refused here, before the lamp is lit or a calibration is run.
  // The block is built again once the reference line is known.
  if (!host::BuildScanParameters(request, &block, geometry, &error)) {
    failure->badValue = true;
    failure->text = error;
    return false;
  }
  // The lamp is dark at power-up; calibration and scans need it lit.
  if (!calibrated_) {
    if (!LampOn(failure)) return false;
    if (!api_.deviceInit()) return LibraryFailure("calibration failed", failure);
    calibrated_ = true;
  }
  // Calibration stores the reference line in EEPROM word 46.
  host::ScanRequest placed = request;
  uint16_t word = 0xFFFF;
  // Words of 0xFFFF and 0 count as unset, and a failed read is not an error. In these cases the
  // request keeps its own reference line.
  if (api_.eeprom(46, &word, 0) && word != 0xFFFF && word != 0) placed.referenceLine = word;
  if (!host::BuildScanParameters(placed, &block, geometry, &error)) {
    failure->badValue = true;
    failure->text = error;
    return false;
  }
  // Repeated even after calibration. In later scans of the session, which skip calibration, this
  // is the call that lights the lamp.
  if (!LampOn(failure)) return false;
  if (!api_.setScanParameter(&block)) {
    // The status is read before stopScan, which might change it. Stop would do nothing here
    // because scanning_ is not set yet.
    LibraryFailure("cannot start the scan", failure);
    api_.stopScan();
    return false;
  }
  // Set before the skipped lines are read, so that the failure paths below can end the scan
  // through Stop.
  scanning_ = true;
  geometry_ = *geometry;
  delivered_ = 0;
  if (geometry_.skipLines != 0) {
    try {
      // Lines above the requested area still have to be read from the library, so they land in
      // scratch and are dropped. Read then starts at the first wanted line.
      scratch_.resize(size_t{geometry_.libraryBytesPerLine} * geometry_.skipLines);
    } catch (const std::bad_alloc&) {
      failure->lowMemory = true;
      failure->text = "not enough memory for the scan";
      Stop();
      return false;
    }
    if (!api_.readScan(scratch_.data(), geometry_.skipLines)) {
      LibraryFailure("the scan failed", failure);
      Stop();
      return false;
    }
  }
  return true;
}

// Delivered lines of white, in the library's conventions (16-bit samples
// 0..4095, line-art bit 1 black).
static void FillWhite(const host::ScanGeometry& g, uint8_t* out, uint32_t lines) {
  const size_t bytes = size_t{g.bytesPerLine} * lines;
  if (g.bitsPerSample == 1) {
    std::memset(out, 0, bytes);
  } else if (g.bitsPerSample == 16) {
    const uint16_t white = 4095;
    // Samples are copied bytewise because out is a byte buffer with no promise of 16-bit
    // alignment.
    for (size_t i = 0; i + 2 <= bytes; i += 2) std::memcpy(out + i, &white, 2);
  } else {
    std::memset(out, 0xFF, bytes);
  }
}

bool Scanner::Read(uint8_t* out, uint32_t lines, Failure* failure) {
  *failure = {};
  if (!scanning_) {
    failure->text = "no scan is running";
    return false;
  }
  // out and lines move past the white padding below, while the final conversion needs the whole
  // span.
  uint8_t* const first = out;
  const uint32_t all = lines;
  // The rows of the area above the bed's reachable top come first, white.
  const uint32_t pad = std::min(lines, geometry_.padLines - std::min(geometry_.padLines, delivered_));
  // Only what is left of the padding is filled: with 10 padding lines, 8 delivered and 5 asked
  // for, 2 are white and 3 come from the scanner. Once delivered_ passes padLines the inner
  // minimum makes the difference 0 instead of letting it wrap.
  if (pad != 0) {
    FillWhite(geometry_, out, pad);
    out += size_t{pad} * geometry_.bytesPerLine;
    lines -= pad;
  }
  // Counts white and scanned lines alike, because the padding is measured from the top of the
  // delivered image.
  delivered_ += all;
  if (lines == 0) {
  } else if (geometry_.libraryBytesPerLine == geometry_.bytesPerLine && geometry_.skipPixels == 0) {
    if (!api_.readScan(out, lines)) return LibraryFailure("the scan failed", failure);
  } else {
    // Wider library lines go through a bounded scratch buffer.
    const uint32_t chunk =
        std::max<uint32_t>(1, (1u << 20) / std::max<uint32_t>(1, geometry_.libraryBytesPerLine));
    try {
      // The chunk is about 1 MiB of library lines: at 15300 bytes a line it is 1048576 / 15300 =
      // 68 lines. A line longer than that still gives a chunk of one.
      scratch_.resize(size_t{geometry_.libraryBytesPerLine} * std::min(chunk, lines));
    } catch (const std::bad_alloc&) {
      failure->lowMemory = true;
      failure->text = "not enough memory for the scan";
      return false;
    }
    for (uint32_t done = 0; done < lines;) {
      const uint32_t n = std::min(chunk, lines - done);
      if (!api_.readScan(scratch_.data(), n)) return LibraryFailure("the scan failed", failure);
      host::CropLibraryLines(geometry_, scratch_.data(), n, out + size_t{done} * geometry_.bytesPerLine);
      done += n;
    }
  }
  // Line art: the bits past the line's last pixel are 0 (white).
  if (geometry_.bitsPerSample == 1 && geometry_.pixelsPerLine % 8 != 0) {
    // With 3 pixels in the last byte, 0xFF00 >> 3 is 0x1FE0, whose low byte 0xE0 keeps the top
    // three bits. Only scanned lines are masked; the white ones are zero already.
    const uint8_t keep = static_cast<uint8_t>(0xFF00u >> (geometry_.pixelsPerLine % 8));
    for (uint32_t line = 0; line < lines; ++line) out[size_t{line + 1} * geometry_.bytesPerLine - 1] &= keep;
  }
  // Converts white and scanned lines together, in place. FillWhite therefore writes the library's
  // conventions and not those of the finished image.
  host::ToStandardLines(geometry_, true, first, all, first);
  return true;
}

// Does nothing to the device when no scan runs, so error paths may call it freely. The scratch
// memory is given back as well.
void Scanner::Stop() {
  if (scanning_) api_.stopScan();
  scanning_ = false;
  scratch_.clear();
  scratch_.shrink_to_fit();
}

}  // namespace zds
