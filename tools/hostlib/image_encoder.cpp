/*
 * Encodes scanned rows as PNG, JPEG, PNM, TIFF or PDF and passes the bytes to an OutputSink. A
 * caller creates an encoder over a sink, then calls BeginPage, WriteRows until the page's height
 * is reached, EndPage and at the end Finish; TIFF and PDF accept further pages before Finish.
 * EncoderBase holds the page state that enforces this order, and the format classes add the
 * encoding through PngWriter, libjpeg, libtiff, zlib or plain writes. Rows arrive top to bottom at
 * RowBytes bytes apiece, with 16-bit samples in host byte order and 1-bit pixels as 1 = black.
 * EncodeOnThread wraps any of these encoders so that WriteRows queues copies for a worker thread
 * while the other calls wait for that queue to empty.
 */
#include "tools/hostlib/image_encoder.h"

#include <jpeglib.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/hostlib/png_writer.h"
#include "tools/hostlib/sample_order.h"

namespace host {

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts RGB at 8 or 16 bits and single-channel at 1, 8 or 16 bits. Later code leans on this:
// RowBytes ignores the channel count for 1-bit data, and Points divides by the resolution, so zero
// has to be refused here.
bool ValidInfo(const ImageInfo& info, std::string* error) {
  const bool shape = (info.channels == 3 && (info.bitsPerSample == 8 || info.bitsPerSample == 16)) ||
                     (info.channels == 1 && (info.bitsPerSample == 1 || info.bitsPerSample == 8 ||
                                             info.bitsPerSample == 16));
  if (!shape || info.width == 0 || info.height == 0 || info.resolution == 0) {
    *error = "unsupported image layout";
    return false;
  }
  return true;
}

// Reduces rows to 8-bit samples for JPEG: 16-bit samples keep their high
// byte, line art becomes grey 0 (black) or 255.
class EightBitRows {
 public:
  void Reset(const ImageInfo& info) {
    info_ = info;
    // Rows that are already 8-bit are passed through without a copy, so the buffer is only sized
    // for the other depths.
    if (info.bitsPerSample != 8) row_.resize(size_t{info.width} * info.channels);
  }
  // The result points either at the caller's row or at the shared buffer, so it holds only until
  // the next Convert or Reset.
  const uint8_t* Convert(const uint8_t* row) {
    if (info_.bitsPerSample == 8) return row;
    if (info_.bitsPerSample == 16) {
      for (size_t i = 0; i < row_.size(); ++i) {
        uint16_t v;
        // Copying through memcpy avoids an unaligned 16-bit read and takes the sample in host
        // order; 0x12FF, for example, becomes 0x12, with no rounding.
        std::memcpy(&v, row + 2 * i, 2);
        row_[i] = static_cast<uint8_t>(v >> 8);
      }
    } else {
      for (size_t x = 0; x < row_.size(); ++x) {
        // The leftmost pixel is the top bit. For a first byte of 0xA0 (1010 0000), pixels 0 and 2
        // become 0 and pixel 1 becomes 255.
        row_[x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
      }
    }
    return row_.data();
  }

 private:
  ImageInfo info_;
  std::vector<uint8_t> row_;
};

// One page through libjpeg, its output passed to `out` as it is produced.
class JpegCompressor {
 public:
  using Output = std::function<bool(const uint8_t*, size_t)>;

  JpegCompressor() {
    cinfo_.err = jpeg_std_error(&errorManager_.pub);
    // libjpeg's default error_exit ends the process, so it is replaced by one that jumps back into
    // the method that made the call.
    errorManager_.pub.error_exit = ErrorExit;
    jpeg_create_compress(&cinfo_);
    destination_.owner = this;
    destination_.pub.init_destination = InitDestination;
    destination_.pub.empty_output_buffer = EmptyBuffer;
    destination_.pub.term_destination = TermDestination;
    // The destination is attached once and serves every later Start, because jpeg_abort_compress
    // and jpeg_finish_compress leave the compressor object reusable.
    cinfo_.dest = &destination_.pub;
  }
  ~JpegCompressor() { jpeg_destroy_compress(&cinfo_); }

