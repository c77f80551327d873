/*
 * Writes the diagnostic files of a reference calibration: two bitmaps, sent as headers and then
 * rows from the bottom up, and a text log that stays open between steps. Each one gets its path
 * from DumpPath and writes nothing when the path or the file cannot be had. No status is returned,
 * so a caller does not learn of a missing dump. The log needs Create before its other steps, and
 * they read search results that must already be filled in.
 */
#include "calibration/debug_dumps.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zelto {

namespace {

// Bitmap fields are little-endian; storing them byte by byte gives that order on any host and also
// works at unaligned offsets such as 2.
void Put16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The 14-byte file header and the 40-byte info header of an uncompressed,
// bottom-up Windows bitmap.
void ComposeHeaders(uint8_t* header, uint32_t fileBytes, uint32_t dataOffset, uint32_t width,
                    uint32_t height, uint32_t bitsPerPixel, uint32_t imageBytes) {
  // The fields not set below rely on this zeroing: 0 means no compression, and for the 8-bit
  // bitmap a colour count of 0 means the full 256-entry palette.
  std::memset(header, 0, 54);
  header[0] = 'B';
  header[1] = 'M';
  Put32(header + 2, fileBytes);
  Put32(header + 10, dataOffset);
  Put32(header + 14, 40);
  Put32(header + 18, width);
  // A positive height declares the rows bottom-up, which is why both writers send the last row
  // first.
  Put32(header + 22, height);
  Put16(header + 26, 1);
  Put16(header + 28, bitsPerPixel);
  Put32(header + 34, imageBytes);
}

// Drops the low 4 bits of a 12-bit sample, so 4095 becomes 255.
uint8_t Sample8(int16_t sample) { return static_cast<uint8_t>(sample / 16); }

}  // namespace

bool DumpPath(const char* name, char path[kDumpPathBuffer]) {
  const uint32_t length = platform::GetTempDirectoryPath(path, kDumpPathBuffer);
  // A length equal to the buffer size leaves no room for the terminator, so it counts as not
  // fitting.
  if (length == 0 || length >= kDumpPathBuffer) return false;
  const std::size_t nameLength = std::strlen(name);
  // The 1 is the terminator: with the 9-character log name, a directory of 246 characters just
  // fits and one of 247 is refused.
  if (length + nameLength + 1 > kDumpPathBuffer) return false;
  std::memcpy(path + length, name, nameLength + 1);
  return true;
}

void ComposeColourBitmapHeader(uint8_t header[kColourBitmapHeaderBytes]) {
  // Bitmap rows must be a multiple of 4 bytes long. 5300 pixels make 15,900 bytes here and 5300 in
  // the grey bitmap, so neither needs padding; another width might.
  ComposeHeaders(header, kColourBitmapFileBytes, kColourBitmapHeaderBytes, kShadingPixels,
                 kReferenceLines, 24, kColourBitmapRowBytes * kReferenceLines);
}

void ComposeGreyBitmapHeader(uint8_t header[kGreyBitmapHeaderBytes]) {
  ComposeHeaders(header, kGreyBitmapFileBytes, kGreyBitmapHeaderBytes, kShadingPixels, kSearchRows,
                 8, kGreyBitmapImageBytes);
  uint8_t* palette = header + 54;
  for (uint32_t i = 0; i < 256; ++i) {
    // Equal blue, green and red make entry i the grey of level i, so luminance bytes serve
    // directly as palette indexes.
    palette[4 * i] = static_cast<uint8_t>(i);
    palette[4 * i + 1] = static_cast<uint8_t>(i);
    palette[4 * i + 2] = static_cast<uint8_t>(i);
    palette[4 * i + 3] = 0;
  }
}

void WriteColourBitmap(const int16_t* red, const int16_t* green, const int16_t* blue) {
  char path[kDumpPathBuffer];
  if (!DumpPath(kColourBitmapName, path)) return;
  // One row is enough, since each is converted and written before the next overwrites it.
  uint8_t* row = static_cast<uint8_t*>(platform::AllocatePages(kColourBitmapRowBytes));
  if (row == nullptr) return;
  uint8_t header[kColourBitmapHeaderBytes];
  ComposeColourBitmapHeader(header);
  const platform::Handle file = platform::CreateOutputFile(path);
  if (file != platform::kInvalidHandle) {
    platform::WriteOutputFile(file, header, 14);
    platform::WriteOutputFile(file, header + 14, 40);
    // Bottom row first, so that capture line 0 is the top of the picture.
    for (uint32_t n = 0; n < kReferenceLines; ++n) {
      const uint32_t line = kReferenceLines - 1 - n;
      const uint32_t at = line * kShadingPixels;
      for (uint32_t x = 0; x < kShadingPixels; ++x) {
        // 24-bit bitmap pixels are stored blue first.
        row[3 * x] = Sample8(blue[at + x]);
        row[3 * x + 1] = Sample8(green[at + x]);
        row[3 * x + 2] = Sample8(red[at + x]);
      }
      platform::WriteOutputFile(file, row, kColourBitmapRowBytes);
    }
    platform::CloseOutputFile(file);
  }
  platform::FreePages(row);
}

