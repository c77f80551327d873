// One TWAIN session of the data source: its identity, states 3 to 7, the
// capabilities, the transfers and the dialog. The library keeps one driver
// state a process, so there is one session.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/hostlib/scan_request.h"
#include "windows/twain/image_format.h"
#include "windows/twain/scanner.h"
#include "windows/twain/twain_protocol.h"

namespace zds {


// What the dialog shows and sets.
struct UiChoice {
  TW_UINT16 pixelType = TWPT_RGB;
  unsigned resolution = 300;
  double leftIn = 0, topIn = 0, rightIn = 0, bottomIn = 0;  // inches
};

// A forward declaration is enough because Session holds the dialog by unique_ptr alone. Deleting
// through that pointer needs the complete type, so the destructor is only declared here and
// belongs in a file that sees Dialog's definition.
class Dialog;

class Session {
 public:
  explicit Session(HMODULE self);
  ~Session();

  TW_UINT16 Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

  // The dialog's requests.
  const ScannerFacts& Facts() const { return scanner_.Facts(); }
  UiChoice CurrentChoice() const;
  bool ApplyChoice(const UiChoice& choice, std::string* error);
  bool UiScan(std::string* error);
  void UiCancel();
  bool Preview(std::vector<uint8_t>* rgb, uint32_t* width, uint32_t* height, std::string* error);
  bool Indicators() const { return indicators_; }
  bool IsOpen() const { return state_ >= 4; }

 private:
  // A TWAIN call returns only rc. The application fetches cc afterwards with DAT_STATUS, so the
  // two travel together until Finish takes them.
  struct Result {
    TW_UINT16 rc;
    TW_UINT16 cc;
  };

  TW_UINT16 Finish(Result r);
  Result Fail(TW_UINT16 cc, std::string text = {});
  Result FailWith(const Failure& failure);
  Result SeqError() { return Fail(TWCC_SEQERROR); }

  Result Identity(TW_IDENTITY* origin, TW_UINT16 msg, TW_MEMREF data);
  Result Capability(TW_UINT16 msg, TW_CAPABILITY* cap);
  Result UserInterface(TW_UINT16 msg, TW_USERINTERFACE* ui);
  Result PendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* pending);
  Result ImageInfo(TW_IMAGEINFO* info);
  Result ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* layout);
  Result NativeXfer(TW_MEMREF data);
  Result MemoryXfer(TW_IMAGEMEMXFER* xfer);
  Result FileXfer();
  Result SetupFileXfer(TW_UINT16 msg, TW_SETUPFILEXFER* setup);
  Result StatusUtf8(TW_STATUSUTF8* status);
  Result Event(TW_EVENT* event);

  // Capabilities.
  Result CapGet(TW_UINT16 msg, TW_CAPABILITY* cap);
  Result CapSet(TW_CAPABILITY* cap);
  Result CapReset(TW_CAPABILITY* cap);
  void ResetAll();
  // `value` holds the raw bits of an item of up to 32 bits, whose meaning depends on `type`. A
  // TW_FRAME is four TW_FIX32, 16 bytes, and does not fit, so it comes through its own pointer.
  bool SetValue(TW_UINT16 capId, TW_UINT16 type, uint32_t value, const TW_FRAME* frame, Result* r);

  // Memory the application receives (containers, images, texts).
  TW_HANDLE Alloc(size_t bytes);
  void Free(TW_HANDLE handle);
  void* Lock(TW_HANDLE handle);
  void Unlock(TW_HANDLE handle);

  // Scanning.
  host::ScanRequest Request() const;
  ImageShape Shape() const;
  bool PlanScan(std::string* error);
  bool CheckMechanism(std::string* error) const;
  bool StartScan(Failure* failure);
  void AbortScan();
  void Notify(TW_UINT16 msg);
  void EndTransfer();
  void CloseSource();

  // Units.
  double ToUnits(double inches) const;
  // The reverse of ToUnits. For TWUN_PIXELS the factor is the resolution: 600 pixels at 300 per
  // inch are 2 inches.
  double FromUnits(double value) const;
  TW_FRAME FrameInUnits() const;

  HMODULE self_;
  // State 3 is loaded but not open, 4 open, 5 enabled, 6 ready to transfer and 7 transferring, so
  // IsOpen holds from 4 up.
  int state_ = 3;
  TW_IDENTITY identity_{};
  TW_IDENTITY app_{};
  TW_ENTRYPOINT entry_{};
  bool haveEntry_ = false;
  TW_CALLBACK callback_{};
  bool haveCallback_ = false;
  TW_UINT16 condition_ = TWCC_SUCCESS;
  TW_UINT16 textCondition_ = TWCC_SUCCESS;
  std::string text_;

  Scanner scanner_;
  std::unique_ptr<Dialog> dialog_;
  bool showUi_ = false;

  // Capability values.
  TW_UINT16 pixelType_ = TWPT_RGB;
  TW_UINT16 bitDepth_ = 8;
  TW_UINT16 units_ = TWUN_INCHES;
  TW_UINT16 xferMech_ = TWSX_NATIVE;
  TW_UINT16 fileFormat_ = TWFF_BMP;
  unsigned resolution_ = 300;
  // The frame stays in inches whatever units_ says, so a change of units leaves the area as it is
  // and only the numbers given to the application differ: a right edge of 8.5 is 21.59 in
  // centimetres.
  double left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;  // inches
  TW_UINT16 supportedSize_ = TWSS_NONE;
  // In CAP_XFERCOUNT, -1 stands for as many images as the source can deliver.
  TW_INT16 xferCount_ = -1;
  bool indicators_ = true;
  std::wstring fileName_;
  TW_UINT16 setupFormat_ = TWFF_BMP;

  // The transfer.
  int pending_ = 0;
  host::ScanGeometry planned_;
  host::ScanGeometry geometry_;
  uint32_t rowsDone_ = 0;
  std::vector<uint8_t> rows_;
};

}  // namespace zds