  // Prepares one page and writes the JPEG header through the destination callbacks. A sink failure
  // during this step is only remembered in outputFailed_; WriteRows or Finish reports it.
  bool Start(const ImageInfo& info, int quality, Output out, std::string* error) {
    out_ = std::move(out);
    outputFailed_ = false;
    rows_.Reset(info);
    // A jump buffer is valid only while the function that called setjmp is still running, so each
    // method that enters libjpeg arms it again before its first libjpeg call.
    if (setjmp(errorManager_.jump)) return Failed(error);
    cinfo_.image_width = info.width;
    cinfo_.image_height = info.height;
    cinfo_.input_components = static_cast<int>(info.channels);
    cinfo_.in_color_space = info.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // jpeg_set_defaults derives its settings from in_color_space, so the colour space has to be
    // set before it, and the quality and density after it or they would be overwritten.
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, std::clamp(quality, 1, 100), TRUE);
    cinfo_.write_JFIF_header = TRUE;
    cinfo_.density_unit = 1;  // dots per inch
    // The JFIF density fields are 16 bits wide, so a larger resolution is capped at 65535 instead
    // of wrapping.
    cinfo_.X_density = cinfo_.Y_density = static_cast<UINT16>(std::min(info.resolution, 65535u));
    cinfo_.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&cinfo_, TRUE);
    return true;
  }
  bool WriteRows(const uint8_t* rows, uint32_t count, size_t rowBytes, std::string* error) {
    if (setjmp(errorManager_.jump)) return Failed(error);
    for (uint32_t i = 0; i < count; ++i) {
      JSAMPROW row = const_cast<JSAMPROW>(rows_.Convert(rows + i * rowBytes));
      jpeg_write_scanlines(&cinfo_, &row, 1);
    }
    // The output callback cannot return an error through libjpeg, so the flag is checked after the
    // rows have gone in. Output still sitting in the buffer has not been tried yet.
    if (outputFailed_) {
      *error = "write failed";
      return false;
    }
    return true;
  }
  bool Finish(std::string* error) {
    if (setjmp(errorManager_.jump)) return Failed(error);
    // This flushes the remaining coded data through TermDestination, so a write can still fail
    // here and the flag has to be checked afterwards.
    jpeg_finish_compress(&cinfo_);
    if (outputFailed_) {
      *error = "write failed";
      return false;
    }
    return true;
  }

 private:
  // pub has to stay the first member: libjpeg only knows the address of pub, and the callbacks
  // cast it back to the enclosing struct. The same holds for Destination below.
  struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
  };
  struct Destination {
    jpeg_destination_mgr pub;
    JpegCompressor* owner;
  };

  static void ErrorExit(j_common_ptr cinfo) {
    auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
    // Control lands in the setjmp of the running Start, WriteRows or Finish, which then returns
    // through Failed. libjpeg requires that error_exit does not return to it.
    std::longjmp(manager->jump, 1);
  }
  static JpegCompressor* Owner(j_compress_ptr cinfo) {
    return reinterpret_cast<Destination*>(cinfo->dest)->owner;
  }
  static void InitDestination(j_compress_ptr cinfo) {
    JpegCompressor* self = Owner(cinfo);
    // Small enough that a page streamed over the network starts soon.
    self->buffer_.resize(16 * 1024);
    cinfo->dest->next_output_byte = self->buffer_.data();
    cinfo->dest->free_in_buffer = self->buffer_.size();
  }
  static boolean EmptyBuffer(j_compress_ptr cinfo) {
    JpegCompressor* self = Owner(cinfo);
    // libjpeg calls this when the buffer is full and expects the whole buffer to be written,
    // whatever next_output_byte and free_in_buffer say at that point.
    self->Emit(self->buffer_.size());
    cinfo->dest->next_output_byte = self->buffer_.data();
    cinfo->dest->free_in_buffer = self->buffer_.size();
    // TRUE is returned even when the write failed, since FALSE would ask libjpeg to suspend; the
    // failure travels in outputFailed_ instead.
    return TRUE;
  }
  static void TermDestination(j_compress_ptr cinfo) {
    JpegCompressor* self = Owner(cinfo);
    // Only the used part of the last buffer is written: with 16384 bytes of room and 16000 still
    // free, 384 bytes go out.
    self->Emit(self->buffer_.size() - cinfo->dest->free_in_buffer);
  }
  void Emit(size_t size) {
    // After the first failed write the output is no longer called, so the rest of the compressed
    // data is dropped while libjpeg runs on undisturbed.
    if (!outputFailed_ && size > 0 && !out_(buffer_.data(), size)) outputFailed_ = true;
  }
  bool Failed(std::string* error) {
    char message[JMSG_LENGTH_MAX];
    (*cinfo_.err->format_message)(reinterpret_cast<j_common_ptr>(&cinfo_), message);
    *error = message;
    // Aborting returns the compressor to its idle state but keeps the object, which the destructor
    // still has to destroy.
    jpeg_abort_compress(&cinfo_);
    return false;
  }

  jpeg_compress_struct cinfo_{};
  ErrorManager errorManager_{};
  Destination destination_{};
  std::vector<uint8_t> buffer_;
  Output out_;
  bool outputFailed_ = false;
  EightBitRows rows_;
};

// Shared by the single-page formats: the sink, the page and its progress.
class EncoderBase : public ImageEncoder {
 public:
  explicit EncoderBase(std::unique_ptr<OutputSink> sink) : sink_(std::move(sink)) {}
  // A sink that is still held here was never finished successfully, so its output is given up.
  // FinishSink clears sink_, which keeps a completed output from being abandoned.
  ~EncoderBase() override {
    if (sink_) sink_->Abandon();
  }

