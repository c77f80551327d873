// Calibration debug dumps: behind the registry switch "LogFile", every
// reference calibration leaves a colour bitmap of its raw capture, a grey
// bitmap of the rows the mark search works on and a text log of the search
// in the temporary directory.
#pragma once

#include <cstdint>

#include "calibration/image_settings.h"
#include "calibration/reference_search.h"
#include "platform/platform.h"

namespace zelto {

inline constexpr const char* kColourBitmapName = "\\ZELTOTSD.Bmp";
inline constexpr const char* kGreyBitmapName = "\\ZELTOGRY.Bmp";
inline constexpr const char* kSearchLogName = "\\xPos.txt";

// The temporary directory is queried into a buffer of this size; a file
// whose full path would not fit in it is not written.
inline constexpr uint32_t kDumpPathBuffer = 256;
inline constexpr uint32_t kLogLineBuffer = 1000;

inline constexpr uint32_t kColourBitmapHeaderBytes = 54;
inline constexpr uint32_t kColourBitmapRowBytes = kShadingPixels * 3;
inline constexpr uint32_t kColourBitmapFileBytes =
    kColourBitmapHeaderBytes + kColourBitmapRowBytes * kReferenceLines;
inline constexpr uint32_t kGreyBitmapHeaderBytes = 54 + 1024;
inline constexpr uint32_t kGreyBitmapImageBytes = kShadingPixels * kSearchRows;
inline constexpr uint32_t kGreyBitmapFileBytes = kGreyBitmapHeaderBytes + kGreyBitmapImageBytes;

// The full path of a dump (`name` with its leading backslash) in the
// temporary directory. False when the directory is unknown or the path would
// not fit in kDumpPathBuffer bytes.
bool DumpPath(const char* name, char path[kDumpPathBuffer]);

// The two headers (file header then info header), and the grey palette.
void ComposeColourBitmapHeader(uint8_t header[kColourBitmapHeaderBytes]);
void ComposeGreyBitmapHeader(uint8_t header[kGreyBitmapHeaderBytes]);

// The bitmaps of a 100-line capture (5300 pixels a line).
void WriteColourBitmap(const int16_t* red, const int16_t* green, const int16_t* blue);
void WriteGreyBitmap(const int16_t* red, const int16_t* green, const int16_t* blue);

// The search log, kept open from its creation to the settled position.
class SearchLog {
 public:
  SearchLog() = default;
  SearchLog(const SearchLog&) = delete;
  SearchLog& operator=(const SearchLog&) = delete;
  ~SearchLog() { Close(); }

  // Creates the file and writes its first line. Without a file every later
  // step does nothing.
  void Create();
  void Rows(const MarkSearch& search);
  void Histogram(const MarkSearch& search);
  void Result(const MarkSearch& search, uint32_t beginLine, uint32_t beginPixel);
  void Close();

 private:
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  platform::Handle file_ = platform::kInvalidHandle;
};

}  // namespace zelto