void WriteGreyBitmap(const int16_t* red, const int16_t* green, const int16_t* blue) {
  char path[kDumpPathBuffer];
  if (!DumpPath(kGreyBitmapName, path)) return;
  uint8_t* image = static_cast<uint8_t*>(platform::AllocatePages(kGreyBitmapImageBytes));
  if (image == nullptr) return;
  // The image is built top row first; the write loop below reverses the order.
  for (uint32_t k = 0; k < kSearchRows; ++k) {
    ComputeLuminanceRow(red, green, blue, k, image + k * kShadingPixels);
  }
  uint8_t header[kGreyBitmapHeaderBytes];
  ComposeGreyBitmapHeader(header);
  const platform::Handle file = platform::CreateOutputFile(path);
  if (file != platform::kInvalidHandle) {
    platform::WriteOutputFile(file, header, 14);
    platform::WriteOutputFile(file, header + 14, 40);
    // 14 + 40 + 1024 bytes put the pixels at 1078, the data offset given in the header.
    platform::WriteOutputFile(file, header + 54, 1024);
    for (uint32_t n = 0; n < kSearchRows; ++n) {
      platform::WriteOutputFile(file, image + (kSearchRows - 1 - n) * kShadingPixels,
                                kShadingPixels);
    }
    platform::CloseOutputFile(file);
  }
  platform::FreePages(image);
}

void SearchLog::Create() {
  // Closing first releases the file of an earlier Create and leaves the handle invalid, so if no
  // path can be built the later steps write nothing.
  Close();
  char path[kDumpPathBuffer];
  if (!DumpPath(kSearchLogName, path)) return;
  file_ = platform::CreateOutputFile(path);
  // The codes 13 and 10 passed to %c end the line with a carriage return and line feed.
  Line("Result of Search : %c%c", 13, 10);
}

void SearchLog::Rows(const MarkSearch& search) {
  for (uint32_t k = 0; k < kSearchRows; ++k) {
    Line("xPos[%d]=%d%c%c", static_cast<int>(k), search.rowPosition[k], 13, 10);
  }
}

void SearchLog::Histogram(const MarkSearch& search) {
  Line("%c%cPosition Histogram :%c%c", 13, 10, 13, 10);
  for (uint32_t j = 0; j < search.histogramEntries; ++j) {
    Line("xPos[%d]=%d,Cuont=%d%c%c", static_cast<int>(j), search.histogram[j].position,
         search.histogram[j].count, 13, 10);
  }
  Line("%c%cPosition Mean Value : %d%c%c", 13, 10, search.mode, 13, 10);
}

void SearchLog::Result(const MarkSearch& search, uint32_t beginLine, uint32_t beginPixel) {
  Line("%c%cValid Lines : %c%c", 13, 10, 13, 10);
  // The end row is exclusive, so equal bounds list no rows.
  for (uint32_t k = search.firstValidRow; k < search.endValidRow; ++k) {
    Line("xPos[%d]=%d%c%c", static_cast<int>(k), search.filteredPosition[k], 13, 10);
  }
  Line("%c%cBegin Line : %d%c%cBegin Pixel : %d", 13, 10, static_cast<int>(beginLine), 13, 10,
       static_cast<int>(beginPixel));
}

void SearchLog::Close() {
  if (file_ != platform::kInvalidHandle) platform::CloseOutputFile(file_);
  // Resetting the handle makes a second Close harmless, such as the destructor's after an explicit
  // one.
  file_ = platform::kInvalidHandle;
}

void SearchLog::Line(const char* format, ...) {
  if (file_ == platform::kInvalidHandle) return;
  char line[kLogLineBuffer];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length <= 0) return;
  // vsnprintf returns the length the whole text would need, which can exceed the buffer. A longer
  // line is cut to 999 bytes, leaving out the terminator.
  const uint32_t bytes = static_cast<uint32_t>(length) < kLogLineBuffer ? static_cast<uint32_t>(length)
                                                                        : kLogLineBuffer - 1;
  platform::WriteOutputFile(file_, line, bytes);
}

}  // namespace zelto
