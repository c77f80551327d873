/*
 * Runs the data source's modeless settings window as a front for a Session, which holds the
 * current choice. Load copies that choice into the controls, and Store reads them back and hands
 * the result to ApplyChoice, so the controls are only a draft until it accepts them. Areas are
 * inches in the code and millimetres in the edit boxes. Proc ties the window to its object and
 * passes messages to Handle, which starts previews, scans and drags. A started scan leaves its
 * buttons disabled until Ready is called, while Progress updates the status line.
 */
#include "windows/twain/dialog.h"

#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "windows/twain/session.h"

namespace zds {

namespace {

// The whole bed in inches, 8.5 by 11.7. The preview control stands for exactly this area, so Drag
// and DrawPreview both scale by these two values and must stay in step.
constexpr double kBedWidthIn = 2550.0 / 300.0;
constexpr double kBedHeightIn = 3510.0 / 300.0;

struct ModeChoice {
  const wchar_t* name;
  TW_UINT16 type;
};
// The position here is also the row in the mode box: Load adds the names in this order and Store
// uses the selected row as an index. The box must therefore keep insertion order.
constexpr ModeChoice kModes[] = {{L"Colour", TWPT_RGB}, {L"Grey", TWPT_GRAY}, {L"Black and white", TWPT_BW}};

// Converts UTF-8 in two passes, first to learn the length and then to fill the string. The
// explicit size keeps a terminator out of the count; a zero size would make the call fail, hence
// the early return.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Rounds to a tenth of a millimetre, so 8.5 inches shows as 215.9 and a value read back by GetMm
// can differ slightly from the one set.
void SetMm(HWND dialog, int id, double inches) {
  wchar_t text[32];
  swprintf(text, 32, L"%.1f", inches * 25.4);
  SetDlgItemTextW(dialog, id, text);
}

// Accepts a number followed by nothing but spaces: "12.5 " passes, while an empty box, "12.5mm"
// and "inf" fail and leave `*inches` untouched. Negative numbers pass, so range checks are left to
// ApplyChoice.
bool GetMm(HWND dialog, int id, double* inches) {
  wchar_t text[32] = {};
  GetDlgItemTextW(dialog, id, text, 31);
  wchar_t* end = nullptr;
  const double mm = wcstod(text, &end);
  if (end == text || !std::isfinite(mm)) return false;
  while (*end == L' ') ++end;
  if (*end != L'\0') return false;
  *inches = mm / 25.4;
  return true;
}

}  // namespace

// The window keeps a raw pointer to this object, so it has to go first. Messages sent during
// DestroyWindow still reach Handle while the members are alive.
Dialog::~Dialog() {
  if (window_ != nullptr) DestroyWindow(window_);
}

// Proc has already set window_ by the time the create call returns, because WM_INITDIALOG is sent
// from inside it and Load needs the handle.
bool Dialog::Show(HWND parent, std::string* error) {
  window_ = CreateDialogParamW(module_, MAKEINTRESOURCEW(kDialogId), parent, Proc,
                               reinterpret_cast<LPARAM>(this));
  if (window_ == nullptr) {
    *error = "system error " + std::to_string(GetLastError());
    return false;
  }
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
  return true;
}

// True means that IsDialogMessageW has already processed the message, so the caller must not
// translate or dispatch it again. This is what makes Tab, Enter and Escape work in a modeless
// dialog.
bool Dialog::IsMessage(MSG* message) {
  return window_ != nullptr && IsDialogMessageW(window_, message);
}

void Dialog::Status(const std::string& text) {
  if (window_ != nullptr) SetDlgItemTextW(window_, kStatusId, Wide(text).c_str());
}

void Dialog::Progress(uint32_t done, uint32_t total) {
  if (window_ == nullptr || !session_->Indicators() || total == 0) return;
  char text[64];
  // Widened to 64 bits because done * 100 would overflow 32 bits above 42,949,672. For example,
  // 1100 of 3300 gives 33.
  std::snprintf(text, sizeof text, "Scanning: %u%%", static_cast<unsigned>(uint64_t{done} * 100 / total));
  Status(text);
  // Paints the status line at once, without waiting for the message loop to get round to it.
  UpdateWindow(GetDlgItem(window_, kStatusId));
}

// Undoes the disabling done when the Scan button started a scan.
void Dialog::Ready() {
  if (window_ == nullptr) return;
  EnableWindow(GetDlgItem(window_, IDOK), TRUE);
  EnableWindow(GetDlgItem(window_, kPreviewButtonId), TRUE);
  Status("Done. Scan again, or Cancel to close.");
}

// Refills both lists from scratch, so it can be called again. If the session's mode or resolution
// is not in a list, that box has no selection and Store will ask for one.
void Dialog::Load() {
  const UiChoice c = session_->CurrentChoice();
  HWND mode = GetDlgItem(window_, kModeId);
  SendMessageW(mode, CB_RESETCONTENT, 0, 0);
  for (size_t i = 0; i < std::size(kModes); ++i) {
    SendMessageW(mode, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kModes[i].name));
    if (kModes[i].type == c.pixelType) SendMessageW(mode, CB_SETCURSEL, i, 0);
  }
  HWND res = GetDlgItem(window_, kResolutionId);
  SendMessageW(res, CB_RESETCONTENT, 0, 0);
  const auto& list = session_->Facts().resolutions;
  for (size_t i = 0; i < list.size(); ++i) {
    wchar_t text[16];
    swprintf(text, 16, L"%u", list[i]);
    SendMessageW(res, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    if (list[i] == c.resolution) SendMessageW(res, CB_SETCURSEL, i, 0);
  }
  SetMm(window_, kLeftId, c.leftIn);
  SetMm(window_, kTopId, c.topIn);
  SetMm(window_, kWidthId, c.rightIn - c.leftIn);
  SetMm(window_, kHeightId, c.bottomIn - c.topIn);
}

// Returns true only when the session took the whole choice. On any failure the reason goes to the
// status line and the typed values stay in the controls for correction.
bool Dialog::Store() {
  UiChoice c;
  const LRESULT mode = SendDlgItemMessageW(window_, kModeId, CB_GETCURSEL, 0, 0);
  const LRESULT res = SendDlgItemMessageW(window_, kResolutionId, CB_GETCURSEL, 0, 0);
  const auto& list = session_->Facts().resolutions;
  // CB_GETCURSEL gives -1 when nothing is selected; the upper bounds protect the two index lookups
  // below.
  if (mode < 0 || mode >= static_cast<LRESULT>(std::size(kModes)) || res < 0 ||
      res >= static_cast<LRESULT>(list.size())) {
    Status("Choose a mode and a resolution.");
    return false;
  }
  c.pixelType = kModes[mode].type;
  c.resolution = list[static_cast<size_t>(res)];
  double w = 0, h = 0;
  if (!GetMm(window_, kLeftId, &c.leftIn) || !GetMm(window_, kTopId, &c.topIn) ||
      !GetMm(window_, kWidthId, &w) || !GetMm(window_, kHeightId, &h)) {
    Status("The area is given in millimetres.");
    return false;
  }
  // The boxes hold left, top, width and height, but the session takes edges: left 1 and width 3
  // inches become right 4.
  c.rightIn = c.leftIn + w;
  c.bottomIn = c.topIn + h;
  std::string error;
  if (!session_->ApplyChoice(c, &error)) {
    Status(error);
    return false;
  }
  // Redraws the red frame for the new area. No erase is needed, as DrawPreview covers the whole
  // control.
  InvalidateRect(GetDlgItem(window_, kPreviewId), nullptr, FALSE);
  return true;
}

RECT Dialog::PreviewRect() {
  RECT r;
  HWND preview = GetDlgItem(window_, kPreviewId);
  GetWindowRect(preview, &r);
  // Turns the two screen corners into the dialog's client coordinates, the same ones its mouse
  // messages carry.
  MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Turns two mouse points, in any order, into an area on the bed. In a control 200 pixels wide, x =
// 50 from its left edge is 0.25 of the width, or 2.125 inches.
void Dialog::Drag(POINT from, POINT to) {
  const RECT r = PreviewRect();
  const double w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return;
  // The mouse is captured during a drag and may be released outside the preview, so positions are
  // clamped to the bed's edges.
  auto x = [&](LONG px) { return std::clamp((px - r.left) / w, 0.0, 1.0) * kBedWidthIn; };
  auto y = [&](LONG py) { return std::clamp((py - r.top) / h, 0.0, 1.0) * kBedHeightIn; };
  const double l = std::min(x(from.x), x(to.x)), rr = std::max(x(from.x), x(to.x));
  const double t = std::min(y(from.y), y(to.y)), b = std::max(y(from.y), y(to.y));
  // A plain click or a drag under 0.05 inch (1.27 mm) either way leaves the area as it was.
  if (rr - l < 0.05 || b - t < 0.05) return;
  SetMm(window_, kLeftId, l);
  SetMm(window_, kTopId, t);
  SetMm(window_, kWidthId, rr - l);
  SetMm(window_, kHeightId, b - t);
  Store();
}

void Dialog::DrawPreview(const DRAWITEMSTRUCT* item) {
  HDC dc = item->hDC;
  const RECT r = item->rcItem;
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
  if (!preview_.empty()) {
    // A top-down 24-bit DIB of the preview (RGB turned to BGR, rows padded).
    const uint32_t stride = (previewWidth_ * 3 + 3) & ~3u;
    std::vector<uint8_t> bgr(size_t{stride} * previewHeight_);
    for (uint32_t y = 0; y < previewHeight_; ++y) {
      for (uint32_t x = 0; x < previewWidth_; ++x) {
        const uint8_t* s = &preview_[(size_t{y} * previewWidth_ + x) * 3];
        uint8_t* d = &bgr[size_t{y} * stride + x * 3];
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
      }
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = static_cast<LONG>(previewWidth_);
    // A negative height marks the rows as top-down, matching the order of preview_.
    info.bmiHeader.biHeight = -static_cast<LONG>(previewHeight_);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    SetStretchBltMode(dc, HALFTONE);
    StretchDIBits(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, 0, 0,
                  static_cast<int>(previewWidth_), static_cast<int>(previewHeight_), bgr.data(), &info,
                  DIB_RGB_COLORS, SRCCOPY);
  } else {
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }
  FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  // The scan area.
  const UiChoice c = session_->CurrentChoice();
  const double w = r.right - r.left, h = r.bottom - r.top;
  // The reverse of the scaling in Drag: inches over bed size, times the control's size in pixels.
  RECT area{r.left + static_cast<LONG>(c.leftIn / kBedWidthIn * w),
            r.top + static_cast<LONG>(c.topIn / kBedHeightIn * h),
            r.left + static_cast<LONG>(c.rightIn / kBedWidthIn * w),
            r.top + static_cast<LONG>(c.bottomIn / kBedHeightIn * h)};
  HPEN pen = CreatePen(PS_SOLID, 2, RGB(220, 0, 0));
  HGDIOBJ oldPen = SelectObject(dc, pen);
  // The hollow brush keeps Rectangle from painting over the preview inside the frame.
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
  Rectangle(dc, area.left, area.top, area.right, area.bottom);
  SelectObject(dc, oldBrush);
  // The pen must be deselected before DeleteObject, since a pen still selected into a device
  // context cannot be deleted properly.
  SelectObject(dc, oldPen);
  DeleteObject(pen);
}

INT_PTR CALLBACK Dialog::Proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  // `l` is the `this` pointer that Show passed. It is stored before Handle runs, since Load and
  // Status need window_. Messages that arrive earlier find a null pointer and get FALSE, the
  // default handling.
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(window, DWLP_USER, l);
    reinterpret_cast<Dialog*>(l)->window_ = window;
  }
  auto* self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(window, DWLP_USER));
  return self != nullptr ? self->Handle(message, w, l) : FALSE;
}