 protected:
  // Opens a page if the document state allows it and caches the layout for the row checks. A
  // refused call changes nothing, so the earlier state stays valid.
  bool Begin(const ImageInfo& info, bool multiPage, std::string* error) {
    if (finished_) {
      *error = "the document is finished";
      return false;
    }
    if (inPage_ || (pages_ > 0 && !multiPage)) {
      *error = "this format holds one page";
      return false;
    }
    if (!ValidInfo(info, error)) return false;
    info_ = info;
    rowBytes_ = RowBytes(info);
    rowsWritten_ = 0;
    inPage_ = true;
    return true;
  }
  // Counts the rows before they are encoded, so rows whose encoding then fails remain counted. A
  // caller that needs the index of the first row has to read rowsWritten_ before this call.
  bool CheckRows(uint32_t count, std::string* error) {
    if (!inPage_ || rowsWritten_ + count > info_.height) {
      *error = inPage_ ? "more rows than the page holds" : "no page started";
      return false;
    }
    rowsWritten_ += count;
    return true;
  }
  // A page closes only with exactly info_.height rows. pages_ then goes up, which blocks a second
  // page in single-page formats and serves TIFF as the next zero-based page number.
  bool End(std::string* error) {
    if (!inPage_ || rowsWritten_ != info_.height) {
      *error = inPage_ ? "the page is incomplete" : "no page started";
      return false;
    }
    inPage_ = false;
    ++pages_;
    return true;
  }
  bool CheckFinish(std::string* error) {
    if (inPage_ || pages_ == 0 || finished_) {
      *error = finished_ ? "the document is finished" : "no complete page to write";
      return false;
    }
    // The flag is set before any closing output is written, so a Finish that fails later cannot be
    // retried.
    finished_ = true;
    return true;
  }
  // Completes the sink or abandons it, and lets go of it in both cases. It has to be the last
  // step, as nothing can be written and no sink message can be read afterwards.
  bool FinishSink(std::string* error) {
    const bool ok = sink_->Finish(error);
    if (!ok) sink_->Abandon();
    sink_.reset();
    return ok;
  }
  // The sink's own message wins over the fallback when it has one, because a failed write usually
  // surfaces in the encoder only as a generic error.
  std::string SinkError(const std::string& fallback) const {
    const std::string e = sink_ ? sink_->Error() : "";
    return e.empty() ? fallback : e;
  }

  std::unique_ptr<OutputSink> sink_;
  ImageInfo info_;
  size_t rowBytes_ = 0;
  uint32_t rowsWritten_ = 0;
  unsigned pages_ = 0;
  bool inPage_ = false;
  bool finished_ = false;
};

// PNG through PngWriter, whose bands are compressed on several threads.
class PngEncoder final : public EncoderBase {
 public:
  PngEncoder(std::unique_ptr<OutputSink> sink, const EncoderOptions& options)
      : EncoderBase(std::move(sink)), options_(options) {}

  bool BeginPage(const ImageInfo& info, std::string* error) override {
    if (!Begin(info, false, error)) return false;
    PngWriterOptions options;
    options.level = options_.pngLevel;
    options.threads = options_.pngThreads;
    // The callback captures this and uses sink_, so the writer must not be used after the sink is
    // released; EndPage drops it before Finish can run.
    writer_ = std::make_unique<PngWriter>([this](const uint8_t* d, size_t n) { return sink_->Write(d, n); },
                                          options);
    return writer_->Start(info, error) || Failed(error);
  }

  bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) override {
    return CheckRows(count, error) && (writer_->WriteRows(rows, count, error) || Failed(error));
  }

  bool EndPage(std::string* error) override {
    if (!End(error)) return false;
    const bool ok = writer_->Finish(error);
    writer_.reset();
    return ok || Failed(error);
  }

  bool Finish(std::string* error) override { return CheckFinish(error) && FinishSink(error); }

 private:
  bool Failed(std::string* error) {
    // Only the generic write error is replaced by the sink's message; other messages from the
    // writer describe a different cause and are kept.
    if (*error == "write failed") *error = SinkError(*error);
    return false;
  }

  EncoderOptions options_;
  std::unique_ptr<PngWriter> writer_;
};

class JpegEncoder final : public EncoderBase {
 public:
  JpegEncoder(std::unique_ptr<OutputSink> sink, int quality) : EncoderBase(std::move(sink)), quality_(quality) {}

  bool BeginPage(const ImageInfo& info, std::string* error) override {
    if (!Begin(info, false, error)) return false;
    return jpeg_.Start(info, quality_, [this](const uint8_t* d, size_t n) { return sink_->Write(d, n); },
                       error) ||
           Why(error);
  }
  bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) override {
    return CheckRows(count, error) && (jpeg_.WriteRows(rows, count, rowBytes_, error) || Why(error));
  }
  bool EndPage(std::string* error) override { return End(error) && (jpeg_.Finish(error) || Why(error)); }
  bool Finish(std::string* error) override { return CheckFinish(error) && FinishSink(error); }

 private:
  // Prefers the sink's own message (it names the file and the errno text).
  bool Why(std::string* error) {
    *error = SinkError("JPEG: " + *error);
    return false;
  }
  int quality_;
  JpegCompressor jpeg_;
};

class PnmEncoder final : public EncoderBase {
 public:
  explicit PnmEncoder(std::unique_ptr<OutputSink> sink) : EncoderBase(std::move(sink)) {}

