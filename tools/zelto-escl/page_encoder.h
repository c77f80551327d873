// A page's image file, produced row by row and handed to a byte sink as it
// is written, so that the page can travel while it is scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/zelto-escl/escl_settings.h"

namespace escl {

// Receives the file's bytes in order; false stops the encoder (the client
// is gone or the job was cancelled).
using ByteSink = std::function<bool(const uint8_t* data, size_t size)>;

struct PageInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned channels = 3;       // 3 RGB, 1 grey
  unsigned bitsPerSample = 8;  // 1, 8 or 16 (16: host order, full range; 1: 1 = black)
  unsigned resolution = 300;
};

class PageEncoder {
 public:
  virtual ~PageEncoder() = default;
  virtual bool WriteRow(const uint8_t* row) = 0;
  virtual bool Finish(std::string* error) = 0;
};

std::unique_ptr<PageEncoder> CreatePageEncoder(DocumentFormat format, const PageInfo& info,
                                               ByteSink sink, std::string* error);

}  // namespace escl
