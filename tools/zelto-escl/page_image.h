// A scanned page in memory and what the web page does with it: quarter
// turns, a small picture for the page list, and encoding into the formats
// the page offers (one page, or every page of a session as one PDF).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/hostlib/image_encoder.h"

namespace escl {

struct PageImage {
  host::ImageInfo info;       // channels 3 or 1; bitsPerSample 8, or 1 for line art (1 = black)
  std::vector<uint8_t> rows;  // height x RowBytes(info)
};

// Turns the page clockwise by `quarterTurns` x 90 degrees.
PageImage Rotate(const PageImage& page, unsigned quarterTurns);

// The page scaled down (box filter) to fit `box` x `box` pixels; line art
// becomes grey. Never scaled up.
PageImage Shrink(const PageImage& page, uint32_t box);

// Encodes pages into one output of `format` (a single page for PNG and JPEG).
// `jpegQuality` applies to JPEG and the JPEG pages of a PDF.
bool EncodePages(const std::vector<const PageImage*>& pages, host::ImageFormat format, int jpegQuality,
                 std::string* out, std::string* error);

}  // namespace escl