  bool BeginPage(const ImageInfo& info, std::string* error) override {
    if (!Begin(info, false, error)) return false;
    // The layout picks the variant: P4 for 1-bit, P6 for RGB, P5 for grey. An RGB 8-bit page of
    // 100 by 50 at 300 dpi starts with "P6", the resolution comment, "100 50" and "255".
    const char* magic = info.bitsPerSample == 1 ? "P4" : (info.channels == 3 ? "P6" : "P5");
    std::string header = std::string(magic) + "\n# resolution " + std::to_string(info.resolution) +
                         " dpi\n" + std::to_string(info.width) + " " + std::to_string(info.height) + "\n";
    // P4 has no maximum-value line. Its packed rows also use 1 for black with the top bit
    // leftmost, so line art can be written unchanged.
    if (info.bitsPerSample != 1) header += info.bitsPerSample == 16 ? "65535\n" : "255\n";
    if (info.bitsPerSample == 16) swapped_.resize(rowBytes_);
    return Put(header.data(), header.size(), error);
  }
  bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) override {
    if (!CheckRows(count, error)) return false;
    if (info_.bitsPerSample != 16) return Put(rows, rowBytes_ * count, error);
    for (uint32_t r = 0; r < count; ++r) {  // PNM samples are big-endian
      SamplesToBigEndian16(rows + r * rowBytes_, rowBytes_, swapped_.data());
      if (!Put(swapped_.data(), rowBytes_, error)) return false;
    }
    return true;
  }
  bool EndPage(std::string* error) override { return End(error); }
  bool Finish(std::string* error) override { return CheckFinish(error) && FinishSink(error); }

 private:
  bool Put(const void* data, size_t size, std::string* error) {
    if (sink_->Write(data, size)) return true;
    *error = SinkError("write failed");
    return false;
  }
  std::vector<uint8_t> swapped_;
};

// --- TIFF ------------------------------------------------------------------

// The file libtiff writes: the sink's seekable descriptor, or memory.
struct TiffFile {
  // A descriptor of zero or above sends the callbacks to the file; a negative one sends them to
  // memory and position, which then act as the file.
  int fd = -1;
  std::vector<uint8_t> memory;
  uint64_t position = 0;
  // Once set, by a failed write or an error from libtiff, this stays set. It carries failures out
  // of calls such as TIFFClose that return nothing.
  bool failed = false;
  std::string message;

  static tmsize_t Read(thandle_t handle, void* data, tmsize_t size) {
    auto* f = static_cast<TiffFile*>(handle);
    if (f->fd >= 0) {
      const ssize_t n = ::read(f->fd, data, static_cast<size_t>(size));
      return n;
    }
    // A position at or past the end yields 0 bytes, and a read across the end yields what is left,
    // as with a regular file.
    const uint64_t available = f->position < f->memory.size() ? f->memory.size() - f->position : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(available, static_cast<uint64_t>(size)));
    std::memcpy(data, f->memory.data() + f->position, n);
    f->position += n;
    return static_cast<tmsize_t>(n);
  }
  static tmsize_t Write(thandle_t handle, void* data, tmsize_t size) {
    auto* f = static_cast<TiffFile*>(handle);
    if (f->fd >= 0) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      size_t left = static_cast<size_t>(size);
      while (left > 0) {
        const ssize_t n = ::write(f->fd, bytes, left);
        // A signal may interrupt write before any byte is transferred; that is retried, and a
        // partial write carries on with the remaining bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          f->failed = true;
          if (f->message.empty()) f->message = std::strerror(errno);
          return -1;
        }
        bytes += n;
        left -= static_cast<size_t>(n);
      }
      return size;
    }
    const uint64_t end = f->position + static_cast<uint64_t>(size);
    // The buffer grows only when the write passes its end, so going back to patch an earlier
    // offset overwrites in place. A gap left by a seek is filled with zeros by resize.
    if (end > f->memory.size()) f->memory.resize(end);
    std::memcpy(f->memory.data() + f->position, data, static_cast<size_t>(size));
    f->position = end;
    return size;
  }
  static toff_t Seek(thandle_t handle, toff_t offset, int whence) {
    auto* f = static_cast<TiffFile*>(handle);
    if (f->fd >= 0) return static_cast<toff_t>(::lseek(f->fd, static_cast<off_t>(offset), whence));
    uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->position : f->memory.size();
    // toff_t is unsigned, so a negative offset arrives wrapped and the addition wraps back:
    // position 100 with an offset of -20 gives 80.
    f->position = base + offset;
    return f->position;
  }
  static int Close(thandle_t) { return 0; }  // the sink owns the descriptor
  static toff_t Size(thandle_t handle) {
    auto* f = static_cast<TiffFile*>(handle);
    if (f->fd >= 0) {
      struct stat st {};
      return ::fstat(f->fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
    }
    return f->memory.size();
  }
  // Returning 0 tells libtiff that the file cannot be mapped, so it uses the Read callback.
  static int Map(thandle_t, void**, toff_t*) { return 0; }
  static void Unmap(thandle_t, void*, toff_t) {}
  static int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* f = static_cast<TiffFile*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // The first message is kept, since later ones tend to be consequences. When a write fails,
    // Write has already stored the errno text, and libtiff's follow-up error does not replace it.
    if (f->message.empty()) f->message = std::string(module != nullptr ? module : "TIFF") + ": " + text;
    f->failed = true;
    // A non-zero result marks the message as handled, which keeps libtiff from also passing it to
    // its global handler.
    return 1;
  }
  static int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

class TiffEncoder final : public EncoderBase {
 public:
  explicit TiffEncoder(std::unique_ptr<OutputSink> sink) : EncoderBase(std::move(sink)) {}
  ~TiffEncoder() override {
    // TIFFClose may still write through file_, so it has to run while file_ and the sink's
    // descriptor exist. This body runs before the members are destroyed and before EncoderBase
    // abandons the sink.
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }

