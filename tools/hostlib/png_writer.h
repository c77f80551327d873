// A PNG writer whose image data is compressed on several threads.
//
// The rows are cut into bands of whole rows. Each band is filtered (the
// five PNG filters, chosen per row by the smallest sum of absolute values,
// as libpng does) and deflated on its own thread into raw deflate data,
// primed with the last 32 KiB of the filtered rows before it as the
// dictionary and ended with a sync flush (the last band with the final
// block). The bands' data written one after another, between the zlib
// header and the Adler-32 combined from the bands' own, make one zlib stream
// in the IDAT chunks: any PNG reader reads it, and the file is within a
// fraction of a percent of a single-threaded one.
//
// The band layout depends only on the image, not on the number of threads,
// so the same rows give the same file on every machine. Memory is bounded by
// the bands in flight (two per thread), not by the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/hostlib/image_encoder.h"

namespace host {

struct PngWriterOptions {
  int level = 6;          // zlib level 0..9
  unsigned threads = 0;   // 0: one per processor this process may run on (at most 8)
  size_t bandBytes = 0;   // filtered bytes a band holds at least; 0: 512 KiB
};

class PngWriter {
 public:
  // Receives the file's bytes in order; false fails the write.
  using Output = std::function<bool(const uint8_t*, size_t)>;

  PngWriter(Output out, const PngWriterOptions& options);
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Writes the signature and the header chunks (IHDR, pHYs). Rows are laid
  // out as ImageEncoder takes them (16-bit samples in host order, line art
  // with 1 = black).
  bool Start(const ImageInfo& info, std::string* error);
  // Takes `count` rows; compression runs behind. A failed output or
  // compression comes back from this call or a later one.
  bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error);
  // After the image's last row: writes what is left and IEND.
  bool Finish(std::string* error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The processors this process may run on (its affinity mask), at least 1.
unsigned UsableProcessors();

}  // namespace host
