// Image files read back with libpng and libtiff: sizes, samples, resolution.
#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/zscan/image_writer.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, removed with its contents afterwards. The tests
// write an image through Write and then decode the finished file with the format's library or by
// hand, so the writer is checked against an independent reader.
class ImageWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zscan-img-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // 3 x 2 RGB, 8-bit.
  static std::vector<uint8_t> Rows() { return {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }

  // Takes a writer through its whole life: create, one WriteRow per line from the top, then
  // Finish. Returns the path of the finished file for the caller to open.
  std::string Write(zscan::ImageFormat format, const std::string& name, const zscan::ImageInfo& info,
                    const std::vector<uint8_t>& rows) {
    std::string path = dir_ + "/" + name, error;
    auto w = zscan::CreateImageWriter(path, format, info, &error);
    EXPECT_TRUE(w) << error;
    // The row length comes from the data, so `rows` must hold info.height equal rows: 18 bytes
    // over 2 rows gives 9.
    const size_t rowBytes = rows.size() / info.height;
    for (uint32_t y = 0; y < info.height; ++y) EXPECT_TRUE(w->WriteRow(rows.data() + y * rowBytes));
    EXPECT_FALSE(fs::exists(path)) << "the final name appears only when complete";
    EXPECT_TRUE(w->Finish(&error)) << error;
    return path;
  }

  std::string dir_;
};

TEST_F(ImageWriterTest, PngRoundTripWithResolution) {
  // In order: width, height, channels, bits per sample, dots per inch.
  zscan::ImageInfo info{3, 2, 3, 8, 300};
  const std::string path = Write(zscan::ImageFormat::Png, "a.png", info, Rows());
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pinfo = png_create_info_struct(png);
  png_init_io(png, f);
  png_read_info(png, pinfo);
  EXPECT_EQ(png_get_image_width(png, pinfo), 3u);
  EXPECT_EQ(png_get_image_height(png, pinfo), 2u);
  EXPECT_EQ(png_get_color_type(png, pinfo), PNG_COLOR_TYPE_RGB);
  png_uint_32 xres = 0, yres = 0;
  int unit = 0;
  ASSERT_TRUE(png_get_pHYs(png, pinfo, &xres, &yres, &unit));
  EXPECT_EQ(unit, PNG_RESOLUTION_METER);
  // 300 / 0.0254 is 11811.02, stored as a whole number of pixels per metre.
  EXPECT_EQ(xres, 11811u);  // 300 dpi
  // One row is 3 pixels of 3 one-byte channels.
  std::vector<uint8_t> row(9);
  std::vector<uint8_t> all;
  for (int y = 0; y < 2; ++y) {
    png_read_row(png, row.data(), nullptr);
    all.insert(all.end(), row.begin(), row.end());
  }
  EXPECT_EQ(all, Rows());
  png_destroy_read_struct(&png, &pinfo, nullptr);
  std::fclose(f);
}