  bool BeginPage(const ImageInfo& info, std::string* error) override {
    if (!Begin(info, true, error)) return false;
    // The file is opened with the first page and then shared by all pages. libtiff keeps the
    // address of file_, which therefore has to outlive tiff_.
    if (tiff_ == nullptr) {
      file_.fd = sink_->SeekableFd();
      TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
      TIFFOpenOptionsSetErrorHandlerExtR(options, TiffFile::OnError, &file_);
      TIFFOpenOptionsSetWarningHandlerExtR(options, TiffFile::OnWarning, &file_);
      tiff_ = TIFFClientOpenExt(sink_->Name().c_str(), "w", &file_, TiffFile::Read, TiffFile::Write,
                                TiffFile::Seek, TiffFile::Close, TiffFile::Size, TiffFile::Map,
                                TiffFile::Unmap, options);
      TIFFOpenOptionsFree(options);
      if (tiff_ == nullptr) return Failed(error);
    }
    TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    // pages_ is the zero-based number of this page. The total is given as 0, the TIFF value for
    // unknown, because the number of pages is not known while streaming.
    TIFFSetField(tiff_, TIFFTAG_PAGENUMBER, pages_, 0);
    TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, info.width);
    TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, info.height);
    TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, info.channels);
    TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, info.bitsPerSample);
    TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const bool lineart = info.bitsPerSample == 1;
    // Line art rows carry 1 = black, which is MinIsWhite.
    TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC,
                 info.channels == 3 ? PHOTOMETRIC_RGB : (lineart ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tiff_, TIFFTAG_COMPRESSION, lineart ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE);
    TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(info.resolution));
    TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(info.resolution));
    TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "zelto");
    // The default strip size is computed from the length of a scanline, so width, samples, depth
    // and planar layout have to be set before it.
    TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
    row_.resize(rowBytes_);
    return !file_.failed || Failed(error);
  }

  bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) override {
    // Taken before CheckRows moves the counter on. With 40 rows written and a count of 8, the
    // scanlines go to rows 40 to 47.
    const uint32_t first = rowsWritten_;
    if (!CheckRows(count, error)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      std::memcpy(row_.data(), rows + i * rowBytes_, rowBytes_);  // libtiff may alter its input
      if (TIFFWriteScanline(tiff_, row_.data(), first + i, 0) != 1) return Failed(error);
    }
    return true;
  }

  bool EndPage(std::string* error) override {
    if (!End(error)) return false;
    // Writes this page's directory and starts an empty one, which is why BeginPage sets all the
    // tags again for the next page.
    if (TIFFWriteDirectory(tiff_) != 1 || file_.failed) return Failed(error);
    return true;
  }

  bool Finish(std::string* error) override {
    if (!CheckFinish(error)) return false;
    // Closing comes before the checks because it may flush more data, and because the memory copy
    // counts as complete only afterwards. TIFFClose returns nothing, so file_.failed is the only
    // sign of trouble.
    TIFFClose(tiff_);
    tiff_ = nullptr;
    if (file_.failed) return Failed(error);
    // With a descriptor the data is already in the sink's file; the in-memory document is handed
    // over here in one write.
    if (file_.fd < 0 && !sink_->Write(file_.memory.data(), file_.memory.size())) {
      *error = SinkError("write failed");
      return false;
    }
    file_.memory = {};
    return FinishSink(error);
  }

 private:
  bool Failed(std::string* error) {
    *error = "cannot write " + sink_->Name() + ": " + (file_.message.empty() ? "TIFF error" : file_.message);
    return false;
  }

  TiffFile file_;
  TIFF* tiff_ = nullptr;
  std::vector<uint8_t> row_;
};

// --- PDF -------------------------------------------------------------------

// Deflate into a callback, for the lossless PDF pages.
class Deflater {
 public:
  ~Deflater() {
    if (active_) deflateEnd(&z_);
  }
  bool Start(int level) {
    // Zeroing the stream selects zlib's default allocators, which deflateInit requires to be set
    // beforehand.
    z_ = {};
    active_ = deflateInit(&z_, level) == Z_OK;
    return active_;
  }
  template <typename Out>
  bool Write(const uint8_t* data, size_t size, int flush, Out&& out) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    uint8_t buffer[64 * 1024];
    int result;
    do {
      z_.next_out = buffer;
      z_.avail_out = sizeof buffer;
      result = deflate(&z_, flush);
      // Z_BUF_ERROR is not treated as a failure: it only means that no progress was possible,
      // which happens when the previous round had filled the buffer exactly.
      if (result == Z_STREAM_ERROR) return false;
      const size_t produced = sizeof buffer - z_.avail_out;
      if (produced > 0 && !out(buffer, produced)) return false;
    } while (z_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    if (flush == Z_FINISH) {
      deflateEnd(&z_);
      // Cleared so that the destructor does not release the stream a second time.
      active_ = false;
    }
    return true;
  }

 private:
  z_stream z_{};
  bool active_ = false;
};

