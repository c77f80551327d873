// Image encoders writing into an OutputSink: PNG (zlib, compressed on
// several threads: png_writer.h), JPEG
// (libjpeg-turbo), TIFF (libtiff), PNM and PDF, each with the scan
// resolution in its metadata.
//
// Rows come as zscan and the SANE backend produce them (ToStandardLines):
// RGB or grey samples, 16-bit samples in host order over the full 16-bit
// range, 1-bit rows packed most significant bit first with 1 = black.
//
// An encoder writes one page (PNG, JPEG, PNM) or a document of pages (TIFF,
// PDF): BeginPage, the page's rows, EndPage, ... and Finish, which completes
// the sink. Destroying an encoder before Finish abandons the sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/hostlib/output_sink.h"

namespace host {

enum class ImageFormat { Png, Jpeg, Tiff, Pnm, Pdf };

// "png", "jpeg"/"jpg", "tiff"/"tif", "pnm"/"ppm"/"pgm"/"pbm", "pdf".
bool ParseImageFormat(const std::string& text, ImageFormat* format);
// The format a file name's extension implies, or false (no extension, or
// one that is not an image format).
bool FormatFromFileName(const std::string& path, ImageFormat* format);
// True when the name has an extension at all.
bool HasExtension(const std::string& path);
const char* FormatName(ImageFormat format);     // "png", "jpeg", ...
const char* FormatMimeType(ImageFormat format);  // "image/png", "application/pdf", ...
// Whether one output can hold several pages.
bool IsMultiPage(ImageFormat format);

struct ImageInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned channels = 3;       // 3 RGB, 1 grey or line art
  unsigned bitsPerSample = 8;  // 1 (line art), 8 or 16
  unsigned resolution = 300;   // pixels per inch
};

struct EncoderOptions {
  int pngLevel = 6;       // zlib level 0..9 for PNG (6 is zlib's default)
  unsigned pngThreads = 0;  // threads compressing a PNG; 0: one per usable processor
  int jpegQuality = 75;   // 1..100 for JPEG and the JPEG pages of a PDF
};

// JPEG holds 8-bit samples: 16-bit rows are reduced to their high byte and
// line art is widened to grey (0 or 255). A PDF page is JPEG (DCTDecode)
// for 8-bit colour and grey, lossless Flate for 16-bit and line art. TIFF
// line art is CCITT group 4; other TIFF pages are uncompressed.
//
// TIFF is written in place when the sink offers a seekable descriptor (a
// regular file); for any other sink (a pipe, a callback) the document is
// built in memory and written out by Finish.
class ImageEncoder {
 public:
  virtual ~ImageEncoder() = default;
  // Starts a page. False for a second page of a single-page format.
  virtual bool BeginPage(const ImageInfo& info, std::string* error) = 0;
  // Writes `count` consecutive rows of the page.
  virtual bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) = 0;
  // Ends the page; all its rows must have been written.
  virtual bool EndPage(std::string* error) = 0;
  // Completes the document and the sink.
  virtual bool Finish(std::string* error) = 0;
};

size_t RowBytes(const ImageInfo& info);

std::unique_ptr<ImageEncoder> CreateImageEncoder(ImageFormat format, std::unique_ptr<OutputSink> sink,
                                                 const EncoderOptions& options = {});

// Runs `encoder` on a thread of its own: WriteRows copies the rows into a
// bounded queue (about `queueBytes`) and returns, so the caller keeps
// reading the scanner while the rows are compressed. Errors of the encoder
// come back from a later call.
std::unique_ptr<ImageEncoder> EncodeOnThread(std::unique_ptr<ImageEncoder> encoder,
                                             size_t queueBytes = 8u << 20);

}  // namespace host
