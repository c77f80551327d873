/*
 * Turns, shrinks and encodes pages held in memory. Rotate and Shrink leave their input as it is
 * and return a new page, and both spread line art out to one byte a pixel first, so that one pixel
 * loop serves both depths. Rotate packs the result to bits again, while Shrink keeps the bytes as
 * grey. EncodePages passes pages of one format through a single encoder, whose output gathers in a
 * string.
 */
#include "tools/zelto-escl/page_image.h"

#include <algorithm>

#include "tools/hostlib/output_sink.h"

namespace escl {

namespace {

// Line art unpacked to one byte a pixel (0 or 1), and packed back, so that
// every operation works on whole bytes.
std::vector<uint8_t> Unpack(const PageImage& page) {
  const uint32_t w = page.info.width, h = page.info.height;
  const size_t stride = host::RowBytes(page.info);
  std::vector<uint8_t> out(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = page.rows.data() + y * stride;
    // The leftmost pixel is the top bit of its byte: x = 10 reads byte 1 and shifts it right by 5.
    for (uint32_t x = 0; x < w; ++x) out[size_t{y} * w + x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
  }
  return out;
}

std::vector<uint8_t> Pack(const std::vector<uint8_t>& bits, const host::ImageInfo& info) {
  const size_t stride = host::RowBytes(info);
  // The zero fill matters, as the loop only sets bits: white pixels and the unused bits at a row's
  // end stay 0.
  std::vector<uint8_t> out(stride * info.height, 0);
  for (uint32_t y = 0; y < info.height; ++y) {
    uint8_t* row = out.data() + y * stride;
    for (uint32_t x = 0; x < info.width; ++x) {
      if (bits[size_t{y} * info.width + x] != 0) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
  }
  return out;
}

}  // namespace

PageImage Rotate(const PageImage& page, unsigned quarterTurns) {
  // Whole turns fall away, so 5 acts as 1 and 4 returns a plain copy.
  quarterTurns &= 3;
  if (quarterTurns == 0) return page;
  const bool lineart = page.info.bitsPerSample == 1;
  const std::vector<uint8_t> unpacked = lineart ? Unpack(page) : std::vector<uint8_t>();
  const uint8_t* src = lineart ? unpacked.data() : page.rows.data();
  const size_t px = lineart ? 1 : page.info.channels;  // bytes a pixel
  const uint32_t w = page.info.width, h = page.info.height;
  PageImage out;
  out.info = page.info;
  if (quarterTurns != 2) std::swap(out.info.width, out.info.height);
  const uint32_t ow = out.info.width;
  // Source and target are both addressed without padding between rows, each row being exactly
  // width x px bytes.
  std::vector<uint8_t> dst(size_t{w} * h * px);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t nx, ny;
      switch (quarterTurns) {
        // On a page 3 wide and 2 high, the top left pixel (0,0) goes to (1,0), the top right
        // corner of the result, which is 2 wide.
        case 1: nx = h - 1 - y; ny = x; break;          // clockwise
        case 2: nx = w - 1 - x; ny = h - 1 - y; break;
        default: nx = y; ny = w - 1 - x; break;         // counter-clockwise
      }
      std::copy_n(src + (size_t{y} * w + x) * px, px, dst.data() + (size_t{ny} * ow + nx) * px);
    }
  }
  // Packing needs out.info with its sides already swapped, since the row length follows the new
  // width.
  out.rows = lineart ? Pack(dst, out.info) : std::move(dst);
  return out;
}

PageImage Shrink(const PageImage& page, uint32_t box) {
  const uint32_t w = page.info.width, h = page.info.height;
  const uint32_t longest = std::max(w, h);
  const bool lineart = page.info.bitsPerSample == 1;
  const unsigned channels = lineart ? 1 : page.info.channels;
  PageImage out;
  out.info = page.info;
  out.info.bitsPerSample = 8;
  out.info.channels = channels;
  // A 2480 x 3508 page with a box of 200 gets a scale of about 0.057, so its width becomes 141 and
  // its resolution goes from 300 to 17.
  const double scale = longest > box ? static_cast<double>(box) / longest : 1.0;
  // Fractions are cut off, so a very thin page could end at 0 pixels; the lower bound keeps one.
  out.info.width = std::max<uint32_t>(1, static_cast<uint32_t>(w * scale));
  out.info.height = std::max<uint32_t>(1, static_cast<uint32_t>(h * scale));
  out.info.resolution = std::max<unsigned>(1, static_cast<unsigned>(page.info.resolution * scale));
  const std::vector<uint8_t> unpacked = lineart ? Unpack(page) : std::vector<uint8_t>();
  const size_t stride = lineart ? w : host::RowBytes(page.info);
  const uint8_t* src = lineart ? unpacked.data() : page.rows.data();
  out.rows.resize(size_t{out.info.width} * out.info.height * channels);
  for (uint32_t oy = 0; oy < out.info.height; ++oy) {
    // Each output row averages source rows y0 up to but not including y1, and the next one starts
    // at that y1. Taking 10 rows down to 4 gives 0-2, 2-5, 5-7 and 7-10, so no row is skipped or
    // counted twice. The product is 64-bit so that it cannot overflow.
    const uint32_t y0 = static_cast<uint32_t>(uint64_t{oy} * h / out.info.height);
    const uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{oy + 1} * h / out.info.height));
    for (uint32_t ox = 0; ox < out.info.width; ++ox) {
      const uint32_t x0 = static_cast<uint32_t>(uint64_t{ox} * w / out.info.width);
      const uint32_t x1 = std::max(x0 + 1, static_cast<uint32_t>(uint64_t{ox + 1} * w / out.info.width));
      for (unsigned c = 0; c < channels; ++c) {
        uint64_t sum = 0;
        for (uint32_t y = y0; y < y1; ++y)
          for (uint32_t x = x0; x < x1; ++x) sum += src[y * stride + size_t{x} * channels + c];
        // The ranges hold at least one row and one column, so n is never 0.
        const uint64_t n = uint64_t{y1 - y0} * (x1 - x0);
        // Line art: 1 is black.
        const uint64_t v = lineart ? 255 - (sum * 255 + n / 2) / n : (sum + n / 2) / n;
        out.rows[(size_t{oy} * out.info.width + ox) * channels + c] = static_cast<uint8_t>(v);
      }
    }
  }
  return out;
}

bool EncodePages(const std::vector<const PageImage*>& pages, host::ImageFormat format, int jpegQuality,
                 std::string* out, std::string* error) {
  // The sink appends as the encoder runs, so after a failure this string may hold part of a file.
  out->clear();
  auto sink = host::CallbackSink([out](const uint8_t* data, size_t size) {
    out->append(reinterpret_cast<const char*>(data), size);
    return true;
  });
  host::EncoderOptions options;
  options.jpegQuality = std::clamp(jpegQuality, 1, 100);
  auto encoder = host::CreateImageEncoder(format, std::move(sink), options);
  if (!encoder) {
    *error = "this format cannot be written";
    return false;
  }
  for (const PageImage* page : pages) {
    // The first step that fails ends the chain and leaves its message in *error; Finish is then
    // not called.
    if (!encoder->BeginPage(page->info, error) ||
        !encoder->WriteRows(page->rows.data(), page->info.height, error) || !encoder->EndPage(error)) {
      return false;
    }
  }
  return encoder->Finish(error);
}

}  // namespace escl
