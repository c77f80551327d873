// The banded PNG writer judged by libpng's reader and pngcheck: samples
// read back exactly for every layout and band shape, the same bytes for any
// number of threads, a file the size libpng alone writes, and failures that
// end the image without a hang.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/hosts/image_readers.h"
#include "tools/hostlib/png_writer.h"

namespace {

namespace fs = std::filesystem;
using host::ImageInfo;
using host::PngWriter;
using host::PngWriterOptions;

// Smooth areas, edges and noise, so that every filter wins some rows.
std::vector<uint8_t> Page(const ImageInfo& info, uint32_t seed = 1) {
  const size_t rowBytes = host::RowBytes(info);
  std::vector<uint8_t> rows(rowBytes * info.height);
  uint32_t random = seed;
  for (uint32_t y = 0; y < info.height; ++y) {
    uint8_t* row = rows.data() + y * rowBytes;
    for (size_t i = 0; i < rowBytes; ++i) {
      random = random * 1664525u + 1013904223u;
      const unsigned x = static_cast<unsigned>(i);
      unsigned v;
      switch ((y / 7) % 4) {
        case 0: v = x + y; break;                             // ramps: Sub and Up
        case 1: v = (x / 16 + y / 5) % 2 ? 200 : 30; break;  // edges
        case 2: v = (x * 3 + y * 5) / 4 + ((random >> 24) & 7); break;
        default: v = random >> 24; break;                     // noise: None
      }
      row[i] = static_cast<uint8_t>(v);
    }
    // Line art's bits past the last pixel are zero, as scans give them.
    if (info.bitsPerSample == 1 && info.width % 8 != 0) row[rowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - info.width % 8));
  }
  return rows;
}

std::string WritePng(const ImageInfo& info, const std::vector<uint8_t>& rows, const PngWriterOptions& options,
                     uint32_t rowsPerCall = 5) {
  std::string file;
  PngWriter writer(
      [&](const uint8_t* d, size_t n) {
        file.append(reinterpret_cast<const char*>(d), n);
        return true;
      },
      options);
  std::string error;
  EXPECT_TRUE(writer.Start(info, &error)) << error;
  const size_t rowBytes = host::RowBytes(info);
  for (uint32_t y = 0; y < info.height;) {
    const uint32_t n = std::min(rowsPerCall, info.height - y);
    EXPECT_TRUE(writer.WriteRows(rows.data() + y * rowBytes, n, &error)) << error;
    y += n;
  }
  EXPECT_TRUE(writer.Finish(&error)) << error;
  return file;
}

class PngWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelto-png-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Save(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
};

TEST_F(PngWriterTest, EveryLayoutAndBandShapeReadsBackExactlyAndPassesPngcheck) {
  const bool havePngcheck = std::system("command -v pngcheck >/dev/null 2>&1") == 0;
  if (!havePngcheck) GTEST_SKIP() << "pngcheck is not installed (scripts/install-deps.sh)";
  struct Layout {
    const char* name;
    ImageInfo info;
  };
  const Layout layouts[] = {
      {"colour 8", {301, 97, 3, 8, 300}},
      {"grey 8", {45, 300, 1, 8, 150}},
      {"grey 16", {123, 61, 1, 16, 600}},
      {"colour 16, rows wider than the window", {6000, 9, 3, 16, 1200}},
      {"line art, width not a multiple of 8", {637, 83, 1, 1, 75}},
  };
  struct Bands {
    const char* name;
    size_t bandBytes;
  };
  // One row a band, so that the dictionary spans many bands and reaches the
  // image's top; a few rows; a band covering the whole image.
  const Bands bandShapes[] = {{"a row a band", 1}, {"a few rows a band", 2000}, {"one band", 0}};
  for (const Layout& l : layouts) {
    const std::vector<uint8_t> rows = Page(l.info);
    for (const Bands& b : bandShapes) {
      SCOPED_TRACE(std::string(l.name) + ", " + b.name);
      std::string first;
      for (unsigned threads : {1u, 3u}) {
        PngWriterOptions options;
        options.threads = threads;
        options.bandBytes = b.bandBytes;
        const std::string file = WritePng(l.info, rows, options);
        if (threads == 1) {
          first = file;
        } else {
          EXPECT_TRUE(file == first) << "the bytes depend on the number of threads";
        }
      }
      const std::string path = Save("page.png", first);
      test_images::Decoded d;
      ASSERT_TRUE(test_images::ReadPng(path, &d));
      EXPECT_EQ(d.width, l.info.width);
      EXPECT_EQ(d.height, l.info.height);
      EXPECT_EQ(d.channels, l.info.channels);
      EXPECT_EQ(d.bits, l.info.bitsPerSample);
      EXPECT_NEAR(d.resolution, l.info.resolution, 0.05);
      EXPECT_TRUE(d.rows == rows) << "samples differ";
      int status = 0;
      const std::string report = test_images::RunCommand("pngcheck -q " + path, &status);
      EXPECT_EQ(status, 0) << report;
    }
  }
}

