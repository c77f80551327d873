/*
 * Answers an application's TWAIN requests for the flatbed as a state machine: 3 closed, 4 open, 5
 * enabled, 6 transfer ready, 7 transferring. Entry checks state and data and passes the request to
 * a handler, whose Result Finish stores for a later status query. Capabilities, layouts and the
 * dialog all write one set of settings, which Request turns into a scan. Planning fixes the
 * announced size in planned_, StartScan insists on that size, and a transfer stays in state 7
 * until the application ends it.
 */
#include "windows/twain/session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "windows/twain/dialog.h"

namespace zds {

namespace {

// The bed: 2550 x 3510 at 300 per inch.
constexpr double kBedWidthIn = 2550.0 / 300.0;
constexpr double kBedHeightIn = 3510.0 / 300.0;
// Frame edges may lie this far outside the bed (rounding of the
// application's units).
constexpr double kToleranceIn = 1.0 / 600.0;
// Rows a memory transfer prefers per buffer.
constexpr uint32_t kPreferredBufferBytes = 256 * 1024;
// Rows a native or file transfer reads a call.
constexpr uint32_t kReadChunkBytes = 1 << 20;

// 16.16 fixed point, rounded to the nearest 1/65536. Whole is the floor and Frac is added upwards,
// also for negatives: 8.5 gives 8 and 32768, while -0.25 gives -1 and 49152.
TW_FIX32 ToFix32(double value) {
  const TW_INT32 v = static_cast<TW_INT32>(std::floor(value * 65536.0 + 0.5));
  TW_FIX32 f;
  f.Whole = static_cast<TW_INT16>(v >> 16);
  f.Frac = static_cast<TW_UINT16>(v & 0xFFFF);
  return f;
}
double FromFix32(TW_FIX32 f) { return f.Whole + f.Frac / 65536.0; }
// The structure's bytes as one integer, so that a FIX32 fits a CapModel item. This is not the
// 16.16 number: on Windows, Whole lies in the low half, so 300 becomes 0x0000012C.
uint32_t Fix32Bits(double value) {
  const TW_FIX32 f = ToFix32(value);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}
double FromFix32Bits(uint32_t bits) {
  TW_FIX32 f;
  std::memcpy(&f, &bits, 4);
  return FromFix32(f);
}

// Bytes one container item takes. A result of 0 marks a type this source does not handle, such as
// the strings, and CapSet refuses it.
size_t ItemSize(TW_UINT16 type) {
  switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8: return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: return 4;
    case TWTY_FRAME: return sizeof(TW_FRAME);
    default: return 0;
  }
}

// Relies on TWAIN's numbering, in which the integer types and BOOL come before FIX32 and FRAME.
bool IsInteger(TW_UINT16 type) { return type <= TWTY_BOOL; }

// The integer an item of `type` holds, sign-extended.
int64_t ItemValue(TW_UINT16 type, uint32_t raw) {
  // The declared type decides the meaning: 0xFFFF is -1 as INT16 but 65535 as UINT16. A transfer
  // count of "unlimited" is therefore accepted from a signed item and refused from an unsigned
  // 16-bit one.
  switch (type) {
    case TWTY_INT8: return static_cast<int8_t>(raw);
    case TWTY_UINT8: return static_cast<uint8_t>(raw);
    case TWTY_INT16: return static_cast<int16_t>(raw);
    case TWTY_UINT16:
    case TWTY_BOOL: return static_cast<uint16_t>(raw);
    case TWTY_INT32: return static_cast<int32_t>(raw);
    default: return raw;
  }
}

// Units per inch.
double UnitsPerInch(TW_UINT16 units, unsigned resolution) {
  switch (units) {
    case TWUN_CENTIMETERS: return 2.54;
    case TWUN_PICAS: return 6.0;
    case TWUN_POINTS: return 72.0;
    case TWUN_TWIPS: return 1440.0;
    // Pixels have no fixed size, so the same frame reads differently after a change of resolution:
    // 8.5 inches are 2550 at 300 per inch and 5100 at 600.
    case TWUN_PIXELS: return resolution;
    default: return 1.0;
  }
}

struct PaperSize {
  TW_UINT16 id;
  double widthIn, heightIn;
};
// These sizes fit the bed of 8.5 by 11.7 inches (A4 is about 8.27 by 11.69), which lets SetValue
// store them without clamping. A larger entry would need a check there.
constexpr PaperSize kSizes[] = {
    {TWSS_USLETTER, 8.5, 11.0},
    {TWSS_A4, 210.0 / 25.4, 297.0 / 25.4},
    {TWSS_A5, 148.0 / 25.4, 210.0 / 25.4},
};

// The capabilities, as CAP_SUPPORTEDCAPS lists them.
constexpr TW_UINT16 kCaps[] = {
    CAP_XFERCOUNT,       CAP_SUPPORTEDCAPS,   CAP_UICONTROLLABLE,   CAP_DEVICEONLINE,
    CAP_INDICATORS,      CAP_FEEDERENABLED,   CAP_FEEDERLOADED,     ICAP_COMPRESSION,
    ICAP_PIXELTYPE,      ICAP_BITDEPTH,       ICAP_UNITS,           ICAP_XFERMECH,
    ICAP_IMAGEFILEFORMAT, ICAP_XRESOLUTION,   ICAP_YRESOLUTION,     ICAP_XNATIVERESOLUTION,
    ICAP_YNATIVERESOLUTION, ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_SUPPORTEDSIZES,
    ICAP_FRAMES,         ICAP_PLANARCHUNKY,   ICAP_PIXELFLAVOR,     ICAP_BITORDER,
};

bool Known(TW_UINT16 cap) { return std::find(std::begin(kCaps), std::end(kCaps), cap) != std::end(kCaps); }

// Capabilities the application may set (and reset).
bool Settable(TW_UINT16 cap) {
  // A listed capability that is missing here can be read but answers a set or reset with
  // TWCC_CAPBADOPERATION. Several settable ones accept a single value, so that an application
  // asking for the default behaviour is not turned away.
  switch (cap) {
    case CAP_XFERCOUNT:
    case CAP_INDICATORS:
    case CAP_FEEDERENABLED:
    case ICAP_COMPRESSION:
    case ICAP_PIXELTYPE:
    case ICAP_BITDEPTH:
    case ICAP_UNITS:
    case ICAP_XFERMECH:
    case ICAP_IMAGEFILEFORMAT:
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
    case ICAP_SUPPORTEDSIZES:
    case ICAP_FRAMES:
    case ICAP_PLANARCHUNKY:
    case ICAP_PIXELFLAVOR:
    case ICAP_BITORDER: return true;
    default: return false;
  }
}

// General wording for a condition code, used when a failure brought no text of its own.
std::string ConditionText(TW_UINT16 cc) {
  switch (cc) {
    case TWCC_SUCCESS: return "no error";
    case TWCC_BUMMER: return "the scanner failed";
    case TWCC_LOWMEMORY: return "not enough memory";
    case TWCC_MAXCONNECTIONS: return "the data source is in use by another application";
    case TWCC_BADCAP: return "unknown capability";
    case TWCC_BADPROTOCOL: return "operation not supported by this data source";
    case TWCC_BADVALUE: return "value out of range";
    case TWCC_SEQERROR: return "operation not allowed in the current state";
    case TWCC_CAPUNSUPPORTED: return "capability not supported";
    case TWCC_CAPBADOPERATION: return "operation not supported by the capability";
    case TWCC_FILEWRITEERROR: return "cannot write the image file";
    case TWCC_CHECKDEVICEONLINE: return "the scanner is not connected or stopped answering";
    default: return "error " + std::to_string(cc);
  }
}

}  // namespace

// A capability's values as a container: the allowed items, the current and
// the default one. Frames use `frames`.
struct CapModel {
  // Values are held as raw 32-bit items whatever the type, and CapGet copies the first ItemSize
  // bytes of them. For frames, entry 0 is the current one and entry 1 the default.
  TW_UINT16 type = TWTY_UINT16;
  enum { One, Enum, Array } get = One;
  std::vector<uint32_t> items;
  uint32_t current = 0, fallback = 0;
  std::vector<TW_FRAME> frames;
};

Session::Session(HMODULE self) : self_(self) {
  identity_.Version.MajorNum = 1;
  identity_.Version.MinorNum = 0;
  identity_.Version.Language = TWLG_USA;
  identity_.Version.Country = TWCY_USA;
  std::strcpy(identity_.Version.Info, "1.0");
  identity_.ProtocolMajor = TWON_PROTOCOLMAJOR;
  identity_.ProtocolMinor = TWON_PROTOCOLMINOR;
  // DF_DS2 declares a TWAIN 2 source, which is what makes a source manager hand over its entry
  // points through DAT_ENTRYPOINT.
  identity_.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
  std::strcpy(identity_.Manufacturer, "Zelto");
  std::strcpy(identity_.ProductFamily, "Gryphon");
  std::strcpy(identity_.ProductName, "Gryphon Flatbed (ZeltoLD)");
  ResetAll();
}

Session::~Session() { CloseSource(); }

