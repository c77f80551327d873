/*
 * Writes scan rows to a PNG, TIFF or PNM file behind the common ImageWriter interface.
 * CreateImageWriter chooses the class and calls its Open, which creates a temporary file through
 * TempFile and sets up the header; the caller then passes the rows from top to bottom to WriteRow
 * and ends with Finish, which renames the file. The descriptor from TempFile passes to a FILE or
 * TIFF handle, which closes it from then on. Destroying a writer before its file is committed
 * removes the temporary, so giving up needs no further call.
 */
#include "tools/zscan/image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zscan {

namespace {

// tolower is undefined for negative values other than EOF, so each char goes through unsigned char
// first.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The length of one row without padding between rows. One-bit rows round up to whole bytes and
// ignore channels: 2550 pixels take (2550 + 7) / 8 = 319 bytes. At 16 bits in RGB the same width
// takes 2550 * 3 * 2 = 15300. Widening to size_t first keeps the product out of 32-bit arithmetic.
size_t RowBytes(const ImageInfo& info) {
  if (info.bitsPerSample == 1) return (size_t{info.width} + 7) / 8;
  return size_t{info.width} * info.channels * (info.bitsPerSample / 8);
}

// A temporary file beside the destination, created exclusively.
struct TempFile {
  std::string finalPath;
  // Empty once the file has been renamed or removed, which turns a later Remove into a no-op.
  std::string tempPath;
  // Not closed by this struct: the writer's FILE or TIFF handle takes it over, and Open closes it
  // itself when no handle could be made.
  int fd = -1;

  bool Create(const std::string& path, std::string* error) {
    finalPath = path;
    tempPath = path + ".partial-XXXXXX";
    // mkstemp writes the chosen name into its argument, so it gets a mutable, null-terminated
    // copy. It also creates the file with mode 0600, which is why the mode is widened to 0644
    // below.
    std::vector<char> name(tempPath.begin(), tempPath.end());
    name.push_back('\0');
    fd = ::mkstemp(name.data());
    if (fd < 0) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    tempPath = name.data();
    ::fchmod(fd, 0644);
    return true;
  }
  // Flushes the file to disk, closes it and moves it to its final name.
  bool CloseAndCommit(FILE** file, std::string* error) {
    // fflush moves the stdio buffer to the kernel and fsync moves it to disk; the second is
    // useless without the first. fclose runs whatever they return, and the pointer is cleared so
    // that the destructor does not close the file twice.
    const bool flushed = std::fflush(*file) == 0 && ::fsync(::fileno(*file)) == 0;
    const bool closed = std::fclose(*file) == 0;
    *file = nullptr;
    if (!flushed || !closed) {
      *error = "cannot write " + finalPath + ": " + std::strerror(errno);
      return false;
    }
    return Commit(error);
  }
  bool Commit(std::string* error) {
    if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
      *error = "cannot rename " + tempPath + " to " + finalPath + ": " + std::strerror(errno);
      ::unlink(tempPath.c_str());
      return false;
    }
    // Cleared only after the rename succeeded, so the writer's destructor leaves the finished
    // image alone.
    tempPath.clear();
    return true;
  }
  void Remove() {
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
    tempPath.clear();
  }
};

class PngWriter final : public ImageWriter {
 public:
  ~PngWriter() override {
    // libpng writes through file_, so its structures go before the FILE does.
    // png_destroy_write_struct also sets both pointers to null.
    if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    if (file_ != nullptr) std::fclose(file_);
    temp_.Remove();
  }