INT_PTR Dialog::Handle(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_INITDIALOG:
      Load();
      Status("Place the document on the glass.");
      return TRUE;
    case WM_DRAWITEM:
      if (w == kPreviewId) {
        DrawPreview(reinterpret_cast<const DRAWITEMSTRUCT*>(l));
        return TRUE;
      }
      break;
    case WM_LBUTTONDOWN: {
      const POINT p{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
      const RECT r = PreviewRect();
      if (PtInRect(&r, p)) {
        dragging_ = true;
        dragFrom_ = p;
        // Capture makes the button release arrive here even when the mouse has left the dialog.
        SetCapture(window_);
      }
      return TRUE;
    }
    case WM_LBUTTONUP:
      if (dragging_) {
        dragging_ = false;
        ReleaseCapture();
        Drag(dragFrom_, POINT{GET_X_LPARAM(l), GET_Y_LPARAM(l)});
      }
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(w)) {
        case IDOK:
          if (Store()) {
            std::string error;
            // Both buttons go off before UiScan so that no second scan or preview can start from
            // here meanwhile. On success they stay off until Ready; only a failed start turns them
            // back on below.
            EnableWindow(GetDlgItem(window_, IDOK), FALSE);
            EnableWindow(GetDlgItem(window_, kPreviewButtonId), FALSE);
            Status("Scanning...");
            if (!session_->UiScan(&error)) {
              Status(error);
              EnableWindow(GetDlgItem(window_, IDOK), TRUE);
              EnableWindow(GetDlgItem(window_, kPreviewButtonId), TRUE);
            }
          }
          return TRUE;
        case IDCANCEL: session_->UiCancel(); return TRUE;
        case kPreviewButtonId: {
          Status("Previewing...");
          UpdateWindow(window_);
          std::string error;
          HCURSOR old = SetCursor(LoadCursor(nullptr, IDC_WAIT));
          const bool ok = session_->Preview(&preview_, &previewWidth_, &previewHeight_, &error);
          SetCursor(old);
          // An empty buffer makes DrawPreview paint plain white, so pixels and sizes left by a
          // failed preview are never used together.
          if (!ok) preview_.clear();
          Status(ok ? "Drag on the preview to choose the area." : "Preview failed: " + error);
          InvalidateRect(GetDlgItem(window_, kPreviewId), nullptr, FALSE);
          return TRUE;
        }
        case kModeId:
        case kResolutionId:
          // Only a change made by the user sends CBN_SELCHANGE; the CB_SETCURSEL calls in Load do
          // not, so filling the boxes does not trigger a Store.
          if (HIWORD(w) == CBN_SELCHANGE) Store();
          return TRUE;
        case kLeftId:
        case kTopId:
        case kWidthId:
        case kHeightId:
          // Waits until the box loses focus, so half-typed numbers are not applied.
          if (HIWORD(w) == EN_KILLFOCUS) Store();
          return TRUE;
      }
      break;
    // Closing goes the same way as Cancel. The window is not destroyed here but by the destructor.
    case WM_CLOSE: session_->UiCancel(); return TRUE;
  }
  return FALSE;
}

}  // namespace zds