// Writes the fields directly, without SetValue or a plan, so it works before a scanner is open.
// The edges are in inches whatever the unit, and a transfer count of -1 means as many images as
// there are.
void Session::ResetAll() {
  pixelType_ = TWPT_RGB;
  bitDepth_ = 8;
  units_ = TWUN_INCHES;
  xferMech_ = TWSX_NATIVE;
  fileFormat_ = TWFF_BMP;
  resolution_ = 300;
  left_ = top_ = 0;
  right_ = kBedWidthIn;
  bottom_ = kBedHeightIn;
  supportedSize_ = TWSS_NONE;
  xferCount_ = -1;
  indicators_ = true;
  wchar_t temp[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, temp);
  // The temporary path ends in a backslash, so the name can be appended. If the path is
  // unavailable or too long, the bare name remains.
  fileName_ = (n > 0 && n < MAX_PATH ? std::wstring(temp, n) : std::wstring()) + L"TWAIN.TMP";
  setupFormat_ = TWFF_BMP;
}

// ---------------------------------------------------------------- memory

TW_HANDLE Session::Alloc(size_t bytes) {
  // The source manager's allocator takes a 32-bit size, and a larger one would be cut short
  // silently.
  if (bytes > 0xFFFFFFFFu) return nullptr;
  // A source manager that supplied memory functions expects containers to come from them, since
  // the application frees with the matching call. Alloc, Lock, Unlock and Free make the same
  // choice, so a handle goes back to where it came from.
  if (haveEntry_ && entry_.DSM_MemAllocate != nullptr) return entry_.DSM_MemAllocate(static_cast<TW_UINT32>(bytes));
  // GHND gives movable, zeroed memory: the result is a handle, and its contents are reachable only
  // through Lock.
  return GlobalAlloc(GHND, bytes);
}
void Session::Free(TW_HANDLE handle) {
  if (handle == nullptr) return;
  if (haveEntry_ && entry_.DSM_MemFree != nullptr) entry_.DSM_MemFree(handle);
  else GlobalFree(handle);
}
void* Session::Lock(TW_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  if (haveEntry_ && entry_.DSM_MemLock != nullptr) return entry_.DSM_MemLock(handle);
  return GlobalLock(handle);
}
void Session::Unlock(TW_HANDLE handle) {
  if (handle == nullptr) return;
  if (haveEntry_ && entry_.DSM_MemUnlock != nullptr) entry_.DSM_MemUnlock(handle);
  else GlobalUnlock(handle);
}

// ---------------------------------------------------------------- results

TW_UINT16 Session::Finish(Result r) {
  // Keeps the condition for the next DAT_STATUS. A success stores its own code too, so it wipes an
  // earlier failure.
  condition_ = r.cc;
  return r.rc;
}

// Records the text together with the code it explains, so that StatusUtf8 can tell whether the two
// still belong together. The condition itself is stored later, by Finish.
Session::Result Session::Fail(TW_UINT16 cc, std::string text) {
  textCondition_ = cc;
  text_ = text.empty() ? ConditionText(cc) : std::move(text);
  return {TWRC_FAILURE, cc};
}

// Picks one code from the flags: low memory first, then a bad value, then an offline device.
// Whatever is left, a busy scanner included, is TWCC_BUMMER, and the text carries the detail.
Session::Result Session::FailWith(const Failure& failure) {
  TW_UINT16 cc = TWCC_BUMMER;
  if (failure.lowMemory) cc = TWCC_LOWMEMORY;
  else if (failure.badValue) cc = TWCC_BADVALUE;
  // A device that stopped answering: TWAIN 2 applications know the code
  // for it; older ones get the general failure.
  else if (failure.offline && (app_.SupportedGroups & DF_APP2)) cc = TWCC_CHECKDEVICEONLINE;
  return Fail(cc, failure.text);
}

// ---------------------------------------------------------------- entry

TW_UINT16 Session::Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                         TW_MEMREF data) {
  // Checks run in a fixed pattern: message, state, data, then the handler. Handlers may therefore
  // use their data pointer unless they test it themselves.
  const bool open = state_ >= 4;
  auto needData = [&]() { return data == nullptr ? Fail(TWCC_BADVALUE) : Result{TWRC_SUCCESS, 0}; };
  if (group == DG_CONTROL) {
    switch (dat) {
      // Accepted in every state, because this request is what opens and closes the source.
      case DAT_IDENTITY: return Finish(Identity(origin, msg, data));
      case DAT_ENTRYPOINT:
        if (msg != MSG_SET) return Finish(Fail(TWCC_BADPROTOCOL));
        if (data == nullptr) return Finish(Fail(TWCC_BADVALUE));
        entry_ = *static_cast<TW_ENTRYPOINT*>(data);
        // The table counts as usable only with an entry function in it. Its memory functions are
        // tested one by one where they are used.
        haveEntry_ = entry_.DSM_Entry != nullptr;
        return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
      case DAT_STATUS:
        if (msg != MSG_GET) return Finish(Fail(TWCC_BADPROTOCOL));
        if (data == nullptr) return Finish(Fail(TWCC_BADVALUE));
        static_cast<TW_STATUS*>(data)->ConditionCode = condition_;
        static_cast<TW_STATUS*>(data)->Reserved = 0;
        // Reading the status clears it, so a second query reports success. This path returns
        // without Finish.
        condition_ = TWCC_SUCCESS;
        return TWRC_SUCCESS;
      case DAT_STATUSUTF8:
        if (msg != MSG_GET) return Finish(Fail(TWCC_BADPROTOCOL));
        if (data == nullptr) return Finish(Fail(TWCC_BADVALUE));
        return Finish(StatusUtf8(static_cast<TW_STATUSUTF8*>(data)));
      case DAT_CAPABILITY:
        if (!open) return Finish(SeqError());
        // Handled ahead of the data check because this message concerns all capabilities and needs
        // no TW_CAPABILITY.
        if (msg == MSG_RESETALL) {
          if (state_ != 4) return Finish(SeqError());
          ResetAll();
          return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
        }
        if (auto r = needData(); r.rc != TWRC_SUCCESS) return Finish(r);
        return Finish(Capability(msg, static_cast<TW_CAPABILITY*>(data)));
      case DAT_USERINTERFACE:
        if (!open) return Finish(SeqError());
        // The pointer goes on unchecked: enabling is the one message that uses it, and it tests
        // for null itself.
        return Finish(UserInterface(msg, static_cast<TW_USERINTERFACE*>(data)));
      case DAT_EVENT:
        if (msg != MSG_PROCESSEVENT) return Finish(Fail(TWCC_BADPROTOCOL));
        // Events matter once the source is enabled, since there is no dialog before that.
        if (state_ < 5) return Finish(SeqError());
        if (data == nullptr) return Finish(Fail(TWCC_BADVALUE));
        {
          Result r = Event(static_cast<TW_EVENT*>(data));
          condition_ = r.cc;
          return r.rc;
        }
      case DAT_PENDINGXFERS:
        if (!open) return Finish(SeqError());
        if (auto r = needData(); r.rc != TWRC_SUCCESS) return Finish(r);
        return Finish(PendingXfers(msg, static_cast<TW_PENDINGXFERS*>(data)));
      case DAT_SETUPMEMXFER: {
        if (msg != MSG_GET) return Finish(Fail(TWCC_BADPROTOCOL));
        if (state_ < 4 || state_ > 6) return Finish(SeqError());
        if (auto r = needData(); r.rc != TWRC_SUCCESS) return Finish(r);
        auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
        // Nothing may have been planned yet, which leaves a row size of 0. The minimum of 1 keeps
        // the division below valid.
        const uint32_t row = std::max<uint32_t>(1, Shape().RowBytes());
        setup->MinBufSize = row;
        setup->MaxBufSize = std::max<uint32_t>(row, 16u << 20);
        // The largest whole number of rows within 256 KiB: rows of 7650 bytes give 34 rows, or
        // 260100 bytes. A row wider than 256 KiB makes the quotient 0, and the maximum then offers
        // one row.
        setup->Preferred = std::max<uint32_t>(row, kPreferredBufferBytes / row * row);
        return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
      }
      case DAT_SETUPFILEXFER:
        if (state_ < 4 || state_ > 6) return Finish(SeqError());
        if (auto r = needData(); r.rc != TWRC_SUCCESS) return Finish(r);
        return Finish(SetupFileXfer(msg, static_cast<TW_SETUPFILEXFER*>(data)));
      case DAT_XFERGROUP:
        if (msg != MSG_GET && msg != MSG_SET) return Finish(Fail(TWCC_BADPROTOCOL));
        if (state_ < 4 || state_ > 6) return Finish(SeqError());
        if (auto r = needData(); r.rc != TWRC_SUCCESS) return Finish(r);
        if (msg == MSG_SET) {
          // Images are the one kind of data offered, so setting this group is accepted and nothing
          // is stored.
          if (*static_cast<TW_UINT32*>(data) != DG_IMAGE) return Finish(Fail(TWCC_BADVALUE));
        } else {
          *static_cast<TW_UINT32*>(data) = DG_IMAGE;
        }
        return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
      case DAT_CALLBACK:
        if (msg != MSG_REGISTER_CALLBACK) return Finish(Fail(TWCC_BADPROTOCOL));
        if (state_ != 4) return Finish(SeqError());
        if (auto r = needData(); r.rc != TWRC_SUCCESS) return Finish(r);
        // Reaches the source when the source manager leaves callbacks to
        // it; the source then calls the application itself.
        callback_ = *static_cast<TW_CALLBACK*>(data);
        haveCallback_ = callback_.CallBackProc != nullptr;
        return Finish({TWRC_SUCCESS, TWCC_SUCCESS});
      default: return Finish(Fail(TWCC_BADPROTOCOL));
    }
  }
  if (group == DG_IMAGE) {
    switch (dat) {
      case DAT_IMAGEINFO:
        if (msg != MSG_GET) return Finish(Fail(TWCC_BADPROTOCOL));
        // The size is settled from state 6 on; before that the settings or the dialog can still
        // change it.
        if (state_ != 6 && state_ != 7) return Finish(SeqError());
        if (auto r = needData(); r.rc != TWRC_SUCCESS) return Finish(r);
        return Finish(ImageInfo(static_cast<TW_IMAGEINFO*>(data)));
      case DAT_IMAGELAYOUT:
        if (!open) return Finish(SeqError());
        if (auto r = needData(); r.rc != TWRC_SUCCESS) return Finish(r);
        return Finish(ImageLayout(msg, static_cast<TW_IMAGELAYOUT*>(data)));
      case DAT_IMAGENATIVEXFER:
        if (msg != MSG_GET) return Finish(Fail(TWCC_BADPROTOCOL));
        // The transfer has to match the mechanism chosen through ICAP_XFERMECH. An application
        // that calls another one gets a sequence error.
        if (state_ != 6 || xferMech_ != TWSX_NATIVE) return Finish(SeqError());
        if (auto r = needData(); r.rc != TWRC_SUCCESS) return Finish(r);
        return Finish(NativeXfer(data));
      case DAT_IMAGEMEMXFER:
        if (msg != MSG_GET) return Finish(Fail(TWCC_BADPROTOCOL));
        // State 7 is allowed here, unlike for the other two transfers, because a memory transfer
        // spreads over several calls.
        if ((state_ != 6 && state_ != 7) || xferMech_ != TWSX_MEMORY) return Finish(SeqError());
        if (auto r = needData(); r.rc != TWRC_SUCCESS) return Finish(r);
        return Finish(MemoryXfer(static_cast<TW_IMAGEMEMXFER*>(data)));
      case DAT_IMAGEFILEXFER:
        if (msg != MSG_GET) return Finish(Fail(TWCC_BADPROTOCOL));
        if (state_ != 6 || xferMech_ != TWSX_FILE) return Finish(SeqError());
        return Finish(FileXfer());
      default: return Finish(Fail(TWCC_BADPROTOCOL));
    }
  }
  return Finish(Fail(TWCC_BADPROTOCOL));
}

