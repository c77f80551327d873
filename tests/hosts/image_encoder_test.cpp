// Every encoder's output read back with its own library (libpng, libjpeg,
// libtiff, qpdf and poppler for PDF), and the output sinks' file handling.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/hosts/image_readers.h"
#include "tools/hostlib/image_encoder.h"

namespace {

namespace fs = std::filesystem;
using host::ImageFormat;
using host::ImageInfo;

// A page whose samples differ from row to row and column to column.
std::vector<uint8_t> Pattern(const ImageInfo& info) {
  // The zero fill matters for 1-bit pages: the loop only sets bits, so clear pixels and the unused
  // bits at the end of a row stay zero. The read-back tests compare whole rows, those unused bits
  // included.
  std::vector<uint8_t> rows(host::RowBytes(info) * info.height);
  const size_t rowBytes = host::RowBytes(info);
  for (uint32_t y = 0; y < info.height; ++y) {
    uint8_t* row = rows.data() + y * rowBytes;
    if (info.bitsPerSample == 1) {
      for (uint32_t x = 0; x < info.width; ++x) {
        // Draws a checkerboard of blocks 4 pixels wide and 3 rows high, with the leftmost pixel in
        // the top bit. Pixel 10 of row 0 is in block 2, which is even, so bit 0x20 of byte 1 is
        // set.
        if (((x / 4) + (y / 3)) % 2 == 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
      continue;
    }
    for (uint32_t x = 0; x < info.width; ++x) {
      for (unsigned c = 0; c < info.channels; ++c) {
        // Smooth, so JPEG reproduces it closely.
        const unsigned v = x * 160 / info.width + y * 64 / info.height + c * 30;
        const size_t i = size_t{x} * info.channels + c;
        if (info.bitsPerSample == 8) {
          row[i] = static_cast<uint8_t>(v);
        } else {
          // Multiplying by 257 puts the same byte in both halves, so 100 becomes 0x6464. Adding
          // the low bits of x then makes the halves differ, which shows up a format that keeps
          // only 8 bits or swaps the bytes. memcpy stores the sample in the machine's byte order
          // without needing an aligned address.
          const uint16_t s = static_cast<uint16_t>(v * 257 + (x & 3));
          std::memcpy(row + 2 * i, &s, 2);
        }
      }
    }
  }
  return rows;
}

using namespace test_images;

// Buffers of different size, or empty ones, return a huge value instead of dividing by zero, so a
// test that asks for a small difference fails on them.
double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

// The pattern as JPEG sees it: 8-bit, line art widened to grey.
std::vector<uint8_t> AsEightBit(const ImageInfo& info, const std::vector<uint8_t>& rows) {
  // Produces one byte per sample without row padding: 16-bit samples keep their high byte, and a
  // set line art bit becomes black, 0. A 50-pixel line art row thus grows from 7 bytes to 50.
  if (info.bitsPerSample == 8) return rows;
  std::vector<uint8_t> out;
  const size_t rowBytes = host::RowBytes(info);
  for (uint32_t y = 0; y < info.height; ++y) {
    const uint8_t* row = rows.data() + y * rowBytes;
    for (size_t i = 0; i < size_t{info.width} * info.channels; ++i) {
      if (info.bitsPerSample == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        out.push_back(static_cast<uint8_t>(v >> 8));
      } else {
        // The top bit is the leftmost pixel: for i = 10, byte 1 is shifted right by 5.
        out.push_back((row[i / 8] >> (7 - i % 8)) & 1 ? 0 : 255);
      }
    }
  }
  return out;
}

// Gives each test an empty directory of its own and deletes it with all its contents afterwards.
// Tests can therefore reuse file names and can check that nothing is left behind.
class ImageEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelto-enc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Encodes `pages` into `name`, checking that the final name appears only
  // when the document is complete.
  std::string Encode(ImageFormat format, const std::string& name, const std::vector<ImageInfo>& pages,
                     const host::EncoderOptions& options = {}, bool threaded = false) {
    const std::string path = dir_ + "/" + name;
    // Tests encode to the same name several times. A file left from the round before would make
    // the check ahead of Finish fail.
    fs::remove(path);
    std::string error;
    auto sink = host::OpenFileSink(path, &error);
    EXPECT_TRUE(sink) << error;
    // The encoder takes over the sink, and the threaded wrapper in turn takes over the encoder.
    // From here on only encoder may be used.
    auto encoder = host::CreateImageEncoder(format, std::move(sink), options);
    if (threaded) encoder = host::EncodeOnThread(std::move(encoder), 64 * 1024);
    for (const ImageInfo& info : pages) {
      const std::vector<uint8_t> rows = Pattern(info);
      EXPECT_TRUE(encoder->BeginPage(info, &error)) << error;
      const size_t rowBytes = host::RowBytes(info);
      // Rows in uneven blocks, as a scan delivers them.
      for (uint32_t y = 0; y < info.height;) {
        // A page of 23 rows arrives as 7, 7, 7 and 2, so the encoder can't rely on a fixed block
        // size or on getting the page at once.
        const uint32_t n = std::min<uint32_t>(7, info.height - y);
        EXPECT_TRUE(encoder->WriteRows(rows.data() + y * rowBytes, n, &error)) << error;
        y += n;
      }
      EXPECT_TRUE(encoder->EndPage(&error)) << error;
    }
    // Has to come before Finish, which is the step that makes the file appear under its final
    // name.
    EXPECT_FALSE(fs::exists(path)) << "the final name appears only when complete";
    EXPECT_TRUE(encoder->Finish(&error)) << error;
    return path;
  }

  std::string dir_;
};

struct Layout {
  const char* name;
  ImageInfo info;
};
// The tests below pick entries by index, so new layouts belong at the end. The numbers are width,
// height, channels, bits per sample and resolution. The line art width of 50 is no multiple of 8,
// so its rows end in a partly used byte.
const Layout kLayouts[] = {
    {"colour 8", {45, 23, 3, 8, 150}},
    {"grey 8", {40, 21, 1, 8, 300}},
    {"grey 16", {33, 9, 1, 16, 600}},
    {"colour 16", {17, 8, 3, 16, 75}},
    {"line art", {50, 19, 1, 1, 200}},
};

TEST_F(ImageEncoderTest, LosslessFormatsReadBackExactlyWithTheirResolution) {
  struct Format {
    ImageFormat format;
    const char* extension;
    // A plain function pointer. The TIFF reader needs a page number as well, so a lambda without
    // captures, which converts to this type, fixes it at page 0.
    bool (*read)(const std::string&, Decoded*);
  };
  const Format formats[] = {
      {ImageFormat::Png, "png", ReadPng},
      {ImageFormat::Tiff, "tif", [](const std::string& p, Decoded* d) { return ReadTiff(p, 0, d); }},
      {ImageFormat::Pnm, "pnm", ReadPnm},
  };
  for (const Format& f : formats) {
    for (const Layout& l : kLayouts) {
      SCOPED_TRACE(std::string(f.extension) + ", " + l.name);
      const std::string path = Encode(f.format, std::string("page.") + f.extension, {l.info});
      Decoded d;
      ASSERT_TRUE(f.read(path, &d));
      EXPECT_EQ(d.width, l.info.width);
      EXPECT_EQ(d.height, l.info.height);
      EXPECT_EQ(d.channels, l.info.channels);
      EXPECT_EQ(d.bits, l.info.bitsPerSample);
      // 300 pixels per inch are 11811.02 per metre. Stored as the whole number 11811 they read
      // back as slightly under 300, hence a tolerance and not equality.
      EXPECT_NEAR(d.resolution, l.info.resolution, 0.05);  // PNG stores pixels per metre
      // Compared inside EXPECT_TRUE so that a failure prints the short message and not the
      // samples.
      EXPECT_TRUE(d.rows == Pattern(l.info)) << "samples differ";
    }
  }
}

TEST_F(ImageEncoderTest, JpegKeepsTheImageCloseAndTheResolutionInJfif) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    host::EncoderOptions options;
    // A high quality keeps the loss small enough for the tight limits below. 16-bit and line art
    // pages are compared with their 8-bit form, since that is what the file can hold.
    options.jpegQuality = 95;
    const std::string path = Encode(ImageFormat::Jpeg, "page.jpg", {l.info}, options);
    Decoded d;
    ASSERT_TRUE(ReadJpeg(path, &d));
    EXPECT_EQ(d.width, l.info.width);
    EXPECT_EQ(d.height, l.info.height);
    EXPECT_EQ(d.channels, l.info.channels);
    EXPECT_EQ(d.resolution, l.info.resolution);
    // Line art's hard edges ring more than the smooth pattern.
    EXPECT_LT(MeanDifference(d.rows, AsEightBit(l.info, Pattern(l.info))), l.info.bitsPerSample == 1 ? 12 : 4);
  }
  // The quality reaches the encoder: a lower one gives a smaller file.
  const ImageInfo big{200, 100, 3, 8, 300};
  // Both files hold the same picture and differ only in quality, so the sizes can be compared
  // directly.
  host::EncoderOptions low, high;
  low.jpegQuality = 20;
  high.jpegQuality = 95;
  EXPECT_LT(fs::file_size(Encode(ImageFormat::Jpeg, "low.jpg", {big}, low)),
            fs::file_size(Encode(ImageFormat::Jpeg, "high.jpg", {big}, high)));
}