// Converts pixels to PDF points of 1/72 inch: 2480 pixels at 300 dpi give 595.2, written as
// "595.200". std::to_chars ignores the locale, so the decimal separator is a point as PDF
// requires.
std::string Points(uint32_t pixels, unsigned resolution) {
  char text[32];
  const double points = pixels * 72.0 / resolution;
  const auto result = std::to_chars(text, text + sizeof text, points, std::chars_format::fixed, 3);
  return std::string(text, result.ptr);
}

// A PDF written front to back: every page's image streams straight into the
// sink (its length goes into an object after it), and the page tree, the
// cross-reference table and the trailer follow the last page.
class PdfEncoder final : public EncoderBase {
 public:
  PdfEncoder(std::unique_ptr<OutputSink> sink, int quality) : EncoderBase(std::move(sink)), quality_(quality) {}

  bool BeginPage(const ImageInfo& info, std::string* error) override {
    if (!Begin(info, true, error)) return false;
    // An empty offset table marks the first page, when the file header and catalogue are written.
    // Object 2 is only reserved here, because the page tree needs the list of pages and is written
    // by Finish.
    if (offsets_.empty()) {
      offsets_.assign(3, 0);  // object 0 is the free list head; 1 catalogue, 2 page tree
      // The four bytes above 127 in the second line tell tools that the file holds binary data.
      // The header takes 15 bytes, so object 1 starts at offset 15.
      if (!Put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n") || !StartObject(1) ||
          !Put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n")) {
        return Failed(error);
      }
    }
    // Numbers are reserved before the objects are written because they refer to one another. The
    // first page takes 3 to 6 and the second 7 to 10, the last being the stream length.
    const unsigned page = NewObject(), contents = NewObject(), image = NewObject();
    lengthObject_ = NewObject();
    pageObjects_.push_back(page);
    const std::string w = Points(info.width, info.resolution), h = Points(info.height, info.resolution);
    // An image fills a unit square in PDF, so the matrix scales it to the page: 2480 by 3508
    // pixels at 300 dpi gives "q 595.200 0 0 841.920 0 0 cm".
    const std::string drawing = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q\n";
    const bool lineart = info.bitsPerSample == 1;
    // 8-bit pages are stored as JPEG; 1-bit and 16-bit pages go through deflate and stay lossless.
    jpegPage_ = info.bitsPerSample == 8;
    std::string imageDict = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(info.width) +
                            " /Height " + std::to_string(info.height) + " /ColorSpace " +
                            (info.channels == 3 ? "/DeviceRGB" : "/DeviceGray") + " /BitsPerComponent " +
                            std::to_string(info.bitsPerSample) +
                            (jpegPage_ ? " /Filter /DCTDecode" : " /Filter /FlateDecode") +
                            (lineart ? " /Decode [1 0]" : "") +  // rows carry 1 = black
                            " /Length " + std::to_string(lengthObject_) + " 0 R >>\nstream\n";
    if (!StartObject(page) ||
        !Put("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h + "] /Resources << /XObject << /Im0 " +
             std::to_string(image) + " 0 R >> /ProcSet [/PDF /ImageB /ImageC] >> /Contents " +
             std::to_string(contents) + " 0 R >>\nendobj\n") ||
        !StartObject(contents) ||
        !Put("<< /Length " + std::to_string(drawing.size()) + " >>\nstream\n" + drawing + "endstream\nendobj\n") ||
        !StartObject(image) || !Put(imageDict)) {
      return Failed(error);
    }
    // Marks the first byte of image data, directly after the "stream" line. EndPage subtracts it
    // from offset_ to get the length.
    streamStart_ = offset_;
    if (jpegPage_) {
      if (!jpeg_.Start(info, quality_, [this](const uint8_t* d, size_t n) { return PutBytes(d, n); }, error)) {
        return Failed(error);
      }
    } else {
      // Each lossless page is a deflate stream of its own; EndPage closes it with Z_FINISH.
      if (!deflater_.Start(6)) {
        *error = "cannot start the deflate encoder";
        return false;
      }
      if (info.bitsPerSample == 16) swapped_.resize(rowBytes_);
    }
    return true;
  }

  bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) override {
    if (!CheckRows(count, error)) return false;
    if (jpegPage_) return jpeg_.WriteRows(rows, count, rowBytes_, error) || Failed(error);
    auto out = [this](const uint8_t* d, size_t n) { return PutBytes(d, n); };
    if (info_.bitsPerSample != 16) {
      return deflater_.Write(rows, rowBytes_ * count, Z_NO_FLUSH, out) || Failed(error);
    }
    for (uint32_t r = 0; r < count; ++r) {  // PDF samples are big-endian
      SamplesToBigEndian16(rows + r * rowBytes_, rowBytes_, swapped_.data());
      if (!deflater_.Write(swapped_.data(), rowBytes_, Z_NO_FLUSH, out)) return Failed(error);
    }
    return true;
  }

  bool EndPage(std::string* error) override {
    if (!End(error)) return false;
    // Ending the encoder can still push out buffered data, so the length may only be measured
    // after this.
    const bool ended = jpegPage_ ? jpeg_.Finish(error)
                                 : deflater_.Write(nullptr, 0, Z_FINISH,
                                                   [this](const uint8_t* d, size_t n) { return PutBytes(d, n); });
    if (!ended) return Failed(error);
    // Measured before the line break in front of "endstream", which does not belong to the data.
    // The result goes into the object that the image dictionary already refers to.
    const uint64_t length = offset_ - streamStart_;
    if (!Put("\nendstream\nendobj\n") || !StartObject(lengthObject_) ||
        !Put(std::to_string(length) + "\nendobj\n")) {
      return Failed(error);
    }
    return true;
  }

  bool Finish(std::string* error) override {
    if (!CheckFinish(error)) return false;
    std::string kids;
    for (unsigned p : pageObjects_) kids += std::to_string(p) + " 0 R ";
    if (!StartObject(2) ||
        !Put("<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pageObjects_.size()) +
             " >>\nendobj\n")) {
      return Failed(error);
    }
    // Has to be reserved and written before the table is built, since the table covers all of
    // offsets_. With a single page this is object 7 and the size becomes 8.
    const unsigned info = NewObject();
    if (!StartObject(info) || !Put("<< /Producer (zelto) >>\nendobj\n")) return Failed(error);
    // The position of the table itself, which readers look up through startxref.
    const uint64_t xref = offset_;
    std::string table = "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
    for (size_t i = 1; i < offsets_.size(); ++i) {
      char entry[32];
      // A cross-reference entry must be exactly 20 bytes, as readers compute its position: ten
      // digits, a space, five digits, a space, "n", a space and a line feed. Object 1 gives
      // "0000000015 00000 n ".
      std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offsets_[i]));
      table += entry;
    }
    table += "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root 1 0 R /Info " +
             std::to_string(info) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    if (!Put(table)) return Failed(error);
    return FinishSink(error);
  }

 private:
  // Reserves a number with offset 0. Each reserved number needs a StartObject before Finish builds
  // the table, or its entry would point at the start of the file.
  unsigned NewObject() {
    offsets_.push_back(0);
    return static_cast<unsigned>(offsets_.size() - 1);
  }
  bool StartObject(unsigned number) {
    // The offset has to be recorded before the object's header line is written, because the
    // cross-reference table points at that line.
    offsets_[number] = offset_;
    return Put(std::to_string(number) + " 0 obj\n");
  }
  bool Put(const std::string& text) { return PutBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  bool PutBytes(const uint8_t* data, size_t size) {
    if (!sink_->Write(data, size)) return false;
    // All PDF output passes through here, so offset_ equals the file position. Writing to sink_
    // directly would shift the recorded offsets and stream lengths.
    offset_ += size;
    return true;
  }
  bool Failed(std::string* error) {
    *error = SinkError("PDF: " + (error->empty() ? std::string("encoding failed") : *error));
    return false;
  }

  int quality_;
  std::vector<uint64_t> offsets_;
  std::vector<unsigned> pageObjects_;
  uint64_t offset_ = 0;
  uint64_t streamStart_ = 0;
  unsigned lengthObject_ = 0;
  bool jpegPage_ = false;
  JpegCompressor jpeg_;
  Deflater deflater_;
  std::vector<uint8_t> swapped_;
};

