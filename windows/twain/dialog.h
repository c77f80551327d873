// The source's own dialog, shown when the application enables it with
// ShowUI: mode, resolution, scan area (millimetres, or dragged on the
// preview), Preview, Scan and Cancel. Modeless: its messages come through
// the application's loop.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zds {

class Session;

// Control and dialog ids (also used by ZeltoDS.rc).
enum DialogId {
  kDialogId = 100,
  kModeId = 1001,
  kResolutionId = 1002,
  kLeftId = 1003,
  kTopId = 1004,
  kWidthId = 1005,
  kHeightId = 1006,
  kPreviewId = 1007,
  kPreviewButtonId = 1008,
  kStatusId = 1009,
};

class Dialog {
 public:
  Dialog(Session* session, HMODULE module) : session_(session), module_(module) {}
  ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  bool Show(HWND parent, std::string* error);
  bool IsMessage(MSG* message);
  // The transfer's progress, shown when the application wants indicators.
  void Progress(uint32_t done, uint32_t total);
  // The transfers are done: the user may scan again.
  void Ready();

 private:
  static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM w, LPARAM l);
  INT_PTR Handle(UINT message, WPARAM w, LPARAM l);
  void Load();
  bool Store();
  void Status(const std::string& text);
  void DrawPreview(const DRAWITEMSTRUCT* item);
  RECT PreviewRect();
  void Drag(POINT from, POINT to);

  Session* session_;
  HMODULE module_;
  HWND window_ = nullptr;
  std::vector<uint8_t> preview_;  // RGB rows of the whole bed
  uint32_t previewWidth_ = 0, previewHeight_ = 0;
  bool dragging_ = false;
  POINT dragFrom_{};
};

}  // namespace zds