  bool Open(const std::string& path, const ImageInfo& info, std::string* error) {
    info_ = nullptr;
    image_ = info;
    if (!temp_.Create(path, error)) return false;
    file_ = ::fdopen(temp_.fd, "wb");
    if (file_ == nullptr) {
      ::close(temp_.fd);
      *error = "cannot write " + path;
      return false;
    }
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png_ == nullptr) return false;
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return false;
    // libpng reports errors by longjmp to the most recent setjmp, so every method that calls it
    // sets its own. A jump into the frame of a method that has already returned would be undefined
    // behaviour.
    if (setjmp(png_jmpbuf(png_))) {
      *error = "cannot write PNG " + path;
      return false;
    }
    png_init_io(png_, file_);
    const int colour = info.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(png_, info_, info.width, info.height, static_cast<int>(info.bitsPerSample), colour,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // pHYs counts pixels per metre: 300 dpi is 300 / 0.0254 = 11811.02, and adding 0.5 before the
    // cast rounds it to 11811.
    const png_uint_32 perMetre = static_cast<png_uint_32>(info.resolution / 0.0254 + 0.5);
    png_set_pHYs(png_, info_, perMetre, perMetre, PNG_RESOLUTION_METER);
    png_write_info(png_, info_);
    // Both transformations apply to row data and are set after the header is written, before the
    // first row. PNG stores 16-bit samples big-endian, so the swap suits a little-endian host.
    if (info.bitsPerSample == 16) png_set_swap(png_);  // rows come in host order
    if (info.bitsPerSample == 1) png_set_invert_mono(png_);  // PNG's 0 is black
    return true;
  }

  bool WriteRow(const uint8_t* row) override {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_row(png_, const_cast<png_bytep>(row));
    return true;
  }

  bool Finish(std::string* error) override {
    if (setjmp(png_jmpbuf(png_))) {
      *error = "cannot finish PNG " + temp_.finalPath;
      return false;
    }
    png_write_end(png_, info_);
    // Released before the commit, which closes the FILE that libpng was writing to.
    png_destroy_write_struct(&png_, &info_);
    png_ = nullptr;
    return temp_.CloseAndCommit(&file_, error);
  }

  void Abandon() override { temp_.Remove(); }

 private:
  TempFile temp_;
  FILE* file_ = nullptr;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  ImageInfo image_;
};

class TiffWriter final : public ImageWriter {
 public:
  ~TiffWriter() override {
    if (tiff_ != nullptr) TIFFClose(tiff_);
    temp_.Remove();
  }

  bool Open(const std::string& path, const ImageInfo& info, std::string* error) {
    info_ = info;
    if (!temp_.Create(path, error)) return false;
    tiff_ = TIFFFdOpen(temp_.fd, temp_.tempPath.c_str(), "w");
    if (tiff_ == nullptr) {
      ::close(temp_.fd);
      *error = "cannot write TIFF " + path;
      return false;
    }
    TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, info.width);
    TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, info.height);
    TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, info.channels);
    TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, info.bitsPerSample);
    TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One-bit rows use 1 for black, which TIFF calls MINISWHITE, so they are stored without being
    // inverted.
    TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC,
                 info.channels == 3 ? PHOTOMETRIC_RGB
                                    : (info.bitsPerSample == 1 ? PHOTOMETRIC_MINISWHITE
                                                               : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // The argument is variadic and libtiff reads it as a double, so the integer has to be
    // converted to a floating type here.
    TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(info.resolution));
    TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(info.resolution));
    TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // Zero asks libtiff for its default strip size. It is worked out from the row size, so width,
    // channels and depth must be set before this line.
    TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
    row_.resize(RowBytes(info));
    return true;
  }

  bool WriteRow(const uint8_t* row) override {
    // TIFFWriteScanline takes a non-const buffer that libtiff may alter, so the caller's row is
    // copied.
    std::memcpy(row_.data(), row, row_.size());
    return TIFFWriteScanline(tiff_, row_.data(), line_++, 0) == 1;
  }

  bool Finish(std::string* error) override {
    // TIFFClose returns nothing, so the explicit flush is what tells whether the last data was
    // written.
    const bool flushed = TIFFFlush(tiff_) == 1;
    TIFFClose(tiff_);
    tiff_ = nullptr;
    if (!flushed) {
      *error = "cannot write " + temp_.finalPath;
      return false;
    }
    return temp_.Commit(error);
  }

  void Abandon() override { temp_.Remove(); }

 private:
  TempFile temp_;
  TIFF* tiff_ = nullptr;
  ImageInfo info_;
  std::vector<uint8_t> row_;
  uint32_t line_ = 0;
};