Session::Result Session::Identity(TW_IDENTITY* origin, TW_UINT16 msg, TW_MEMREF data) {
  auto* id = static_cast<TW_IDENTITY*>(data);
  switch (msg) {
    case MSG_GET:
      if (id == nullptr) return Fail(TWCC_BADVALUE);
      {
        // The Id belongs to the source manager. Before the source is open the caller's own value
        // is preserved; afterwards the one received at the open is reported.
        const TW_UINT32 keep = id->Id;
        *id = identity_;
        id->Id = state_ >= 4 ? identity_.Id : keep;
      }
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    case MSG_OPENDS: {
      if (state_ >= 4) {
        // The source serves one application at a time. The holder opening again has made a
        // sequence error, while a different application learns that no connection is free.
        const bool same = origin != nullptr && origin->Id == app_.Id;
        return Fail(same ? TWCC_SEQERROR : TWCC_MAXCONNECTIONS);
      }
      if (id != nullptr) identity_.Id = id->Id;
      // Kept for the whole session: Notify addresses the application with it, and FailWith reads
      // its TWAIN 2 flag.
      if (origin != nullptr) app_ = *origin;
      ResetAll();
      Failure failure;
      // On failure the state is left as it was, so the application can try again.
      if (!scanner_.Open(self_, &failure)) return FailWith(failure);
      resolution_ = 300;
      const auto& list = scanner_.Facts().resolutions;
      // Falls back to the scanner's highest resolution when 300 is missing. The list is ascending,
      // and Scanner::Open leaves it with at least one entry.
      if (std::find(list.begin(), list.end(), 300) == list.end()) resolution_ = list.back();
      state_ = 4;
      if (id != nullptr) {
        const TW_UINT32 keep = id->Id;
        *id = identity_;
        id->Id = keep;
      }
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    }
    case MSG_CLOSEDS:
      // Accepted in every open state: an application that closes the
      // source mid-transfer still releases the scanner.
      if (state_ < 4) return Fail(TWCC_SEQERROR);
      CloseSource();
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

// Returns to state 3 from any state. The scan is stopped before the scanner is closed, and the
// dialog goes first because it holds a pointer to this session. The entry points in entry_
// survive, so memory calls keep their allocator.
void Session::CloseSource() {
  AbortScan();
  dialog_.reset();
  showUi_ = false;
  scanner_.Close();
  haveCallback_ = false;
  callback_ = {};
  pending_ = 0;
  rows_.clear();
  rows_.shrink_to_fit();
  state_ = 3;
}

Session::Result Session::StatusUtf8(TW_STATUSUTF8* status) {
  // The detailed text is used only if the application asks about the code it was recorded with.
  // For any other code it would mislead, so the general wording is given.
  const std::string text =
      status->Status.ConditionCode == textCondition_ && !text_.empty() ? text_
                                                                       : ConditionText(status->Status.ConditionCode);
  TW_HANDLE h = Alloc(text.size() + 1);
  char* p = static_cast<char*>(Lock(h));
  // Lock passes a null handle through as null and Free ignores one, so a single test covers a
  // failed allocation and a failed lock.
  if (p == nullptr) {
    Free(h);
    return Fail(TWCC_LOWMEMORY);
  }
  std::memcpy(p, text.c_str(), text.size() + 1);
  Unlock(h);
  // The size includes the terminator. The handle now belongs to the application, which frees it.
  status->Size = static_cast<TW_UINT32>(text.size() + 1);
  status->UTF8string = h;
  return {TWRC_SUCCESS, TWCC_SUCCESS};
}

// ---------------------------------------------------------------- units

double Session::ToUnits(double inches) const { return inches * UnitsPerInch(units_, resolution_); }
// The area is stored in inches and converted only when it crosses the interface, so changing the
// unit or resolution leaves the area itself where it is.
double Session::FromUnits(double value) const { return value / UnitsPerInch(units_, resolution_); }

TW_FRAME Session::FrameInUnits() const {
  TW_FRAME f;
  f.Left = ToFix32(ToUnits(left_));
  f.Top = ToFix32(ToUnits(top_));
  f.Right = ToFix32(ToUnits(right_));
  f.Bottom = ToFix32(ToUnits(bottom_));
  return f;
}

// ---------------------------------------------------------------- capabilities

Session::Result Session::Capability(TW_UINT16 msg, TW_CAPABILITY* cap) {
  // Reading is allowed in every open state. Changes need state 4, because once the source is
  // enabled a plan may already rest on the settings.
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
    case MSG_QUERYSUPPORT: return CapGet(msg, cap);
    case MSG_SET:
      if (state_ != 4) return SeqError();
      return CapSet(cap);
    case MSG_RESET:
      if (state_ != 4) return SeqError();
      return CapReset(cap);
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

// Works in two stages: the switch describes the capability in a CapModel, then the code after it
// packs that model into the container the message calls for. The application receives the
// container and must free it.
Session::Result Session::CapGet(TW_UINT16 msg, TW_CAPABILITY* cap) {
  if (!Known(cap->Cap)) return Fail(TWCC_CAPUNSUPPORTED);
  if (msg == MSG_QUERYSUPPORT) {
    TW_INT32 bits = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;
    if (Settable(cap->Cap)) bits |= TWQC_SET | TWQC_RESET;
    TW_HANDLE h = Alloc(sizeof(TW_ONEVALUE));
    auto* one = static_cast<TW_ONEVALUE*>(Lock(h));
    // The comma frees the handle and then yields the failure, which keeps the check on one line.
    // Free accepts the null left by a failed allocation.
    if (one == nullptr) return Free(h), Fail(TWCC_LOWMEMORY);
    one->ItemType = TWTY_INT32;
    one->Item = static_cast<TW_UINT32>(bits);
    Unlock(h);
    cap->ConType = TWON_ONEVALUE;
    cap->hContainer = h;
    return {TWRC_SUCCESS, TWCC_SUCCESS};
  }

  CapModel m;
  // Offers a list of choices. MSG_GET sends the whole list, while the current and default messages
  // send one value from it.
  auto enumOf = [&](TW_UINT16 type, std::vector<uint32_t> items, uint32_t current, uint32_t fallback) {
    m.type = type;
    m.get = CapModel::Enum;
    m.items = std::move(items);
    m.current = current;
    m.fallback = fallback;
  };
  auto oneOf = [&](TW_UINT16 type, uint32_t current, uint32_t fallback) {
    m.type = type;
    m.get = CapModel::One;
    m.current = current;
    m.fallback = fallback;
  };
  std::vector<uint32_t> resolutions;
  // Resolutions travel as FIX32, so the comparison with the current item below works on the same
  // bit pattern.
  for (uint16_t r : scanner_.Facts().resolutions) resolutions.push_back(Fix32Bits(r));
  switch (cap->Cap) {
    // Cast to 16 bits first so that -1 becomes 0xFFFF, the pattern given as the default.
    case CAP_XFERCOUNT: oneOf(TWTY_INT16, static_cast<uint16_t>(xferCount_), 0xFFFF); break;
    case CAP_SUPPORTEDCAPS:
      m.type = TWTY_UINT16;
      m.get = CapModel::Array;
      for (TW_UINT16 c : kCaps) m.items.push_back(c);
      break;
    case CAP_UICONTROLLABLE: oneOf(TWTY_BOOL, 1, 1); break;
    case CAP_DEVICEONLINE: {
      // Asks the device itself unless a scan is running, so this query can take longer than the
      // others. A live reading has no separate default.
      const uint32_t online = scanner_.Online() ? 1 : 0;
      oneOf(TWTY_BOOL, online, online);
      break;
    }
    case CAP_INDICATORS: oneOf(TWTY_BOOL, indicators_ ? 1 : 0, 1); break;
    case CAP_FEEDERENABLED: oneOf(TWTY_BOOL, 0, 0); break;
    case CAP_FEEDERLOADED: oneOf(TWTY_BOOL, 0, 0); break;
    case ICAP_COMPRESSION: enumOf(TWTY_UINT16, {TWCP_NONE}, TWCP_NONE, TWCP_NONE); break;
    case ICAP_PIXELTYPE: enumOf(TWTY_UINT16, {TWPT_BW, TWPT_GRAY, TWPT_RGB}, pixelType_, TWPT_RGB); break;
    case ICAP_BITDEPTH:
      // The choices depend on the pixel type, so an application should set that first and the
      // depth second.
      if (pixelType_ == TWPT_BW) enumOf(TWTY_UINT16, {1}, bitDepth_, 1);
      else enumOf(TWTY_UINT16, {8, 16}, bitDepth_, 8);
      break;
    case ICAP_UNITS:
      enumOf(TWTY_UINT16,
             {TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PICAS, TWUN_POINTS, TWUN_TWIPS, TWUN_PIXELS},
             units_, TWUN_INCHES);
      break;
    case ICAP_XFERMECH:
      enumOf(TWTY_UINT16, {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}, xferMech_, TWSX_NATIVE);
      break;
    case ICAP_IMAGEFILEFORMAT: enumOf(TWTY_UINT16, {TWFF_TIFF, TWFF_BMP}, fileFormat_, TWFF_BMP); break;
    case ICAP_XRESOLUTION:
    // Both directions read the one stored resolution, so setting either changes both answers.
    case ICAP_YRESOLUTION: enumOf(TWTY_FIX32, resolutions, Fix32Bits(resolution_), Fix32Bits(300)); break;
    case ICAP_XNATIVERESOLUTION: oneOf(TWTY_FIX32, Fix32Bits(scanner_.Facts().opticalX), Fix32Bits(scanner_.Facts().opticalX)); break;
    case ICAP_YNATIVERESOLUTION: oneOf(TWTY_FIX32, Fix32Bits(scanner_.Facts().opticalY), Fix32Bits(scanner_.Facts().opticalY)); break;
    // The bed is reported in the current unit: 8.5 in inches, 2550 in pixels at 300 per inch.
    case ICAP_PHYSICALWIDTH: oneOf(TWTY_FIX32, Fix32Bits(ToUnits(kBedWidthIn)), Fix32Bits(ToUnits(kBedWidthIn))); break;
    case ICAP_PHYSICALHEIGHT: oneOf(TWTY_FIX32, Fix32Bits(ToUnits(kBedHeightIn)), Fix32Bits(ToUnits(kBedHeightIn))); break;
    case ICAP_SUPPORTEDSIZES:
      enumOf(TWTY_UINT16, {TWSS_NONE, TWSS_USLETTER, TWSS_A4, TWSS_A5}, supportedSize_, TWSS_NONE);
      break;
    case ICAP_FRAMES: {
      m.type = TWTY_FRAME;
      m.get = CapModel::Enum;
      m.frames.push_back(FrameInUnits());
      TW_FRAME bed{ToFix32(0), ToFix32(0), ToFix32(ToUnits(kBedWidthIn)), ToFix32(ToUnits(kBedHeightIn))};
      m.frames.push_back(bed);  // the default, for MSG_GETDEFAULT
      break;
    }
    case ICAP_PLANARCHUNKY: enumOf(TWTY_UINT16, {TWPC_CHUNKY}, TWPC_CHUNKY, TWPC_CHUNKY); break;
    case ICAP_PIXELFLAVOR: enumOf(TWTY_UINT16, {TWPF_CHOCOLATE}, TWPF_CHOCOLATE, TWPF_CHOCOLATE); break;
    case ICAP_BITORDER: enumOf(TWTY_UINT16, {TWBO_MSBFIRST}, TWBO_MSBFIRST, TWBO_MSBFIRST); break;
    default: return Fail(TWCC_CAPUNSUPPORTED);
  }

  const size_t itemSize = ItemSize(m.type);
  // Copies the low bytes of the item, which come first in memory on Windows; a 2-byte value
  // therefore arrives whole.
  auto putItem = [&](TW_UINT8* at, uint32_t value) { std::memcpy(at, &value, itemSize); };
  TW_HANDLE h = nullptr;
  if (m.type == TWTY_FRAME) {
    const TW_FRAME& current = msg == MSG_GETDEFAULT ? m.frames[1] : m.frames[0];
    // MSG_GET lists the current frame alone, as an enumeration of one. The full bed is seen
    // through MSG_GETDEFAULT.
    if (msg == MSG_GET) {
      h = Alloc(offsetof(TW_ENUMERATION, ItemList) + sizeof(TW_FRAME));
      auto* e = static_cast<TW_ENUMERATION*>(Lock(h));
      if (e == nullptr) return Free(h), Fail(TWCC_LOWMEMORY);
      e->ItemType = TWTY_FRAME;
      e->NumItems = 1;
      e->CurrentIndex = 0;
      e->DefaultIndex = 0;
      std::memcpy(e->ItemList, &current, sizeof current);
      cap->ConType = TWON_ENUMERATION;
    } else {
      h = Alloc(sizeof(TW_ONEVALUE_FRAME));
      auto* one = static_cast<TW_ONEVALUE_FRAME*>(Lock(h));
      if (one == nullptr) return Free(h), Fail(TWCC_LOWMEMORY);
      one->ItemType = TWTY_FRAME;
      one->Item = current;
      cap->ConType = TWON_ONEVALUE;
    }
  } else if (msg == MSG_GET && m.get == CapModel::Array) {
    // Sized from the start of the item list, because the array declared in the TWAIN structure is
    // a placeholder and not the real length.
    h = Alloc(offsetof(TW_ARRAY, ItemList) + m.items.size() * itemSize);
    auto* a = static_cast<TW_ARRAY*>(Lock(h));
    if (a == nullptr) return Free(h), Fail(TWCC_LOWMEMORY);
    a->ItemType = m.type;
    a->NumItems = static_cast<TW_UINT32>(m.items.size());
    for (size_t i = 0; i < m.items.size(); ++i) putItem(a->ItemList + i * itemSize, m.items[i]);
    cap->ConType = TWON_ARRAY;
  } else if (msg == MSG_GET && m.get == CapModel::Enum) {
    h = Alloc(offsetof(TW_ENUMERATION, ItemList) + m.items.size() * itemSize);
    auto* e = static_cast<TW_ENUMERATION*>(Lock(h));
    if (e == nullptr) return Free(h), Fail(TWCC_LOWMEMORY);
    e->ItemType = m.type;
    e->NumItems = static_cast<TW_UINT32>(m.items.size());
    // Both indexes start at 0, so they stay valid if the current or default value is missing from
    // the list.
    e->CurrentIndex = e->DefaultIndex = 0;
    for (size_t i = 0; i < m.items.size(); ++i) {
      putItem(e->ItemList + i * itemSize, m.items[i]);
      if (m.items[i] == m.current) e->CurrentIndex = static_cast<TW_UINT32>(i);
      if (m.items[i] == m.fallback) e->DefaultIndex = static_cast<TW_UINT32>(i);
    }
    cap->ConType = TWON_ENUMERATION;
  } else if (m.get == CapModel::Array) {
    return Fail(TWCC_CAPBADOPERATION);  // a list has no current or default item
  } else {
    h = Alloc(sizeof(TW_ONEVALUE));
    auto* one = static_cast<TW_ONEVALUE*>(Lock(h));
    if (one == nullptr) return Free(h), Fail(TWCC_LOWMEMORY);
    one->ItemType = m.type;
    // Cleared first, since a 2-byte value fills just part of the field and the rest would be left
    // undefined.
    one->Item = 0;
    const uint32_t v = msg == MSG_GETDEFAULT ? m.fallback : m.current;
    std::memcpy(&one->Item, &v, itemSize);
    cap->ConType = TWON_ONEVALUE;
  }
  Unlock(h);
  cap->hContainer = h;
  return {TWRC_SUCCESS, TWCC_SUCCESS};
}

// The one place where capability values are checked and stored, shared by CapSet and ImageLayout.
// It returns false with the reason in *r, and a refused value leaves the settings as they were.
bool Session::SetValue(TW_UINT16 capId, TW_UINT16 type, uint32_t raw, const TW_FRAME* frame, Result* r) {
  *r = {TWRC_SUCCESS, TWCC_SUCCESS};
  auto bad = [&](std::string why) {
    *r = Fail(TWCC_BADVALUE, std::move(why));
    return false;
  };
  // Integer capabilities take any integer item type; resolutions take
  // FIX32 or an integer.
  const bool integer = IsInteger(type);
  // A non-integer type leaves 0 here. Resolutions and frames read such types themselves, and the
  // test after them rejects the rest before the 0 is used.
  const int64_t value = integer ? ItemValue(type, raw) : 0;
  if (capId == ICAP_XRESOLUTION || capId == ICAP_YRESOLUTION) {
    double dpi;
    if (type == TWTY_FIX32) dpi = FromFix32Bits(raw);
    else if (integer) dpi = static_cast<double>(value);
    else return bad("a resolution is a FIX32 value");
    const auto& list = scanner_.Facts().resolutions;
    // A hundredth of tolerance absorbs conversion error from the application's floating-point or
    // FIX32 arithmetic.
    auto it = std::find_if(list.begin(), list.end(), [&](uint16_t v) { return std::fabs(v - dpi) < 0.01; });
    if (it == list.end()) return bad("the scanner has no resolution of " + std::to_string(dpi) + " per inch");
    // One resolution for both directions: the scanner has no other.
    host::ScanRequest request = Request();
    request.resolution = *it;
    host::ScanGeometry g;
    std::string error;
    // The plan runs on a copy of the request, so resolution_ changes only if the whole scan would
    // be accepted with it.
    if (!Scanner::Plan(request, &g, &error)) return bad(error);
    resolution_ = *it;
    return true;
  }
  if (capId == ICAP_FRAMES) {
    if (frame == nullptr) return bad("a frame is a TW_FRAME value");
    const double l = FromUnits(FromFix32(frame->Left)), t = FromUnits(FromFix32(frame->Top));
    const double rr = FromUnits(FromFix32(frame->Right)), b = FromUnits(FromFix32(frame->Bottom));
    // The slack is 1/600 inch, half a pixel at 300 per inch. A right edge of 8.501 passes and is
    // clamped to 8.5 below, while 8.51 is refused.
    if (l < -kToleranceIn || t < -kToleranceIn || rr <= l || b <= t || rr > kBedWidthIn + kToleranceIn ||
        b > kBedHeightIn + kToleranceIn)
      return bad("the frame lies outside the bed or is empty");
    // Request reads the members, so the new edges must be in place for the plan. The old ones are
    // kept to put back if it fails.
    const double ol = left_, ot = top_, orr = right_, ob = bottom_;
    left_ = std::max(0.0, l);
    top_ = std::max(0.0, t);
    right_ = std::min(kBedWidthIn, rr);
    bottom_ = std::min(kBedHeightIn, b);
    host::ScanGeometry g;
    std::string error;
    if (!Scanner::Plan(Request(), &g, &error)) {
      left_ = ol, top_ = ot, right_ = orr, bottom_ = ob;
      return bad(error);
    }
    // A frame given by its edges is no longer a named paper size, even if it happens to match one.
    supportedSize_ = TWSS_NONE;
    return true;
  }
  if (!integer) return bad("the capability takes an integer value");
  switch (capId) {
    case CAP_XFERCOUNT:
      // Zero is no usable count, and 32767 is the most the signed 16-bit field can hold.
      if (value == 0 || value < -1 || value > 32767) return bad("a transfer count is -1 or 1 to 32767");
      xferCount_ = static_cast<TW_INT16>(value);
      return true;
    case CAP_INDICATORS:
      if (value != 0 && value != 1) return bad("a boolean is 0 or 1");
      indicators_ = value != 0;
      return true;
    case CAP_FEEDERENABLED:
      if (value != 0) return bad("the scanner is a flatbed: it has no feeder");
      return true;
    case ICAP_COMPRESSION:
      if (value != TWCP_NONE) return bad("the data source sends uncompressed images only");
      return true;
    case ICAP_PIXELTYPE:
      if (value != TWPT_BW && value != TWPT_GRAY && value != TWPT_RGB)
        return bad("the pixel types are BW, Gray and RGB");
      // A switch from 16-bit grey to RGB keeps 16 bits. Leaving BW raises the depth from 1 to 8,
      // and entering it sets 1.
      pixelType_ = static_cast<TW_UINT16>(value);
      // The depth follows the type.
      if (pixelType_ == TWPT_BW) bitDepth_ = 1;
      else if (bitDepth_ == 1) bitDepth_ = 8;
      return true;
    case ICAP_BITDEPTH:
      if (pixelType_ == TWPT_BW ? value != 1 : (value != 8 && value != 16))
        return bad(pixelType_ == TWPT_BW ? "BW is 1 bit deep" : "Gray and RGB are 8 or 16 bits deep");
      bitDepth_ = static_cast<TW_UINT16>(value);
      return true;
    case ICAP_UNITS:
      // A range test suffices because TWAIN numbers these units without gaps, from inches to
      // pixels.
      if (value < TWUN_INCHES || value > TWUN_PIXELS) return bad("unknown unit");
      units_ = static_cast<TW_UINT16>(value);
      return true;
    case ICAP_XFERMECH:
      if (value != TWSX_NATIVE && value != TWSX_FILE && value != TWSX_MEMORY)
        return bad("the transfers are native, file and memory");
      xferMech_ = static_cast<TW_UINT16>(value);
      return true;
    case ICAP_IMAGEFILEFORMAT:
      if (value != TWFF_BMP && value != TWFF_TIFF) return bad("the file formats are BMP and TIFF");
      fileFormat_ = static_cast<TW_UINT16>(value);
      return true;
    case ICAP_SUPPORTEDSIZES: {
      // No named size means the whole bed, the same area that a reset gives.
      if (value == TWSS_NONE) {
        left_ = top_ = 0;
        right_ = kBedWidthIn;
        bottom_ = kBedHeightIn;
        supportedSize_ = TWSS_NONE;
        return true;
      }
      // Named sizes are placed at the bed's origin, so an offset set earlier through a frame is
      // lost.
      for (const PaperSize& s : kSizes) {
        if (s.id == value) {
          left_ = top_ = 0;
          right_ = s.widthIn;
          bottom_ = s.heightIn;
          supportedSize_ = s.id;
          return true;
        }
      }
      return bad("the sizes are none, US letter, A4 and A5");
    }
    case ICAP_PLANARCHUNKY:
      // The single accepted value is already in force, so there is nothing to store. The same
      // holds for the flavor and bit order below.
      if (value != TWPC_CHUNKY) return bad("the samples come chunky only");
      return true;
    case ICAP_PIXELFLAVOR:
      if (value != TWPF_CHOCOLATE) return bad("zero is black (chocolate) only");
      return true;
    case ICAP_BITORDER:
      if (value != TWBO_MSBFIRST) return bad("bits come most significant first only");
      return true;
    default: *r = Fail(TWCC_CAPBADOPERATION); return false;
  }
}

// Unpacks the value and leaves the judgement to SetValue. Once the container is locked all paths
// reach the Unlock at the end. The container remains the application's and is not freed.
Session::Result Session::CapSet(TW_CAPABILITY* cap) {
  if (!Known(cap->Cap)) return Fail(TWCC_CAPUNSUPPORTED);
  if (!Settable(cap->Cap)) return Fail(TWCC_CAPBADOPERATION);
  void* p = Lock(cap->hContainer);
  if (p == nullptr) return Fail(TWCC_BADVALUE, "no container");
  Result r{TWRC_SUCCESS, TWCC_SUCCESS};
  if (cap->ConType == TWON_ONEVALUE) {
    // The item type is the first field of a one-value container, so it can be read before deciding
    // whether the item is a frame or a 32-bit value.
    const TW_UINT16 type = *static_cast<TW_UINT16*>(p);
    if (type == TWTY_FRAME) {
      const TW_FRAME frame = static_cast<TW_ONEVALUE_FRAME*>(p)->Item;
      SetValue(cap->Cap, type, 0, &frame, &r);
    } else if (ItemSize(type) == 0) {
      r = Fail(TWCC_BADVALUE, "unknown item type");
    } else {
      uint32_t raw = 0;
      // raw starts at 0 and takes just the bytes the type has, so leftovers in the upper part of
      // the field do not get in.
      std::memcpy(&raw, &static_cast<TW_ONEVALUE*>(p)->Item, ItemSize(type));
      SetValue(cap->Cap, type, raw, nullptr, &r);
    }
  } else if (cap->ConType == TWON_ENUMERATION) {
    // An enumeration sets its current item; the source has one choice a
    // capability at a time, so no constraint is kept beyond it.
    const auto* e = static_cast<TW_ENUMERATION*>(p);
    const size_t size = ItemSize(e->ItemType);
    // The index comes from the application and must lie inside the list, or the copy below would
    // read past it. An empty list fails here as well.
    if (size == 0 || e->CurrentIndex >= e->NumItems) {
      r = Fail(TWCC_BADVALUE, "bad enumeration");
    } else if (e->ItemType == TWTY_FRAME) {
      TW_FRAME frame;
      // Items are packed as bytes and may be unaligned for their type, hence a copy and not a
      // cast.
      std::memcpy(&frame, e->ItemList + e->CurrentIndex * size, size);
      SetValue(cap->Cap, e->ItemType, 0, &frame, &r);
    } else {
      uint32_t raw = 0;
      std::memcpy(&raw, e->ItemList + e->CurrentIndex * size, size);
      SetValue(cap->Cap, e->ItemType, raw, nullptr, &r);
    }
  } else {
    r = Fail(TWCC_BADVALUE, "the data source takes one value or an enumeration");
  }
  Unlock(cap->hContainer);
  return r;
}

// Puts the default back without going through SetValue, then answers like MSG_GETCURRENT, so the
// caller receives a new container to free.
Session::Result Session::CapReset(TW_CAPABILITY* cap) {
  if (!Known(cap->Cap)) return Fail(TWCC_CAPUNSUPPORTED);
  if (!Settable(cap->Cap)) return Fail(TWCC_CAPBADOPERATION);
  switch (cap->Cap) {
    case CAP_XFERCOUNT: xferCount_ = -1; break;
    case CAP_INDICATORS: indicators_ = true; break;
    case ICAP_PIXELTYPE:
      pixelType_ = TWPT_RGB;
      // Mirrors the rule in SetValue: 1 bit belongs to BW alone, while a depth of 16 survives the
      // reset to RGB.
      if (bitDepth_ == 1) bitDepth_ = 8;
      break;
    case ICAP_BITDEPTH: bitDepth_ = pixelType_ == TWPT_BW ? 1 : 8; break;
    case ICAP_UNITS: units_ = TWUN_INCHES; break;
    case ICAP_XFERMECH: xferMech_ = TWSX_NATIVE; break;
    case ICAP_IMAGEFILEFORMAT: fileFormat_ = TWFF_BMP; break;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: resolution_ = 300; break;
    case ICAP_SUPPORTEDSIZES:
    case ICAP_FRAMES:
      // Paper size and frame describe the same four edges, so resetting either one resets both.
      left_ = top_ = 0;
      right_ = kBedWidthIn;
      bottom_ = kBedHeightIn;
      supportedSize_ = TWSS_NONE;
      break;
    default: break;  // single-valued: nothing to reset
  }
  // The reset returns the new current value.
  return CapGet(MSG_GETCURRENT, cap);
}

// ---------------------------------------------------------------- scanning

host::ScanRequest Session::Request() const {
  // The settings in the terms of the scan library: inches become millimetres, and edges become an
  // origin with a size. A full-width area is 8.5 * 25.4 = 215.9 mm.
  host::ScanRequest r;
  r.mode = pixelType_ == TWPT_RGB   ? host::ScanModeKind::Color
           : pixelType_ == TWPT_GRAY ? host::ScanModeKind::Gray
                                     : host::ScanModeKind::Lineart;
  r.resolution = resolution_;
  r.leftMm = left_ * 25.4;
  r.topMm = top_ * 25.4;
  r.widthMm = (right_ - left_) * 25.4;
  r.heightMm = (bottom_ - top_) * 25.4;
  // Line art is selected by the mode, and its request carries a depth of 8 although the
  // application sees 1 bit.
  r.depth = pixelType_ == TWPT_BW ? 8 : bitDepth_;
  r.redFirst = true;
  return r;
}

ImageShape Session::Shape() const {
  // During a transfer the running scan's geometry applies; before it, the planned one does.
  // StartScan makes sure that width, height and row size agree, so a shape taken in state 6 still
  // holds in state 7.
  const host::ScanGeometry& g = state_ == 7 ? geometry_ : planned_;
  ImageShape s;
  s.width = g.pixelsPerLine;
  s.height = g.lines;
  s.channels = g.channels;
  s.bitsPerSample = g.bitsPerSample;
  s.resolution = resolution_;
  return s;
}

bool Session::PlanScan(std::string* error) {
  // Stores the geometry that ImageInfo announces and the transfers allocate from. It has to run
  // after the last change of settings and before state 6.
  return Scanner::Plan(Request(), &planned_, error) && CheckMechanism(error);
}

// A DIB has no 16-bit grey form: such images go by memory or into a TIFF
// file. (16-bit RGB goes as a 48-bit DIB.)
bool Session::CheckMechanism(std::string* error) const {
  const bool grey16 = pixelType_ == TWPT_GRAY && bitDepth_ == 16;
  if (grey16 && (xferMech_ == TWSX_NATIVE || (xferMech_ == TWSX_FILE && fileFormat_ == TWFF_BMP))) {
    *error = "16-bit grey images go by a memory transfer or into a TIFF file, not into a DIB";
    return false;
  }
  return true;
}

bool Session::StartScan(Failure* failure) {
  host::ScanGeometry g;
  if (!scanner_.Start(Request(), &g, failure)) return false;
  // The transfers size their buffers from the plan before the scan starts, so a different geometry
  // would not fit them. Start plans again with the calibrated reference line, which is why the
  // result is compared.
  if (g.pixelsPerLine != planned_.pixelsPerLine || g.lines != planned_.lines ||
      g.bytesPerLine != Shape().RowBytes()) {
    scanner_.Stop();
    failure->text = "the scan's size differs from the one announced";
    return false;
  }
  geometry_ = g;
  rowsDone_ = 0;
  return true;
}

// Ends a running scan and forgets its progress, so that the next transfer begins at row 0. Without
// a scan it just resets the counter.
void Session::AbortScan() {
  if (scanner_.Scanning()) scanner_.Stop();
  rowsDone_ = 0;
}

// Tells the application something happened, by the first route available: its own callback, the
// source manager's entry point, or the entry of a manager module. The call may lead straight back
// into Entry, so callers set state_ first.
void Session::Notify(TW_UINT16 msg) {
  if (haveCallback_) {
    auto proc = reinterpret_cast<DSMENTRYPROC>(callback_.CallBackProc);
    proc(&identity_, &app_, DG_CONTROL, DAT_NULL, msg, nullptr);
    return;
  }
  DSMENTRYPROC dsm = haveEntry_ ? entry_.DSM_Entry : nullptr;
  if (dsm == nullptr) {
    // A 1.x source manager: its entry, from the module already loaded.
    for (const wchar_t* name : {L"twain_32.dll", L"TWAINDSM.dll"}) {
      // Looks the module up without loading it: the manager that loaded this source is in the
      // process already.
      if (HMODULE m = GetModuleHandleW(name)) {
        dsm = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(m, "DSM_Entry")));
        if (dsm != nullptr) break;
      }
    }
  }
  // With no route found the message is dropped, and the caller is not told.
  if (dsm != nullptr) dsm(&identity_, &app_, DG_CONTROL, DAT_NULL, msg, nullptr);
}

Session::Result Session::UserInterface(TW_UINT16 msg, TW_USERINTERFACE* ui) {
  switch (msg) {
    case MSG_ENABLEDS: {
      if (state_ != 4) return SeqError();
      if (ui == nullptr) return Fail(TWCC_BADVALUE);
      std::string error;
      // Without a dialog the settings are final, so a scan that cannot work is refused while still
      // in state 4. With one, the user may yet change them, and the plan waits until the scan is
      // asked for.
      if (!ui->ShowUI && !PlanScan(&error)) return Fail(TWCC_BADVALUE, error);
      // -1 asks for as many images as there are, and a flatbed offers one.
      pending_ = xferCount_ == -1 ? 1 : xferCount_;
      state_ = 5;
      showUi_ = ui->ShowUI != 0;
      if (showUi_) {
        dialog_ = std::make_unique<Dialog>(this, self_);
        if (!dialog_->Show(static_cast<HWND>(ui->hParent), &error)) {
          // A dialog that fails to appear puts the source back in state 4, so the application need
          // not disable it.
          dialog_.reset();
          state_ = 4;
          return Fail(TWCC_BUMMER, "cannot show the dialog: " + error);
        }
        // Tells the application that the dialog is modeless and that it has to keep passing its
        // messages on.
        ui->ModalUI = FALSE;
        return {TWRC_SUCCESS, TWCC_SUCCESS};
      }
      // No dialog: the transfer is ready at once.
      state_ = 6;
      // State 6 is in place before this call, since the application may begin its transfer from
      // inside it.
      Notify(MSG_XFERREADY);
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    }
    case MSG_ENABLEDSUIONLY: return Fail(TWCC_BADPROTOCOL);
    case MSG_DISABLEDS:
      // Pending transfers must be ended or reset first; both lead back to state 5.
      if (state_ != 5) return SeqError();
      dialog_.reset();
      showUi_ = false;
      state_ = 4;
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

// Lets the dialog look at a message from the application's loop. TWRC_DSEVENT means it was
// consumed and must not be dispatched again. TWMessage stays MSG_NULL because notices go out
// through Notify.
Session::Result Session::Event(TW_EVENT* event) {
  event->TWMessage = MSG_NULL;
  if (dialog_ && event->pEvent != nullptr && dialog_->IsMessage(static_cast<MSG*>(event->pEvent)))
    return {TWRC_DSEVENT, TWCC_SUCCESS};
  return {TWRC_NOTDSEVENT, TWCC_SUCCESS};
}

// A snapshot of the settings for the dialog; ApplyChoice is the way back.
UiChoice Session::CurrentChoice() const {
  UiChoice c;
  c.pixelType = pixelType_;
  c.resolution = resolution_;
  c.leftIn = left_;
  c.topIn = top_;
  c.rightIn = right_;
  c.bottomIn = bottom_;
  return c;
}

// Takes over the dialog's choices as a whole or not at all. They are written to the members first
// because PlanScan reads them there, and the saved values return if the plan fails.
bool Session::ApplyChoice(const UiChoice& c, std::string* error) {
  const TW_UINT16 oldType = pixelType_, oldDepth = bitDepth_;
  const unsigned oldRes = resolution_;
  const double ol = left_, ot = top_, orr = right_, ob = bottom_;
  pixelType_ = c.pixelType;
  if (pixelType_ == TWPT_BW) bitDepth_ = 1;
  else if (bitDepth_ == 1) bitDepth_ = 8;
  resolution_ = c.resolution;
  left_ = std::clamp(c.leftIn, 0.0, kBedWidthIn);
  top_ = std::clamp(c.topIn, 0.0, kBedHeightIn);
  right_ = std::clamp(c.rightIn, 0.0, kBedWidthIn);
  bottom_ = std::clamp(c.bottomIn, 0.0, kBedHeightIn);
  // Tested after clamping, which can collapse an area: edges at 9 and 10 inches both become 8.5,
  // leaving no width.
  if (right_ <= left_ || bottom_ <= top_ || !PlanScan(error)) {
    // An error text is present when the plan refused. An empty one means that the size test
    // failed, so the caller should pass in an empty string.
    if (error->empty()) *error = "the area is empty";
    pixelType_ = oldType, bitDepth_ = oldDepth, resolution_ = oldRes;
    left_ = ol, top_ = ot, right_ = orr, bottom_ = ob;
    return false;
  }
  supportedSize_ = TWSS_NONE;
  return true;
}

// The dialog's scan button ends here. The plan is made anew from the present settings, and the
// transfer itself waits until the application asks for it.
bool Session::UiScan(std::string* error) {
  if (state_ != 5) {
    *error = "the source is not waiting for a scan";
    return false;
  }
  if (!PlanScan(error)) return false;
  state_ = 6;
  Notify(MSG_XFERREADY);
  return true;
}

void Session::UiCancel() {
  // Only a request: the state changes when the application answers by disabling or closing the
  // source.
  if (state_ == 5) Notify(MSG_CLOSEDSREQ);
}

// Scans in colour at 50 per inch with a request of its own, leaving the application's settings,
// planned_ and the state untouched. The dialog can therefore preview as often as it likes before
// the real scan.
bool Session::Preview(std::vector<uint8_t>* rgb, uint32_t* width, uint32_t* height, std::string* error) {
  if (state_ != 5 || scanner_.Scanning()) {
    *error = "the scanner is busy";
    return false;
  }
  host::ScanRequest r;
  r.mode = host::ScanModeKind::Color;
  r.resolution = 50;
  host::ScanGeometry g;
  Failure failure;
  if (!scanner_.Start(r, &g, &failure)) {
    *error = failure.text;
    return false;
  }
  try {
    // The buffer is sized after the start, because the geometry is known only then. Running out of
    // memory must therefore stop the scan.
    rgb->resize(size_t{g.bytesPerLine} * g.lines);
  } catch (const std::bad_alloc&) {
    scanner_.Stop();
    *error = "not enough memory";
    return false;
  }
  const bool ok = scanner_.Read(rgb->data(), g.lines, &failure);
  // Stopped on success as well as on failure, so the real scan finds the scanner idle. The width
  // and height are written only on success.
  scanner_.Stop();
  if (!ok) {
    *error = failure.text;
    return false;
  }
  *width = g.pixelsPerLine;
  *height = g.lines;
  return true;
}

// ---------------------------------------------------------------- transfers

Session::Result Session::ImageInfo(TW_IMAGEINFO* info) {
  const ImageShape s = Shape();
  // The per-sample array has more entries than channels, and clearing the structure leaves the
  // unused ones at 0.
  std::memset(info, 0, sizeof *info);
  info->XResolution = ToFix32(resolution_);
  info->YResolution = ToFix32(resolution_);
  info->ImageWidth = static_cast<TW_INT32>(s.width);
  info->ImageLength = static_cast<TW_INT32>(s.height);
  info->SamplesPerPixel = static_cast<TW_INT16>(s.channels);
  for (unsigned i = 0; i < s.channels; ++i) info->BitsPerSample[i] = static_cast<TW_INT16>(s.bitsPerSample);
  // RGB at 16 bits gives 3 * 16 = 48, and grey at 8 bits gives 8.
  info->BitsPerPixel = static_cast<TW_INT16>(s.channels * s.bitsPerSample);
  info->Planar = FALSE;
  info->PixelType = static_cast<TW_INT16>(pixelType_);
  info->Compression = TWCP_NONE;
  return {TWRC_SUCCESS, TWCC_SUCCESS};
}

Session::Result Session::ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* layout) {
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
      if (state_ > 6) return SeqError();
      if (msg == MSG_GETDEFAULT) {
        layout->Frame = TW_FRAME{ToFix32(0), ToFix32(0), ToFix32(ToUnits(kBedWidthIn)), ToFix32(ToUnits(kBedHeightIn))};
      } else {
        layout->Frame = FrameInUnits();
      }
      layout->DocumentNumber = layout->PageNumber = layout->FrameNumber = 1;
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    case MSG_SET: {
      if (state_ != 4) return SeqError();
      Result r;
      // Shares the checks with ICAP_FRAMES, so a layout and a frame capability accept the same
      // areas.
      SetValue(ICAP_FRAMES, TWTY_FRAME, 0, &layout->Frame, &r);
      // The caller gets the frame actually in force: the clamped one after a success, the old one
      // after a refusal.
      layout->Frame = FrameInUnits();
      return r;
    }
    case MSG_RESET:
      if (state_ != 4) return SeqError();
      left_ = top_ = 0;
      right_ = kBedWidthIn;
      bottom_ = kBedHeightIn;
      supportedSize_ = TWSS_NONE;
      layout->Frame = FrameInUnits();
      layout->DocumentNumber = layout->PageNumber = layout->FrameNumber = 1;
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

Session::Result Session::SetupFileXfer(TW_UINT16 msg, TW_SETUPFILEXFER* setup) {
  // Clears the whole name field and converts into one byte less than it holds, so the name stays
  // terminated. TWAIN passes file names in the system's ANSI code page.
  auto fill = [&](const std::wstring& name, TW_UINT16 format) {
    std::memset(setup->FileName, 0, sizeof setup->FileName);
    WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, setup->FileName, sizeof setup->FileName - 1,
                        nullptr, nullptr);
    setup->Format = format;
    setup->VRefNum = 0;
  };
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT: fill(fileName_, fileFormat_); return {TWRC_SUCCESS, TWCC_SUCCESS};
    case MSG_GETDEFAULT: {
      wchar_t temp[MAX_PATH];
      const DWORD n = GetTempPathW(MAX_PATH, temp);
      fill((n > 0 && n < MAX_PATH ? std::wstring(temp, n) : std::wstring()) + L"TWAIN.TMP", TWFF_BMP);
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    }
    case MSG_SET: {
      if (setup->Format != TWFF_BMP && setup->Format != TWFF_TIFF)
        return Fail(TWCC_BADVALUE, "the file formats are BMP and TIFF");
      const size_t n = strnlen(setup->FileName, sizeof setup->FileName);
      // A length equal to the field's size means no terminator was found, so the name has no
      // reliable end and is refused like an empty one.
      if (n == 0 || n == sizeof setup->FileName) return Fail(TWCC_BADVALUE, "no file name");
      wchar_t wide[sizeof setup->FileName];
      if (MultiByteToWideChar(CP_ACP, 0, setup->FileName, static_cast<int>(n), wide, static_cast<int>(n)) != static_cast<int>(n))
        return Fail(TWCC_BADVALUE, "the file name cannot be read");
      fileName_.assign(wide, n);
      // The format is the same setting as ICAP_IMAGEFILEFORMAT, so whichever is set last applies.
      fileFormat_ = setup->Format;
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    }
    case MSG_RESET:
      ResetAll();
      fill(fileName_, fileFormat_);
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

// Delivers the whole image in one call as a device-independent bitmap in global memory. Rows are
// read in chunks, which keeps the extra buffer small and lets the dialog show progress.
Session::Result Session::NativeXfer(TW_MEMREF data) {
  const ImageShape s = Shape();
  Failure failure;
  TW_HANDLE dib = GlobalAlloc(GHND, static_cast<SIZE_T>(s.DibBytes()));
  if (dib == nullptr) return Fail(TWCC_LOWMEMORY, "not enough memory for the image");
  auto* base = static_cast<uint8_t*>(GlobalLock(dib));
  // Memory comes before the scan, so a shortage is found without moving the scanner. base tells
  // the two failures apart in the branch below.
  if (base == nullptr || !StartScan(&failure)) {
    if (base != nullptr) GlobalUnlock(dib);
    GlobalFree(dib);
    if (base == nullptr) return Fail(TWCC_LOWMEMORY, "not enough memory for the image");
    pending_ = 1;  // the next end of transfer ends the session's transfers
    return FailWith(failure);
  }
  state_ = 7;
  WriteDibHeader(s, base);
  uint8_t* pixels = base + s.DibHeaderBytes();
  // About 1 MiB of rows a read: 1048576 / 7650 = 137 rows. The inner minimum avoids a division by
  // 0, and the outer one covers rows longer than the chunk.
  const uint32_t chunk = std::max<uint32_t>(1, kReadChunkBytes / std::max<uint32_t>(1, s.RowBytes()));
  bool ok = true;
  try {
    rows_.resize(size_t{s.RowBytes()} * std::min(chunk, s.height));
  } catch (const std::bad_alloc&) {
    failure.lowMemory = true;
    failure.text = "not enough memory for the scan";
    ok = false;
  }
  for (uint32_t done = 0; ok && done < s.height;) {
    const uint32_t n = std::min(chunk, s.height - done);
    if (!scanner_.Read(rows_.data(), n, &failure)) {
      ok = false;
      break;
    }
    for (uint32_t i = 0; i < n; ++i) {
      // A DIB is stored bottom row first: with 100 rows, scanned row 0 goes to position 99 and row
      // 99 to position 0.
      ToDibRow(s, rows_.data() + size_t{i} * s.RowBytes(),
               pixels + size_t{s.height - 1 - (done + i)} * s.DibRowBytes());
    }
    done += n;
    if (dialog_) dialog_->Progress(done, s.height);
  }
  scanner_.Stop();
  rows_.clear();
  rows_.shrink_to_fit();
  GlobalUnlock(dib);
  if (!ok) {
    GlobalFree(dib);
    // Back to ready with one transfer left, so the application's MSG_ENDXFER brings the count to 0
    // and the source to state 5.
    state_ = 6;
    pending_ = 1;
    return FailWith(failure);
  }
  *static_cast<TW_HANDLE*>(data) = dib;
  // The handle now belongs to the application. The state stays 7 until it acknowledges the image
  // with MSG_ENDXFER.
  return {TWRC_XFERDONE, TWCC_SUCCESS};
}

// Hands out one strip of rows a call, with rowsDone_ as the position between calls. The first call
// starts the scan, and the one that reaches the last row reports TWRC_XFERDONE.
Session::Result Session::MemoryXfer(TW_IMAGEMEMXFER* xfer) {
  const ImageShape s = Shape();
  const uint32_t rowBytes = s.RowBytes();
  void* out = nullptr;
  const bool isHandle = (xfer->Memory.Flags & TWMF_HANDLE) != 0;
  // Checked before the scan starts, so a buffer that is too small costs nothing and the
  // application can retry from state 6.
  if (xfer->Memory.TheMem == nullptr || xfer->Memory.Length < rowBytes)
    return Fail(TWCC_BADVALUE, "the buffer holds less than one row");
  Failure failure;
  if (state_ == 6) {
    if (!StartScan(&failure)) {
      pending_ = 1;
      return FailWith(failure);
    }
    state_ = 7;
  }
  out = isHandle ? Lock(xfer->Memory.TheMem) : xfer->Memory.TheMem;
  if (out == nullptr) return Fail(TWCC_BADVALUE, "the buffer cannot be locked");
  // Whole rows only: a buffer of 260100 bytes takes 34 rows of 7650. For 3300 lines that makes 97
  // full strips, and the last call returns the remaining 2.
  const uint32_t rows = std::min(xfer->Memory.Length / rowBytes, s.height - rowsDone_);
  auto* bytes = static_cast<uint8_t*>(out);
  const bool ok = rows == 0 || scanner_.Read(bytes, rows, &failure);
  if (ok) {
    // Converts in place, with the same row as source and target.
    for (uint32_t i = 0; i < rows; ++i) ToMemoryRow(s, bytes + size_t{i} * rowBytes, bytes + size_t{i} * rowBytes);
  }
  if (isHandle) Unlock(xfer->Memory.TheMem);
  if (!ok) {
    // The image is lost; the application ends the transfer.
    scanner_.Stop();
    // The state stays 7, and a count of 1 makes the application's MSG_ENDXFER the last one.
    pending_ = 1;
    return FailWith(failure);
  }
  xfer->Compression = TWCP_NONE;
  xfer->BytesPerRow = rowBytes;
  xfer->Columns = s.width;
  xfer->Rows = rows;
  xfer->XOffset = 0;
  // The offset of this strip's first row, so it must be set before rowsDone_ moves on.
  xfer->YOffset = rowsDone_;
  xfer->BytesWritten = rows * rowBytes;
  rowsDone_ += rows;
  if (dialog_) dialog_->Progress(rowsDone_, s.height);
  if (rowsDone_ >= s.height) {
    scanner_.Stop();
    return {TWRC_XFERDONE, TWCC_SUCCESS};
  }
  return {TWRC_SUCCESS, TWCC_SUCCESS};
}

// Writes the image to the file named by the setup, row by row in chunks. The result of the first
// failure is kept in fault, because Fail has recorded its text at that moment.
Session::Result Session::FileXfer() {
  const ImageShape s = Shape();
  ImageFileWriter writer;
  std::string error;
  // Checked again because the file format can still be changed in states 5 and 6, after the plan
  // approved the combination.
  if (!CheckMechanism(&error)) return Fail(TWCC_BADVALUE, error);
  const auto format = fileFormat_ == TWFF_TIFF ? ImageFileWriter::Format::Tiff : ImageFileWriter::Format::Bmp;
  // The file is opened before the scan, so a bad path or a write-protected folder is reported
  // without moving the scanner.
  if (!writer.Begin(fileName_, format, s, &error)) return Fail(TWCC_FILEWRITEERROR, error);
  Failure failure;
  if (!StartScan(&failure)) {
    pending_ = 1;
    return FailWith(failure);
  }
  state_ = 7;
  const uint32_t chunk = std::max<uint32_t>(1, kReadChunkBytes / std::max<uint32_t>(1, s.RowBytes()));
  bool ok = true;
  Result fault{TWRC_SUCCESS, TWCC_SUCCESS};
  try {
    rows_.resize(size_t{s.RowBytes()} * std::min(chunk, s.height));
  } catch (const std::bad_alloc&) {
    fault = Fail(TWCC_LOWMEMORY);
    ok = false;
  }
  for (uint32_t done = 0; ok && done < s.height;) {
    const uint32_t n = std::min(chunk, s.height - done);
    if (!scanner_.Read(rows_.data(), n, &failure)) {
      fault = FailWith(failure);
      ok = false;
      break;
    }
    for (uint32_t i = 0; ok && i < n; ++i) {
      // Rows go over in scan order with their index, leaving their placement in the file to the
      // writer.
      if (!writer.WriteRow(done + i, rows_.data() + size_t{i} * s.RowBytes(), &error)) {
        fault = Fail(TWCC_FILEWRITEERROR, error);
        ok = false;
      }
    }
    done += n;
    if (dialog_) dialog_->Progress(done, s.height);
  }
  scanner_.Stop();
  rows_.clear();
  rows_.shrink_to_fit();
  // Completing the file can fail as well, so the transfer counts as done only after this step.
  if (ok && !writer.Finish(&error)) {
    fault = Fail(TWCC_FILEWRITEERROR, error);
    ok = false;
  }
  if (!ok) {
    writer.Abandon();
    state_ = 6;
    pending_ = 1;
    return fault;
  }
  return {TWRC_XFERDONE, TWCC_SUCCESS};
}

// Closes the current image, stopping a scan the application gave up midway. With a count of 3 it
// leaves 2 and returns to state 6; at 0 the source falls back to state 5. Failed transfers set the
// count to 1 to reach that end.
void Session::EndTransfer() {
  AbortScan();
  if (pending_ > 0) --pending_;
  if (pending_ > 0) {
    state_ = 6;
    return;
  }
  state_ = 5;
  // With the dialog shown the user may scan again; without it the source
  // waits for the application to disable it.
  if (dialog_) dialog_->Ready();
}

Session::Result Session::PendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* pending) {
  switch (msg) {
    case MSG_GET:
      // The count includes the current image. Below state 6 nothing is on offer, so 0 is reported
      // whatever pending_ holds from the enabling.
      pending->Count = static_cast<TW_UINT16>(state_ >= 6 ? pending_ : 0);
      pending->EOJ = 0;
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    case MSG_ENDXFER:
      if (state_ != 6 && state_ != 7) return SeqError();
      EndTransfer();
      // EndTransfer has already settled the state, so state 6 here means that more images follow.
      pending->Count = static_cast<TW_UINT16>(state_ == 6 ? pending_ : 0);
      pending->EOJ = 0;
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    case MSG_RESET:
      // Discards all remaining images at once, but not from the middle of one: a transfer in state
      // 7 has to be finished with MSG_ENDXFER first.
      if (state_ != 6) return SeqError();
      AbortScan();
      pending_ = 0;
      state_ = 5;
      if (dialog_) dialog_->Ready();
      pending->Count = 0;
      pending->EOJ = 0;
      return {TWRC_SUCCESS, TWCC_SUCCESS};
    case MSG_STOPFEEDER: return Fail(TWCC_BADPROTOCOL);
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

}  // namespace zds
