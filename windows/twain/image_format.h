// Image layouts the data source hands out: the device-independent bitmap of
// a native transfer (also the body of a BMP file), the rows of a memory
// transfer, and a baseline TIFF file. The scanner's rows arrive in the
// conventions of image files (see Scanner::Read): top-down, RGB order,
// 16-bit samples little-endian over the full range, line-art bit 1 = black.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace zds {

struct ImageShape {
  uint32_t width = 0, height = 0;
  unsigned channels = 3;       // 3 RGB, 1 grey or line art
  unsigned bitsPerSample = 8;  // 1, 8 or 16
  unsigned resolution = 300;

  uint32_t RowBytes() const {  // one scanner row, unpadded
    return static_cast<uint32_t>((uint64_t{width} * channels * bitsPerSample + 7) / 8);
  }
  uint32_t DibRowBytes() const { return (RowBytes() + 3) & ~3u; }
  uint32_t PaletteEntries() const { return channels == 1 && bitsPerSample <= 8 ? 1u << bitsPerSample : 0; }
  uint32_t DibHeaderBytes() const {
    return static_cast<uint32_t>(sizeof(BITMAPINFOHEADER) + PaletteEntries() * sizeof(RGBQUAD));
  }
  uint64_t DibBytes() const { return DibHeaderBytes() + uint64_t{DibRowBytes()} * height; }
};

// The header and palette of a bottom-up DIB at `out` (DibHeaderBytes()).
void WriteDibHeader(const ImageShape& shape, uint8_t* out);
// One scanner row as a DIB row: BGR order, line art with 0 = black (the
// palette's first entry), padded to four bytes.
void ToDibRow(const ImageShape& shape, const uint8_t* row, uint8_t* out);
// One scanner row as a TWAIN memory-transfer row: RGB, line art with
// 0 = black (the chocolate flavour).
void ToMemoryRow(const ImageShape& shape, const uint8_t* row, uint8_t* out);

// Writes an image file row by row under a temporary name beside `path`,
// renamed into place by Finish, so that a failed scan leaves no file.
class ImageFileWriter {
 public:
  enum class Format { Bmp, Tiff };
  ~ImageFileWriter() { Abandon(); }
  bool Begin(const std::wstring& path, Format format, const ImageShape& shape, std::string* error);
  bool WriteRow(uint32_t index, const uint8_t* row, std::string* error);
  bool Finish(std::string* error);
  void Abandon();

 private:
  bool WriteAt(uint64_t offset, const void* data, size_t size, std::string* error);

  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::wstring path_, temp_;
  Format format_ = Format::Bmp;
  ImageShape shape_;
  uint64_t dataOffset_ = 0;
  std::string rowBuffer_;
};

}  // namespace zds