class PnmWriter final : public ImageWriter {
 public:
  ~PnmWriter() override {
    if (file_ != nullptr) std::fclose(file_);
    temp_.Remove();
  }

  bool Open(const std::string& path, const ImageInfo& info, std::string* error) {
    info_ = info;
    if (!temp_.Create(path, error)) return false;
    file_ = ::fdopen(temp_.fd, "wb");
    if (file_ == nullptr) {
      ::close(temp_.fd);
      *error = "cannot write " + path;
      return false;
    }
    // P4 is packed one-bit data with 1 as black, which matches the incoming rows. It has no
    // maximum-value line, so the one below is left out for it.
    const char* magic = info.bitsPerSample == 1 ? "P4" : (info.channels == 3 ? "P6" : "P5");
    std::fprintf(file_, "%s\n# resolution %u dpi\n%u %u\n", magic, info.resolution, info.width,
                 info.height);
    if (info.bitsPerSample != 1) std::fprintf(file_, "%u\n", info.bitsPerSample == 16 ? 65535u : 255u);
    row_.resize(RowBytes(info));
    return true;
  }

  bool WriteRow(const uint8_t* row) override {
    const uint8_t* out = row;
    // Taking the value apart by shifts works on a host of either byte order: 0x1234 is written as
    // 12 34. The result goes into row_, as the caller's row is const.
    if (info_.bitsPerSample == 16) {  // PNM samples are big-endian
      for (size_t i = 0; i + 1 < row_.size(); i += 2) {
        uint16_t v;
        std::memcpy(&v, row + i, 2);
        row_[i] = static_cast<uint8_t>(v >> 8);
        row_[i + 1] = static_cast<uint8_t>(v & 0xFF);
      }
      out = row_.data();
    }
    return std::fwrite(out, 1, row_.size(), file_) == row_.size();
  }

  bool Finish(std::string* error) override {
    return temp_.CloseAndCommit(&file_, error);
  }

  void Abandon() override { temp_.Remove(); }

 private:
  TempFile temp_;
  FILE* file_ = nullptr;
  ImageInfo info_;
  std::vector<uint8_t> row_;
};

}  // namespace

bool ParseImageFormat(const std::string& text, ImageFormat* format) {
  const std::string t = Lower(text);
  if (t == "png") *format = ImageFormat::Png;
  else if (t == "tiff" || t == "tif") *format = ImageFormat::Tiff;
  else if (t == "pnm" || t == "ppm" || t == "pgm" || t == "pbm") *format = ImageFormat::Pnm;
  else return false;
  return true;
}

bool FormatFromFileName(const std::string& path, ImageFormat* format) {
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "scans.d/page" has no extension and gives
  // false.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  return ParseImageFormat(path.substr(dot + 1), format);
}

std::unique_ptr<ImageWriter> CreateImageWriter(const std::string& path, ImageFormat format,
                                               const ImageInfo& info, std::string* error) {
  // When Open fails, returning nullptr destroys the half-open writer, and its destructor closes
  // and removes what was created.
  switch (format) {
    case ImageFormat::Png: {
      auto w = std::make_unique<PngWriter>();
      if (!w->Open(path, info, error)) return nullptr;
      return w;
    }
    case ImageFormat::Tiff: {
      auto w = std::make_unique<TiffWriter>();
      if (!w->Open(path, info, error)) return nullptr;
      return w;
    }
    case ImageFormat::Pnm: {
      auto w = std::make_unique<PnmWriter>();
      if (!w->Open(path, info, error)) return nullptr;
      return w;
    }
  }
  return nullptr;
}

}  // namespace zscan