TEST_F(ImageEncoderTest, MultiPageTiffWithLineArtAsGroup4) {
  // Line art stands on both sides of a colour page, so the compression has to be chosen anew for
  // each page and switch back for the third.
  const std::vector<ImageInfo> pages = {kLayouts[4].info, kLayouts[0].info, kLayouts[4].info};
  const std::string path = Encode(ImageFormat::Tiff, "batch.tif", pages);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    Decoded d;
    uint16_t compression = 0;
    ASSERT_TRUE(ReadTiff(path, p, &d, &compression));
    EXPECT_EQ(d.width, pages[p].width);
    EXPECT_TRUE(d.rows == Pattern(pages[p]));
    EXPECT_EQ(compression, pages[p].bitsPerSample == 1 ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE);
  }
  // Pages count from 0, so index 3 would be a fourth page.
  Decoded none;
  EXPECT_FALSE(ReadTiff(path, 3, &none)) << "exactly three pages";
}

TEST_F(ImageEncoderTest, PdfPagesPassQpdfAndPopplerExtractsThem) {
  // A multi-page document: JPEG pages for 8-bit, lossless for line art and
  // 16-bit; each page's size in points follows its resolution.
  const std::vector<ImageInfo> pages = {kLayouts[0].info, kLayouts[4].info, kLayouts[1].info, kLayouts[2].info};
  const std::string path = Encode(ImageFormat::Pdf, "doc.pdf", pages);
  int status = 0;
  const std::string check = RunCommand("qpdf --check " + path, &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
  // The output is searched as well as the exit status, so a warning fails the test too.
  EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;

  const std::string list = RunCommand("pdfimages -list " + path, &status);
  ASSERT_EQ(status, 0) << list;
  // page num type width height color comp bpc enc interp object ID x-ppi y-ppi ...
  std::istringstream lines(list);
  std::string line;
  // Skips the two heading lines, the column names and the rule below them. One line per image
  // follows.
  std::getline(lines, line);
  std::getline(lines, line);
  for (size_t p = 0; p < pages.size(); ++p) {
    ASSERT_TRUE(std::getline(lines, line)) << list;
    std::istringstream fields(line);
    // The fields are read by position. The object ID column holds two numbers, object and
    // generation, so both must be read before the resolutions come out right.
    unsigned page, num, width, height, comp, bpc, object, generation, xppi, yppi;
    std::string type, color, enc, interp;
    fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >> object >>
        generation >> xppi >> yppi;
    SCOPED_TRACE(line);
    // pdfimages counts pages from 1. With one image on each page, line p of the list belongs to
    // pages[p].
    EXPECT_EQ(page, p + 1);
    EXPECT_EQ(width, pages[p].width);
    EXPECT_EQ(height, pages[p].height);
    EXPECT_EQ(bpc, pages[p].bitsPerSample);
    EXPECT_EQ(enc, pages[p].bitsPerSample == 8 ? "jpeg" : "image");
    EXPECT_EQ(xppi, pages[p].resolution);
  }

  // The embedded images come back as they went in: the JPEG unchanged, the
  // lossless pages sample for sample.
  ASSERT_EQ(RunCommand("pdfimages -all " + path + " " + dir_ + "/img", &status), "");
  // The extracted files are numbered from 000 in page order, so img-000 is the colour page,
  // img-001 the line art and img-003 the 16-bit page.
  Decoded jpeg;
  ASSERT_TRUE(ReadJpeg(dir_ + "/img-000.jpg", &jpeg));
  EXPECT_LT(MeanDifference(jpeg.rows, Pattern(pages[0])), 3);
  EXPECT_EQ(jpeg.resolution, pages[0].resolution);
  Decoded art, deep;
  ASSERT_TRUE(ReadPng(dir_ + "/img-001.png", &art));
  EXPECT_EQ(art.bits, 1u);
  EXPECT_TRUE(art.rows == Pattern(pages[1])) << "line art differs";
  // poppler extracts 16-bit samples as 8-bit PNG.
  ASSERT_TRUE(ReadPng(dir_ + "/img-003.png", &deep));
  EXPECT_TRUE(deep.rows == AsEightBit(pages[3], Pattern(pages[3]))) << "16-bit page differs";

  // Rendered at the scan resolution, the page has the image's pixel size.
  RunCommand("pdftoppm -f 1 -l 1 -r 150 " + path + " " + dir_ + "/render", &status);
  ASSERT_EQ(status, 0);
  const std::string ppm = Slurp(dir_ + "/render-1.ppm");
  // rfind with position 0 tests for a prefix. The page is 45/150 by 23/150 inch, or 21.6 by 11.04
  // points, so rendering at 150 per inch has to give 45 by 23 pixels again.
  EXPECT_EQ(ppm.rfind("P6\n45 23\n", 0), 0u) << ppm.substr(0, 16);
}

TEST_F(ImageEncoderTest, SinglePageFormatsRefuseASecondPage) {
  // TIFF and PDF are left out because they accept several pages, as the tests above show.
  for (ImageFormat format : {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Pnm}) {
    std::string error;
    auto encoder = host::CreateImageEncoder(format, host::OpenFileSink(dir_ + "/one", &error));
    const ImageInfo info{8, 1, 1, 8, 300};
    const std::vector<uint8_t> row(8, 1);
    ASSERT_TRUE(encoder->BeginPage(info, &error));
    ASSERT_TRUE(encoder->WriteRows(row.data(), 1, &error));
    // The first page is completed properly, so the refusal that follows is due to the second page
    // and not to an unfinished first one.
    ASSERT_TRUE(encoder->EndPage(&error));
    EXPECT_FALSE(encoder->BeginPage(info, &error)) << host::FormatName(format);
  }
}

TEST_F(ImageEncoderTest, EncodingOnAThreadGivesTheSameBytes) {
  // The page has 300 * 3 * 120 = 108000 bytes of samples, more than the 65536 that Encode passes
  // to EncodeOnThread.
  const ImageInfo info{300, 120, 3, 8, 300};
  const std::string direct = Slurp(Encode(ImageFormat::Png, "direct.png", {info}));
  const std::string threaded = Slurp(Encode(ImageFormat::Png, "threaded.png", {info}, {}, true));
  EXPECT_EQ(direct, threaded);
  // Two empty strings would also compare equal, so the match above proves something only together
  // with this check.
  EXPECT_FALSE(direct.empty());
}

TEST_F(ImageEncoderTest, WriteErrorsCarryTheReasonAndEndTheOutput) {
  // /dev/full is written straight (it is not a regular file) and fails with
  // ENOSPC; the threaded encoder reports it from a later call.
  const ImageInfo info{400, 200, 3, 8, 300};
  const std::vector<uint8_t> rows = Pattern(info);
  for (ImageFormat format : {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Tiff, ImageFormat::Pnm, ImageFormat::Pdf}) {
    for (bool threaded : {false, true}) {
      SCOPED_TRACE(std::string(host::FormatName(format)) + (threaded ? " threaded" : ""));
      std::string error;
      auto sink = host::OpenFileSink("/dev/full", &error);
      ASSERT_TRUE(sink) << error;
      auto encoder = host::CreateImageEncoder(format, std::move(sink));
      if (threaded) encoder = host::EncodeOnThread(std::move(encoder), 4096);
      // Which call reports the failure depends on the format's buffering and on the thread. The
      // chain stops at the first false, so error still holds that call's message when it is
      // checked.
      bool ok = encoder->BeginPage(info, &error);
      // 200 rows of 1200 bytes are written one at a time, and each later step runs only while ok
      // holds.
      for (uint32_t y = 0; ok && y < info.height; ++y) ok = encoder->WriteRows(rows.data() + y * 3 * info.width, 1, &error);
      ok = ok && encoder->EndPage(&error) && encoder->Finish(&error);
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
      // Builds the expected text with strerror, so the check doesn't depend on the system's
      // wording of the message.
      EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
    }
  }
}

TEST_F(ImageEncoderTest, TiffIntoAStreamIsBuiltInMemory) {
  // Collects the output through a callback, which offers no way to seek back. The string is
  // captured by reference, so it must outlive the encoder that owns the sink.
  std::string bytes;
  auto sink = host::CallbackSink([&](const uint8_t* d, size_t n) {
    bytes.append(reinterpret_cast<const char*>(d), n);
    return true;
  });
  auto encoder = host::CreateImageEncoder(ImageFormat::Tiff, std::move(sink));
  std::string error;
  for (const ImageInfo& info : {kLayouts[0].info, kLayouts[4].info}) {
    const std::vector<uint8_t> rows = Pattern(info);
    ASSERT_TRUE(encoder->BeginPage(info, &error)) << error;
    ASSERT_TRUE(encoder->WriteRows(rows.data(), info.height, &error)) << error;
    ASSERT_TRUE(encoder->EndPage(&error)) << error;
  }
  ASSERT_TRUE(encoder->Finish(&error)) << error;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ReadTiff opens it.
  std::ofstream(dir_ + "/stream.tif", std::ios::binary) << bytes;
  Decoded d;
  // Reads the second page, which is reached only if the links between the pages are right in the
  // assembled bytes.
  ASSERT_TRUE(ReadTiff(dir_ + "/stream.tif", 1, &d));
  EXPECT_TRUE(d.rows == Pattern(kLayouts[4].info));
}

// --- the file sink ---------------------------------------------------------

class FileSinkTest : public ImageEncoderTest {
 protected:
  // Writes a whole file through a sink. A sink that can't be opened returns false with the reason
  // in error, and a failed Write skips Finish.
  bool WriteText(const std::string& path, const std::string& text, std::string* error) {
    auto sink = host::OpenFileSink(path, error);
    if (!sink) return false;
    return sink->Write(text.data(), text.size()) && sink->Finish(error);
  }
};

TEST_F(FileSinkTest, NewFilesFollowTheUmaskAndRescansKeepTheMode) {
  struct Case {
    mode_t umask;
    mode_t existing;  // 0: no file yet
    mode_t expected;
  };
  // A new file gets 0666 without the umask's bits: 022 gives 0644, 077 gives 0600 and 002 gives
  // 0664. The last two cases have a file already, whose mode wins: 0664 survives even a umask of
  // 077.
  const Case cases[] = {{022, 0, 0644}, {077, 0, 0600}, {002, 0, 0664}, {022, 0600, 0600}, {077, 0664, 0664}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " existing " << c.existing);
    const std::string path = dir_ + "/mode.png";
    // Without this the file of the case before would count as an existing one and pass on its
    // mode.
    fs::remove(path);
    if (c.existing != 0) {
      std::ofstream(path) << "old";
      ::chmod(path.c_str(), c.existing);
    }
    // The umask belongs to the whole process. It is put back before the first ASSERT that could
    // leave the test, so later tests aren't affected.
    const mode_t saved = ::umask(c.umask);
    std::string error;
    const bool ok = WriteText(path, "new", &error);
    ::umask(saved);
    ASSERT_TRUE(ok) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(Slurp(path), "new");
  }
}

