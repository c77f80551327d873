/*
 * Converts scanner rows to the layouts of bitmaps and memory transfers, and writes BMP or TIFF
 * files row by row. For a file, Begin opens a temporary file and writes the head, WriteRow puts
 * each row at an offset computed from its index, and Finish completes the file and renames it. BMP
 * rows go through ToDibRow and are stored bottom-up, while TIFF rows are written as they come. The
 * shape given to Begin fixes all offsets until the file is finished or abandoned.
 */
#include "windows/twain/image_format.h"

#include <cstring>
#include <vector>

namespace zds {

namespace {

constexpr double kMetresPerInch = 0.0254;

// Low byte first whatever the host's order, as the "II" mark in the TIFF header promises: 0x0102
// becomes 02 01.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// A positive height means bottom-up rows, so whoever adds the pixels must put the last scanner row
// first, as WriteRow does.
void WriteDibHeader(const ImageShape& shape, uint8_t* out) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = static_cast<LONG>(shape.width);
  header.biHeight = static_cast<LONG>(shape.height);  // bottom-up
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(shape.channels * shape.bitsPerSample);
  header.biCompression = BI_RGB;
  header.biSizeImage = shape.DibRowBytes() * shape.height;
  // Pixels per metre, rounded to nearest: 300 per inch is 11811.02 and is stored as 11811.
  header.biXPelsPerMeter = static_cast<LONG>(shape.resolution / kMetresPerInch + 0.5);
  header.biYPelsPerMeter = header.biXPelsPerMeter;
  header.biClrUsed = shape.PaletteEntries();
  header.biClrImportant = 0;
  std::memcpy(out, &header, sizeof header);
  RGBQUAD* palette = reinterpret_cast<RGBQUAD*>(out + sizeof header);
  const uint32_t n = shape.PaletteEntries();
  for (uint32_t i = 0; i < n; ++i) {
    // Two entries give black and white (0 and 255); 256 entries give a grey ramp. Colour and
    // 16-bit grey have no entries, so the loop does not run.
    const BYTE v = static_cast<BYTE>(n == 2 ? i * 255 : i);
    palette[i] = RGBQUAD{v, v, v, 0};
  }
}

// `out` needs DibRowBytes() bytes and must not overlap `row`: the colour branches write blue over
// the place of red before red has been read.
void ToDibRow(const ImageShape& shape, const uint8_t* row, uint8_t* out) {
  const uint32_t bytes = shape.RowBytes();
  if (shape.bitsPerSample == 1) {
    // The scanner's 1 is black but palette entry 0 is black, so every bit is flipped: 0xF0 becomes
    // 0x0F.
    for (uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(~row[i]);
  } else if (shape.channels == 3 && shape.bitsPerSample == 8) {
    for (uint32_t x = 0; x < shape.width; ++x) {
      out[3 * x] = row[3 * x + 2];
      out[3 * x + 1] = row[3 * x + 1];
      out[3 * x + 2] = row[3 * x];
    }
  } else if (shape.channels == 3) {  // 16 bits a sample, each little-endian
    for (uint32_t x = 0; x < shape.width; ++x) {
      // Swaps whole two-byte samples, red with blue, leaving the byte order inside each sample
      // alone.
      std::memcpy(out + 6 * x, row + 6 * x + 4, 2);
      std::memcpy(out + 6 * x + 2, row + 6 * x + 2, 2);
      std::memcpy(out + 6 * x + 4, row + 6 * x, 2);
    }
  } else {
    std::memcpy(out, row, bytes);
  }
  // Zeroes the padding: five RGB pixels take 15 bytes and get one more to reach 16.
  std::memset(out + bytes, 0, shape.DibRowBytes() - bytes);
}

// Adds no padding, and may work in place: with `out` equal to `row`, line art is flipped byte by
// byte and other formats need no copy.
void ToMemoryRow(const ImageShape& shape, const uint8_t* row, uint8_t* out) {
  const uint32_t bytes = shape.RowBytes();
  if (shape.bitsPerSample == 1) {
    for (uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(~row[i]);
  } else if (out != row) {
    std::memcpy(out, row, bytes);
  }
}

// Seeks to an absolute offset on each call, so writes may come in any order. A short write counts
// as a failure.
bool ImageFileWriter::WriteAt(uint64_t offset, const void* data, size_t size, std::string* error) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  DWORD written = 0;
  if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) ||
      !WriteFile(file_, data, static_cast<DWORD>(size), &written, nullptr) || written != size) {
    *error = "cannot write the image file (system error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

bool ImageFileWriter::Begin(const std::wstring& path, Format format, const ImageShape& shape,
                            std::string* error) {
  // Drops any file still unfinished from an earlier Begin, along with its temporary file.
  Abandon();
  path_ = path;
  format_ = format;
  shape_ = shape;
  // Beside the target, so that the move in Finish is a rename within one folder. A leftover of the
  // same name is overwritten.
  temp_ = path + L".part";
  file_ = CreateFileW(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) {
    *error = "cannot create the image file (system error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  std::vector<uint8_t> head;
  if (format == Format::Bmp) {
    // Computed in 64 bits because the BMP header stores the file size in 32; a larger image is
    // refused before any row is written.
    const uint64_t total = 14 + shape.DibBytes();
    if (total > 0xFFFFFFFFu) {
      *error = "the image is too large for a BMP file";
      Abandon();
      return false;
    }
    // The 14-byte file header comes before the bitmap header and palette. The resize zeroes its
    // reserved fields. Pixels start at 14 + 40 = 54 for colour, and at 54 + 256 * 4 = 1078 for
    // 8-bit grey.
    head.resize(14 + shape.DibHeaderBytes());
    head[0] = 'B';
    head[1] = 'M';
    const uint32_t size = static_cast<uint32_t>(total), offset = 14 + shape.DibHeaderBytes();
    std::memcpy(&head[2], &size, 4);
    std::memcpy(&head[10], &offset, 4);
    WriteDibHeader(shape, &head[14]);
    dataOffset_ = head.size();
    rowBuffer_.resize(shape.DibRowBytes());
  } else {
    // A little-endian baseline TIFF: the header, then the rows as one
    // uncompressed strip, the directory after them (written by Finish).
    const uint64_t data = uint64_t{shape.RowBytes()} * shape.height;
    // TIFF offsets are 32-bit too. The 512 bytes leave room for what Finish appends: at most one
    // padding byte and 198 bytes of directory and values.
    if (data + 512 > 0xFFFFFFFFu) {
      *error = "the image is too large for a TIFF file";
      Abandon();
      return false;
    }
    // The last four bytes are the directory's offset, left zero until Finish knows it.
    head = {'I', 'I', 42, 0, 0, 0, 0, 0};
    dataOffset_ = head.size();
    rowBuffer_.clear();
  }
  // WriteAt has already filled in `error`; the comma expression only removes the file and yields
  // false.
  return WriteAt(0, head.data(), head.size(), error) || (Abandon(), false);
}

// `index` counts from the top and must be below the height. A failure here leaves the temporary
// file for Abandon, the next Begin or the destructor to remove.
bool ImageFileWriter::WriteRow(uint32_t index, const uint8_t* row, std::string* error) {
  if (format_ == Format::Bmp) {
    ToDibRow(shape_, row, reinterpret_cast<uint8_t*>(rowBuffer_.data()));
    // Reverses the order for the bottom-up bitmap: with 100 rows, row 0 goes to slot 99 and row 99
    // to slot 0.
    const uint64_t at = dataOffset_ + uint64_t{shape_.height - 1 - index} * shape_.DibRowBytes();
    return WriteAt(at, rowBuffer_.data(), rowBuffer_.size(), error);
  }
  // TIFF keeps the scanner's convention: RGB, line art 1 = black
  // (photometric WhiteIsZero).
  return WriteAt(dataOffset_ + uint64_t{index} * shape_.RowBytes(), row, shape_.RowBytes(), error);
}

bool ImageFileWriter::Finish(std::string* error) {
  if (file_ == INVALID_HANDLE_VALUE) {
    *error = "no image file is being written";
    return false;
  }
  if (format_ == Format::Tiff) {
    const uint32_t dataBytes = shape_.RowBytes() * shape_.height;
    const uint32_t extra = static_cast<uint32_t>(dataOffset_) + dataBytes;
    // TIFF wants the directory at an even offset: 15 data bytes after the 8-byte header end at 23,
    // so it starts at 24.
    const uint32_t ifd = (extra + 1) & ~1u;
    // Must equal the number of entry calls below, where either branch for tag 258 adds one. The
    // value offsets are derived from it, and TIFF requires the tags in ascending order.
    const uint16_t entries = 14;
    const uint32_t after = ifd + 2 + entries * 12 + 4;  // bits, then the two resolutions
    // The bit depths take 8 bytes, three values and a filler, and each resolution is an 8-byte
    // fraction. With the directory at 24, `after` is 198 and the resolutions are at 206 and 214.
    const uint32_t bitsAt = after, xresAt = after + 8, yresAt = after + 16;
    std::vector<uint8_t> d;
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
      Put16(d, tag);
      Put16(d, type);
      Put32(d, count);
      // A single 16-bit value sits in the first half of the four-byte field. Three of them, or a
      // fraction, do not fit, so `value` is then an offset.
      if (type == 3 && count == 1) {
        Put16(d, static_cast<uint16_t>(value));
        Put16(d, 0);
      } else {
        Put32(d, value);
      }
    };
    Put16(d, entries);
    // 2 is RGB, 1 means zero is black, and 0 means zero is white, which lets line art keep the
    // scanner's 1 = black without flipping.
    const uint16_t photometric = shape_.channels == 3 ? 2 : (shape_.bitsPerSample == 1 ? 0 : 1);
    entry(254, 4, 1, 0);                                   // NewSubfileType
    entry(256, 4, 1, shape_.width);                        // ImageWidth
    entry(257, 4, 1, shape_.height);                       // ImageLength
    if (shape_.channels == 3) entry(258, 3, 3, bitsAt);    // BitsPerSample
    else entry(258, 3, 1, shape_.bitsPerSample);
    entry(259, 3, 1, 1);                                   // no compression
    entry(262, 3, 1, photometric);
    entry(273, 4, 1, static_cast<uint32_t>(dataOffset_));  // StripOffsets
    entry(277, 3, 1, shape_.channels);                     // SamplesPerPixel
    entry(278, 4, 1, shape_.height);                       // RowsPerStrip
    entry(279, 4, 1, dataBytes);                           // StripByteCounts
    entry(282, 5, 1, xresAt);                              // XResolution
    entry(283, 5, 1, yresAt);                              // YResolution
    entry(284, 3, 1, 1);                                   // chunky
    entry(296, 3, 1, 2);                                   // per inch
    Put32(d, 0);                                           // the only directory
    for (int i = 0; i < 4; ++i) Put16(d, static_cast<uint16_t>(i < 3 ? shape_.bitsPerSample : 0));
    Put32(d, shape_.resolution);
    Put32(d, 1);
    Put32(d, shape_.resolution);
    Put32(d, 1);
    const uint32_t ifdAt = ifd;
    // Fills in the offset that Begin left as zero.
    if (!WriteAt(4, &ifdAt, 4, error)) return Abandon(), false;
    if (ifd != extra && !WriteAt(extra, "", 1, error)) return Abandon(), false;
    if (!WriteAt(ifd, d.data(), d.size(), error)) return Abandon(), false;
  }
  // Flushed before the rename, so the final name does not appear ahead of its data. The handle
  // must be closed first as well, because it was opened without sharing.
  const bool flushed = FlushFileBuffers(file_) != 0;
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  if (!flushed || !MoveFileExW(temp_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    *error = "cannot put the image file in place (system error " + std::to_string(GetLastError()) + ")";
    // Deleted directly, since file_ is already reset and Abandon would do nothing.
    DeleteFileW(temp_.c_str());
    return false;
  }
  return true;
}

// Harmless to repeat, and does nothing after Finish has closed the file, so the destructor leaves
// a completed image alone.
void ImageFileWriter::Abandon() {
  if (file_ != INVALID_HANDLE_VALUE) {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    DeleteFileW(temp_.c_str());
  }
}

}  // namespace zds
