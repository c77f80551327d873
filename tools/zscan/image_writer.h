// Image files written line by line: PNG (libpng), TIFF (libtiff) and PNM,
// each with the scan resolution in its metadata where the format has a place
// for it. Files are written under a temporary name and renamed into place
// only when complete, so a failed scan never leaves a truncated image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zscan {

enum class ImageFormat { Png, Tiff, Pnm };

bool ParseImageFormat(const std::string& text, ImageFormat* format);
// The format a file name's extension implies, or false.
bool FormatFromFileName(const std::string& path, ImageFormat* format);

struct ImageInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned channels = 3;       // 3 RGB, 1 grey
  unsigned bitsPerSample = 8;  // 1, 8 or 16; 1-bit rows have 1 = black
  unsigned resolution = 300;   // pixels per inch
};

class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  // Rows: RGB or grey samples; 16-bit samples in host order, full 16-bit
  // range; 1-bit rows packed most significant bit first.
  virtual bool WriteRow(const uint8_t* row) = 0;
  // Finishes the file and moves it to its final name.
  virtual bool Finish(std::string* error) = 0;
  // Removes the temporary file (called on failure; harmless after Finish).
  virtual void Abandon() = 0;
};

// Creates the temporary file next to `path` at once, so an unwritable
// destination fails before anything is scanned.
std::unique_ptr<ImageWriter> CreateImageWriter(const std::string& path, ImageFormat format,
                                               const ImageInfo& info, std::string* error);

}  // namespace zscan