TEST_F(FileSinkTest, SpecialFilesAreWrittenStraightAndStaySpecial) {
  // A FIFO with a reader, and /dev/null.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for reading waits for a writer and the other way round, so the reader needs its
  // own thread. Slurp returns once the sink has closed its end.
  std::thread reader([&] { received = Slurp(fifo); });
  std::string error;
  EXPECT_TRUE(WriteText(fifo, "through the pipe", &error)) << error;
  // The join must come before received is looked at, because the other thread writes it.
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(WriteText("/dev/null", "gone", &error)) << error;
  // A sink that put a finished file in place by renaming would have replaced the device with a
  // regular file.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // Nothing else appeared beside the FIFO.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileSinkTest, SymlinkIsFollowedAndKept) {
  const std::string target = dir_ + "/target.png", link = dir_ + "/link.png";
  std::ofstream(target) << "old";
  fs::create_symlink(target, link);
  std::string error;
  ASSERT_TRUE(WriteText(link, "new", &error)) << error;
  // The new content must reach the target through the link. Renaming a file over the link's own
  // name would leave the target old and the link gone.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(target), "new");
}

TEST_F(FileSinkTest, AbandonedOrUnwritableOutputLeavesNothing) {
  std::string error;
  {
    auto sink = host::OpenFileSink(dir_ + "/x.png", &error);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->Write("abc", 3));
  }  // destroyed unfinished
  {
    // Stops after one of two rows, without EndPage or Finish, so encoder and sink are destroyed in
    // the middle of a page.
    auto encoder = host::CreateImageEncoder(ImageFormat::Tiff, host::OpenFileSink(dir_ + "/y.tif", &error));
    const ImageInfo info{8, 2, 1, 8, 300};
    const std::vector<uint8_t> row(8, 1);
    ASSERT_TRUE(encoder->BeginPage(info, &error));
    ASSERT_TRUE(encoder->WriteRows(row.data(), 1, &error));
  }
  // An empty directory rules out both the final names and any temporary file beside them.
  EXPECT_TRUE(fs::is_empty(dir_));
  // A missing parent directory and a path that is itself a directory are both refused on opening,
  // before any data is written.
  EXPECT_FALSE(host::OpenFileSink(dir_ + "/missing/x.png", &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos);
  EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
  EXPECT_FALSE(host::OpenFileSink(dir_, &error));
  EXPECT_NE(error.find("directory"), std::string::npos) << error;
}

