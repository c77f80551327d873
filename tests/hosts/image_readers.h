// Readers for the image files the encoders and zscan write, each through the
// format's own library, and a helper to run a command.
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_command.h"

namespace test_images {

// The common result the readers fill, so one set of checks can serve several formats. Rows are
// packed top to bottom with no gaps, so the stride is rows.size() / height. 16-bit samples are in
// host order and a set bit in 1-bit data is black. After a reader returns false, some fields may
// already be filled.
struct Decoded {
  uint32_t width = 0, height = 0;
  unsigned channels = 0, bits = 0;
  double resolution = 0;
  std::vector<uint8_t> rows;  // in the encoders' input layout
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard output and error of `command` together; its exit status in `status`.
inline std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  *status = test::RunCommand(command + " 2>&1", &out);
  return out;
}

inline bool ReadPng(const std::string& path, Decoded* d) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this must be set before the first read; the
  // branch then releases everything and reports failure.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  d->width = png_get_image_width(png, info);
  d->height = png_get_image_height(png, info);
  d->channels = png_get_channels(png, info);
  d->bits = png_get_bit_depth(png, info);
  // PNG stores pixels per metre: 11811 * 0.0254 gives 299.9994 dpi, so compare with a tolerance.
  d->resolution = png_get_x_pixels_per_meter(png, info) * 0.0254;
  // PNG samples are big-endian; swapping yields little-endian ones. Neither this nor the inversion
  // below changes the row size, so the byte count read next stays valid.
  if (d->bits == 16) png_set_swap(png);
  if (d->bits == 1) png_set_invert_mono(png);
  const size_t rowBytes = png_get_rowbytes(png, info);
  d->rows.assign(rowBytes * d->height, 0);
  for (uint32_t y = 0; y < d->height; ++y) png_read_row(png, d->rows.data() + y * rowBytes, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

// `pub` must stay the first member: libjpeg hands back a pointer to it, which error_exit casts to
// JpegError to reach `jump`.
struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

inline bool ReadJpeg(const std::string& path, Decoded* d) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.pub);
  // The library's default error_exit ends the process, which would take the whole test program
  // down.
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  // Set before jpeg_create_decompress, which can itself raise an error; destroying the still
  // zeroed cinfo is harmless.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  d->width = cinfo.output_width;
  d->height = cinfo.output_height;
  d->channels = static_cast<unsigned>(cinfo.output_components);
  d->bits = 8;
  // Unit 1 means dots per inch; any other unit leaves the resolution at 0.
  d->resolution = cinfo.density_unit == 1 ? cinfo.X_density : 0;
  const size_t rowBytes = size_t{d->width} * d->channels;
  d->rows.assign(rowBytes * d->height, 0);
  // jpeg_read_scanlines advances output_scanline, which both places the next row and ends the
  // loop.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d->rows.data() + cinfo.output_scanline * rowBytes;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return true;
}

// Reads page `page` of a TIFF; `compression` receives its compression tag.
inline bool ReadTiff(const std::string& path, int page, Decoded* d, uint16_t* compression = nullptr) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return false;
  // Pages count from 0; one past the last makes this return false.
  if (!TIFFSetDirectory(t, static_cast<tdir_t>(page))) {
    TIFFClose(t);
    return false;
  }
  uint16_t spp = 0, bps = 0, comp = 0, photometric = 0;
  float xres = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d->width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d->height);
  // The defaulted getter supplies 1 when the tag is absent, where the plain one would leave 0.
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
  d->channels = spp;
  d->bits = bps;
  d->resolution = xres;
  if (compression != nullptr) *compression = comp;
  const size_t rowBytes = static_cast<size_t>(TIFFScanlineSize(t));
  d->rows.assign(rowBytes * d->height, 0);
  // Rows are not inverted here, so 1-bit data is accepted only when 1 already means black.
  bool ok = bps != 1 || photometric == PHOTOMETRIC_MINISWHITE;
  for (uint32_t y = 0; ok && y < d->height; ++y) ok = TIFFReadScanline(t, d->rows.data() + y * rowBytes, y, 0) == 1;
  TIFFClose(t);
  return ok;
}

// Expects the resolution comment directly after the magic line and fails without it. Taking the
// bytes rather than a path lets captured standard output be parsed too.
inline bool ParsePnm(const std::string& data, Decoded* d) {
  std::istringstream in(data);
  std::string magic, comment;
  in >> magic;
  in.ignore(1);
  std::getline(in, comment);
  unsigned maxval = 1;
  in >> d->width >> d->height;
  if (magic != "P4") in >> maxval;
  // Exactly one byte separates header and samples; skipping all whitespace could swallow samples
  // that look like it.
  in.ignore(1);
  if (std::sscanf(comment.c_str(), "# resolution %lf dpi", &d->resolution) != 1) return false;
  d->channels = magic == "P6" ? 3 : 1;
  d->bits = magic == "P4" ? 1 : (maxval == 65535 ? 16 : 8);
  const size_t offset = static_cast<size_t>(in.tellg());
  d->rows.assign(data.begin() + static_cast<long>(offset), data.end());
  if (d->bits == 16) {
    // Turns big-endian pairs into host order: bytes 0x12 0x34 become the value 0x1234. The bound
    // leaves an odd last byte alone.
    for (size_t i = 0; i + 1 < d->rows.size(); i += 2) {
      const uint16_t v = static_cast<uint16_t>(d->rows[i] << 8 | d->rows[i + 1]);
      std::memcpy(&d->rows[i], &v, 2);
    }
  }
  return true;
}

inline bool ReadPnm(const std::string& path, Decoded* d) { return ParsePnm(Slurp(path), d); }

}  // namespace test_images
