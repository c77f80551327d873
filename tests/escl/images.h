// Decoding the pages the server sends (libpng's simplified reader,
// libjpeg) into 8-bit samples, for comparison with the chart and zscan.
#pragma once

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

namespace escltest {

// Turns PNG or JPEG bytes into one common form, interleaved 8-bit samples in rows without padding,
// so that pages can be compared sample by sample. Both decoders fill the caller's struct and
// return false on failure, when it may already be partly written; the comparison takes two filled
// ones.
struct Decoded {
  uint32_t width = 0, height = 0;
  unsigned channels = 0;  // 1 grey, 3 RGB
  std::vector<uint8_t> data;
};

// An 8-bit PNG (1-bit grey comes back as 0 and 255).
inline bool DecodePng(const std::string& bytes, Decoded* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  // Must precede PNG_IMAGE_SIZE, which works from this format: 600 x 300 in RGB gives 540000
  // bytes.
  image.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  out->width = image.width;
  out->height = image.height;
  out->channels = colour ? 3 : 1;
  out->data.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, out->data.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

inline bool DecodeJpeg(const std::string& bytes, Decoded* out) {
  struct Error {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
  } error;
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&error.manager);
  // libjpeg's default handler exits the process; this one jumps back instead. The cast holds
  // because manager is the first member of Error.
  error.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Error*>(c->err)->jump, 1); };
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->channels = static_cast<unsigned>(cinfo.output_components);
  out->data.resize(size_t{out->width} * out->height * out->channels);
  while (cinfo.output_scanline < cinfo.output_height) {
    // libjpeg advances output_scanline itself, which ends the loop. At width 600 in RGB, scanline
    // 2 starts at byte 3600.
    JSAMPROW row = out->data.data() + size_t{cinfo.output_scanline} * out->width * out->channels;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Mean absolute difference of two decoded images of one size.
inline double MeanDifference(const Decoded& a, const Decoded& b) {
  // Far above 255, the largest real mean, so a mismatch or empty image cannot pass as similar.
  if (a.data.size() != b.data.size() || a.data.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.data.size(); ++i) sum += a.data[i] > b.data[i] ? a.data[i] - b.data[i] : b.data[i] - a.data[i];
  return sum / static_cast<double>(a.data.size());
}

}  // namespace escltest