// libpng alone, for the size a single-threaded writer gives (8-bit and line
// art; the bits need no conversion for a size).
size_t LibpngSize(const ImageInfo& info, const std::vector<uint8_t>& rows, int level) {
  size_t written = 0;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pngInfo = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &pngInfo);
    return 0;
  }
  png_set_write_fn(png, &written, [](png_structp p, png_bytep, png_size_t n) {
    *static_cast<size_t*>(png_get_io_ptr(p)) += n;
  }, [](png_structp) {});
  png_set_compression_level(png, level);
  png_set_IHDR(png, pngInfo, info.width, info.height, static_cast<int>(info.bitsPerSample),
               info.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, pngInfo);
  for (uint32_t y = 0; y < info.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rows.data() + y * host::RowBytes(info)));
  }
  png_write_end(png, pngInfo);
  png_destroy_write_struct(&png, &pngInfo);
  return written;
}

TEST_F(PngWriterTest, ManyBandsCompressAsWellAsOneStream) {
  // Line art (never filtered) whose sixteen first rows come again down the
  // page, every other run of 16 bytes replaced by fresh noise: one stream
  // finds the other runs in its 32 KiB window, and so does a band (eight
  // rows) only if the rows before it are its dictionary; without, it would
  // come out half as large again. The small bands' own block overhead is
  // about a percent here; on a page it is far less (the imaging benchmark).
  const ImageInfo info{16000, 400, 1, 1, 200};
  const size_t rowBytes = host::RowBytes(info);
  std::vector<uint8_t> rows(rowBytes * info.height);
  uint32_t random = 99;
  auto next = [&random] {
    random = random * 1664525u + 1013904223u;
    return static_cast<uint8_t>(random >> 24);
  };
  for (size_t i = 0; i < 16 * rowBytes; ++i) rows[i] = next();
  for (size_t i = 16 * rowBytes; i < rows.size(); ++i) rows[i] = (i / 16) % 2 ? next() : rows[i - 16 * rowBytes];
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    PngWriterOptions options;
    options.level = level;
    options.threads = 3;
    options.bandBytes = 8 * (rowBytes + 1);
    const double banded = static_cast<double>(WritePng(info, rows, options, 64).size());
    const double reference = static_cast<double>(LibpngSize(info, rows, level));
    EXPECT_LT(banded / reference, 1.02) << banded << " against " << reference;
  }
}

TEST_F(PngWriterTest, AFailedOutputEndsTheImageAndAnAbandonedOneStopsItsThreads) {
  const ImageInfo info{800, 400, 3, 8, 300};
  const std::vector<uint8_t> rows = Page(info, 3);
  for (size_t failAfter : {size_t{0}, size_t{20}, size_t{200000}}) {
    SCOPED_TRACE(failAfter);
    size_t written = 0;
    PngWriterOptions options;
    options.threads = 3;
    options.bandBytes = 16 * 1024;
    PngWriter writer(
        [&](const uint8_t*, size_t n) {
          if (written + n > failAfter) return false;
          written += n;
          return true;
        },
        options);
    std::string error;
    bool ok = writer.Start(info, &error);
    for (uint32_t y = 0; ok && y < info.height; y += 10) ok = writer.WriteRows(rows.data() + y * 2400, 10, &error);
    ok = ok && writer.Finish(&error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "write failed");
    // Once failed, it stays failed.
    EXPECT_FALSE(writer.Finish(&error));
  }
  // Destroyed with bands still being compressed.
  PngWriterOptions options;
  options.threads = 3;
  options.bandBytes = 4096;
  PngWriter writer([](const uint8_t*, size_t) { return true; }, options);
  std::string error;
  ASSERT_TRUE(writer.Start(info, &error));
  ASSERT_TRUE(writer.WriteRows(rows.data(), info.height / 2, &error)) << error;
  EXPECT_FALSE(writer.Finish(&error));
  EXPECT_EQ(error, "PNG: the image is incomplete");
}

}  // namespace