// Covers the two depths whose stored form differs from the rows handed to the writer: 16-bit
// samples change byte order and 1-bit samples change polarity.
TEST_F(ImageWriterTest, Png16BitAndLineart) {
  zscan::ImageInfo deep{2, 1, 1, 16, 600};
  std::vector<uint8_t> samples(4);
  const uint16_t values[2] = {0x1234, 0xFEDC};
  // Copying the integers' memory gives samples in host order, which is the form the writer
  // receives.
  std::memcpy(samples.data(), values, 4);
  const std::string path = Write(zscan::ImageFormat::Png, "d.png", deep, samples);
  FILE* f = std::fopen(path.c_str(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pinfo = png_create_info_struct(png);
  png_init_io(png, f);
  png_read_info(png, pinfo);
  EXPECT_EQ(png_get_bit_depth(png, pinfo), 16);
  uint8_t row[4];
  // No swap or inversion is requested from libpng in this test, so the bytes arrive as the file
  // stores them.
  png_read_row(png, row, nullptr);  // big-endian in the file
  EXPECT_EQ(row[0], 0x12);
  EXPECT_EQ(row[1], 0x34);
  EXPECT_EQ(row[2], 0xFE);
  png_destroy_read_struct(&png, &pinfo, nullptr);
  std::fclose(f);

  // Eight 1-bit pixels fill exactly one byte, so no padding bits enter the comparison. 0xF0 makes
  // the left four pixels black, and the file must hold the complement, 0x0F.
  zscan::ImageInfo art{8, 1, 1, 1, 300};
  const std::string artPath = Write(zscan::ImageFormat::Png, "l.png", art, {0xF0});
  f = std::fopen(artPath.c_str(), "rb");
  png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  pinfo = png_create_info_struct(png);
  png_init_io(png, f);
  png_read_info(png, pinfo);
  EXPECT_EQ(png_get_bit_depth(png, pinfo), 1);
  uint8_t bits = 0;
  png_read_row(png, &bits, nullptr);
  EXPECT_EQ(bits, 0x0F) << "1 = black in the row, PNG stores 0 = black";
  png_destroy_read_struct(&png, &pinfo, nullptr);
  std::fclose(f);
}

// Checks the resolution together with its unit, since 150 means dots per inch only when the unit
// is the inch.
TEST_F(ImageWriterTest, TiffRoundTripWithResolution) {
  zscan::ImageInfo info{3, 2, 3, 8, 150};
  const std::string path = Write(zscan::ImageFormat::Tiff, "a.tif", info, Rows());
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  uint32_t w = 0, h = 0;
  float xres = 0;
  uint16_t unit = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
  TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  EXPECT_FLOAT_EQ(xres, 150.f);
  EXPECT_EQ(unit, RESUNIT_INCH);
  std::vector<uint8_t> row(9), all;
  for (uint32_t y = 0; y < 2; ++y) {
    // Reading stops at the first bad row; a return of 1 is libtiff's success value.
    ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
    all.insert(all.end(), row.begin(), row.end());
  }
  EXPECT_EQ(all, Rows());
  TIFFClose(t);
}

// Parses the header by hand, in the order magic, comment, size, maximum value, so a change to that
// layout shows up here. ParsePnm depends on the same order.
TEST_F(ImageWriterTest, PnmHeaderAndBody) {
  zscan::ImageInfo info{3, 2, 3, 8, 300};
  const std::string path = Write(zscan::ImageFormat::Pnm, "a.pnm", info, Rows());
  std::ifstream in(path, std::ios::binary);
  std::string magic, comment1, comment2;
  in >> magic;
  EXPECT_EQ(magic, "P6");
  // Steps over the newline after the magic; otherwise getline would return an empty line instead
  // of the comment.
  in.ignore(1);
  std::getline(in, comment1);
  EXPECT_EQ(comment1, "# resolution 300 dpi");
  unsigned w, h, maxval;
  in >> w >> h >> maxval;
  // Drops only the single separator. The first sample in Rows() is 10, the same byte as a newline,
  // so skipping whitespace freely would lose it and shift the body.
  in.ignore(1);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(maxval, 255u);
  // 3 x 2 pixels of 3 bytes each make 18.
  std::vector<uint8_t> body(18);
  in.read(reinterpret_cast<char*>(body.data()), 18);
  EXPECT_EQ(body, Rows());
}

// Covers the two ways to end without an image: giving up after a row has been written, and failing
// to create the writer at all.
TEST_F(ImageWriterTest, AbandonLeavesNothingAndUnwritableFailsAtOnce) {
  zscan::ImageInfo info{3, 2, 3, 8, 300};
  std::string error;
  auto w = zscan::CreateImageWriter(dir_ + "/x.png", zscan::ImageFormat::Png, info, &error);
  ASSERT_TRUE(w);
  w->WriteRow(Rows().data());
  w->Abandon();
  // The writer is destroyed before the directory is examined, so anything its destructor might
  // leave would be caught as well.
  w.reset();
  // An empty directory rules out a leftover temporary file as well as the final name.
  EXPECT_TRUE(fs::is_empty(dir_));
  // The parent directory does not exist, so creation itself must return null and set the error,
  // before any row is offered.
  EXPECT_FALSE(zscan::CreateImageWriter(dir_ + "/missing/x.png", zscan::ImageFormat::Png, info, &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos);
}

}  // namespace