// --- encoding on a thread of its own ----------------------------------------

class ThreadedEncoder final : public ImageEncoder {
 public:
  ThreadedEncoder(std::unique_ptr<ImageEncoder> inner, size_t queueBytes)
      : inner_(std::move(inner)), limit_(std::max<size_t>(queueBytes, 1)), worker_([this] { Run(); }) {}
  ~ThreadedEncoder() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // The worker finishes the block in hand, then sees stopping_ and leaves. Joining here keeps
    // inner_ alive until it has stopped using it.
    worker_.join();
  }

  bool BeginPage(const ImageInfo& info, std::string* error) override {
    // inner_ is used without a lock: by the worker while blocks are queued or in progress, and by
    // the caller only after a successful Drain. This order keeps the two from entering it at once.
    if (!Drain(error)) return false;
    rowBytes_ = RowBytes(info);
    return inner_->BeginPage(info, error);
  }
  // Returning true means the rows were copied and queued, not encoded. An encoding error shows up
  // in a later WriteRows, BeginPage, EndPage or Finish.
  bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The limit is tested before the new block is added, so it can be overshot by one block: with
    // a limit of 100 and 99 bytes queued, a block of 50 still goes in. Waiting on failed_ too
    // prevents a hang after an error.
    changed_.wait(lock, [this] { return queued_ < limit_ || failed_; });
    if (failed_) {
      *error = error_;
      return false;
    }
    std::vector<uint8_t> block;
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
    const size_t size = rowBytes_ * count;
    // The copy runs without the lock so that the worker is not held up. The block belongs to this
    // call alone until it is queued.
    lock.unlock();
    block.assign(rows, rows + size);
    lock.lock();
    queue_.push_back({std::move(block), count});
    queued_ += size;
    changed_.notify_all();
    return true;
  }
  bool EndPage(std::string* error) override { return Drain(error) && inner_->EndPage(error); }
  bool Finish(std::string* error) override { return Drain(error) && inner_->Finish(error); }

 private:
  struct Block {
    std::vector<uint8_t> rows;
    uint32_t count;
  };

  // Waits until the worker has encoded everything queued.
  bool Drain(std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough, because the worker removes a block before encoding it; busy_
    // covers that time.
    changed_.wait(lock, [this] { return (queue_.empty() && !busy_) || failed_; });
    if (failed_) {
      *error = error_;
      return false;
    }
    return true;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (stopping_) return;  // an unfinished output is dropped, not encoded
      Block block = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // After a failure the remaining blocks are taken off the queue without being encoded, which
      // still returns their buffers and lowers queued_.
      const bool skip = failed_;
      lock.unlock();
      std::string error;
      const bool ok = skip || inner_->WriteRows(block.rows.data(), block.count, &error);
      lock.lock();
      busy_ = false;
      // Subtracted only after encoding, so the block in progress counts towards the limit. It has
      // to come before the buffer is moved to spare_, which would leave its size at zero.
      queued_ -= block.rows.size();
      // Only the first error is stored; it is what later calls report.
      if (!ok && !failed_) {
        failed_ = true;
        error_ = error;
      }
      // Up to four buffers are kept for WriteRows to reuse, which saves an allocation per block
      // and bounds the idle memory.
      if (spare_.size() < 4) spare_.push_back(std::move(block.rows));
      changed_.notify_all();
    }
  }

  std::unique_ptr<ImageEncoder> inner_;
  const size_t limit_;
  size_t rowBytes_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queue_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t queued_ = 0;
  bool busy_ = false;
  bool failed_ = false;
  bool stopping_ = false;
  std::string error_;
  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace

// Matches without regard to case and leaves `format` untouched when the text is unknown. "ppm",
// "pgm" and "pbm" all mean Pnm; the page layout, not the name, decides which variant is written.
bool ParseImageFormat(const std::string& text, ImageFormat* format) {
  const std::string t = Lower(text);
  if (t == "png") *format = ImageFormat::Png;
  else if (t == "jpeg" || t == "jpg") *format = ImageFormat::Jpeg;
  else if (t == "tiff" || t == "tif") *format = ImageFormat::Tiff;
  else if (t == "pnm" || t == "ppm" || t == "pgm" || t == "pbm") *format = ImageFormat::Pnm;
  else if (t == "pdf") *format = ImageFormat::Pdf;
  else return false;
  return true;
}

namespace {
std::string::size_type ExtensionDot(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "out.d/scan" has its dot at 3 and its
  // slash at 5, so it has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string::npos;
  // A leading dot names a hidden file, not an extension.
  if (dot == 0 || (slash != std::string::npos && dot == slash + 1)) return std::string::npos;
  return dot;
}
}  // namespace

// A trailing dot counts as an extension here, so "scan." gives true, while FormatFromFileName
// rejects it because the text after the dot is empty.
bool HasExtension(const std::string& path) { return ExtensionDot(path) != std::string::npos; }

bool FormatFromFileName(const std::string& path, ImageFormat* format) {
  const auto dot = ExtensionDot(path);
  return dot != std::string::npos && ParseImageFormat(path.substr(dot + 1), format);
}

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "png";
    case ImageFormat::Jpeg: return "jpeg";
    case ImageFormat::Tiff: return "tiff";
    case ImageFormat::Pnm: return "pnm";
    case ImageFormat::Pdf: return "pdf";
  }
  // Reached only for a value outside the enumerators, so callers get an empty string rather than a
  // null pointer.
  return "";
}

const char* FormatMimeType(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Tiff: return "image/tiff";
    case ImageFormat::Pnm: return "image/x-portable-anymap";
    case ImageFormat::Pdf: return "application/pdf";
  }
  return "";
}

bool IsMultiPage(ImageFormat format) { return format == ImageFormat::Tiff || format == ImageFormat::Pdf; }

// Gives the row length used throughout, without padding beyond the last byte. Ten 1-bit pixels
// take (10 + 7) / 8 = 2 bytes, and 100 RGB pixels at 16 bits take 100 * 3 * 2 = 600.
size_t RowBytes(const ImageInfo& info) {
  if (info.bitsPerSample == 1) return (size_t{info.width} + 7) / 8;
  return size_t{info.width} * info.channels * (info.bitsPerSample / 8);
}

// Takes ownership of the sink and returns null without one. The JPEG quality also applies to the
// 8-bit pages of a PDF.
std::unique_ptr<ImageEncoder> CreateImageEncoder(ImageFormat format, std::unique_ptr<OutputSink> sink,
                                                 const EncoderOptions& options) {
  if (!sink) return nullptr;
  switch (format) {
    case ImageFormat::Png: return std::make_unique<PngEncoder>(std::move(sink), options);
    case ImageFormat::Jpeg: return std::make_unique<JpegEncoder>(std::move(sink), options.jpegQuality);
    case ImageFormat::Tiff: return std::make_unique<TiffEncoder>(std::move(sink));
    case ImageFormat::Pnm: return std::make_unique<PnmEncoder>(std::move(sink));
    case ImageFormat::Pdf: return std::make_unique<PdfEncoder>(std::move(sink), options.jpegQuality);
  }
  return nullptr;
}

// Takes over the encoder and starts its worker at once; a null encoder gives null. `queueBytes`
// bounds the raw rows waiting, and destroying the result before Finish drops whatever is still
// queued.
std::unique_ptr<ImageEncoder> EncodeOnThread(std::unique_ptr<ImageEncoder> encoder, size_t queueBytes) {
  if (!encoder) return nullptr;
  return std::make_unique<ThreadedEncoder>(std::move(encoder), queueBytes);
}

}  // namespace host