TEST(ImageFormatNames, ExtensionsAndNames) {
  struct Case {
    const char* name;
    bool known;
    ImageFormat format;
  };
  // Upper and lower case count the same. Only the last path component is looked at, so
  // "dir.png/file" has no format, and a name that is nothing but ".png" has none either.
  const Case cases[] = {
      {"a.png", true, ImageFormat::Png},   {"a.JPG", true, ImageFormat::Jpeg}, {"a.jpeg", true, ImageFormat::Jpeg},
      {"a.tif", true, ImageFormat::Tiff},  {"a.tiff", true, ImageFormat::Tiff}, {"a.pgm", true, ImageFormat::Pnm},
      {"d/a.pdf", true, ImageFormat::Pdf}, {"a.gif", false, {}},                {"noext", false, {}},
      {"dir.png/file", false, {}},         {".png", false, {}},
  };
  for (const Case& c : cases) {
    ImageFormat f{};
    EXPECT_EQ(host::FormatFromFileName(c.name, &f), c.known) << c.name;
    // The format is compared only for known names, so the table's empty entries for the others
    // carry no expectation.
    if (c.known) {
      EXPECT_EQ(f, c.format) << c.name;
    }
  }
  // Asks only whether the name has an extension, not whether it is a known one, so "a.gif" counts
  // here although it has no format above.
  EXPECT_TRUE(host::HasExtension("a.gif"));
  EXPECT_FALSE(host::HasExtension("dir.d/noext"));
}

}  // namespace
