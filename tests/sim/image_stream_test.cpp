// The simulated scanner's image stream and optics, driven through the
// controller's registers as a library would program them (variant 2, so no
// motor table is needed): formats, window and resolution, colour-row delay,
// line art, correction, travel and the buffered-line count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#if defined(ZELTO_HAVE_PNG)
#include <png.h>
#endif

#include "sim/controller.h"
#include "sim/document.h"
#include "sim/optics.h"
#include "sim/stream_reference_decoder.h"
#include "sim/vector_kernels.h"

namespace sim {
namespace {

struct Program {
  uint8_t mode = 0x02 | 0x40;  // grey, green row
  bool twelveBit = true;
  bool compressed = false;
  uint8_t correction = 0;  // register 1 bits 0x08 and 0x80
  uint32_t startPixel = 0;
  uint32_t endPixel = 5300;
  uint32_t pixels = 5300;
  uint16_t resolution = 600;
  uint32_t startLine = 300;  // on the glass: the document's top is at 256
  uint32_t endLine = 400;
  uint32_t linesPerInch = 600;
  uint8_t bufferLines = 20;
  uint8_t threshold = 128;
};

class ImageStreamTest : public ::testing::Test {
 protected:
  ImageStreamTest() : controller_(Controller::Config{2, 1}) {
    OpticsConfig config;
    config.noise = false;
    controller_.optics.Configure(config);
    controller_.WriteRegister(3, 0x01);  // lamp on
  }

  void Pair(uint8_t low, uint32_t value) {
    controller_.WriteRegister(low, static_cast<uint8_t>(value));
    controller_.WriteRegister(static_cast<uint8_t>(low + 1), static_cast<uint8_t>(value >> 8));
  }
  void FrontEnd(uint8_t address, uint8_t value) {
    controller_.WriteRegister(37, address);
    controller_.WriteRegister(38, value);
  }

  // Programs the engine as the library's engine programming would, and
  // starts it.
  void Run(const Program& p) {
    uint8_t reg1 = p.correction;
    if (p.twelveBit) reg1 |= 0x04;
    if (p.compressed) reg1 |= 0x10;
    controller_.WriteRegister(1, reg1);
    controller_.WriteRegister(5, p.mode);
    Pair(12, p.resolution);
    const uint32_t period = 5408;
    Pair(8, period - 1);
    Pair(14, p.startPixel * 3);
    Pair(16, p.endPixel * 3 - 1);
    Pair(18, p.pixels - 1);
    controller_.WriteRegister(20, static_cast<uint8_t>(p.bufferLines - 1));
    // Variant 2: the motor steps 1/1200 inch each motor period.
    Pair(10, period * p.linesPerInch / 1200 - 1);
    controller_.WriteRegister(6, 0);
    Pair(23, p.startLine * 2);
    Pair(25, p.startLine * 2);
    Pair(27, p.endLine * 2);
    controller_.WriteRegister(21, p.threshold);
    for (int c = 0; c < 3; ++c) {
      FrontEnd(static_cast<uint8_t>(32 + c), 200);
      FrontEnd(static_cast<uint8_t>(40 + c), 3);
    }
    controller_.WriteRegister(2, 0x08);
  }
  void Stop() { controller_.WriteRegister(2, 0x00); }

  std::vector<uint8_t> Read(size_t bytes) {
    std::vector<uint8_t> out(bytes);
    EXPECT_EQ(controller_.BulkRead(out.data(), bytes), bytes);
    return out;
  }
  static std::vector<uint16_t> Unpack12(const uint8_t* data, uint32_t count) {
    std::vector<uint16_t> samples(count);
    for (uint32_t i = 0; i + 1 < count; i += 2) {
      const uint8_t* b = data + 3 * (i / 2);
      samples[i] = static_cast<uint16_t>((b[0] << 4) | (b[1] >> 4));
      samples[i + 1] = static_cast<uint16_t>(((b[1] & 0xF) << 8) | b[2]);
    }
    return samples;
  }
  // The noise-free value of one sensor pixel at a carriage position.
  double Expected(int channel, int pixel, double carriage) {
    sim::FrontEnd frontEnd;
    for (int c = 0; c < 3; ++c) {
      frontEnd.offset[c] = 200;
      frontEnd.gain[c] = 3;
    }
    return controller_.optics.ExpectedSignal(frontEnd, channel, pixel, carriage, 1.0);
  }

  Controller controller_;
};

TEST_F(ImageStreamTest, GreyLinesCarryTheProgrammedChannelInSensorOrder) {
  Program p;
  Run(p);
  EXPECT_EQ(controller_.ReadRegister(32), 20) << "the engine's buffer is full";
  const std::vector<uint8_t> bytes = Read((5300 * 3) / 2);
  const std::vector<uint16_t> line = Unpack12(bytes.data(), 5300);
  for (int x : {100, 2000, 5299}) {
    EXPECT_NEAR(line[x], Expected(1, x, 300), 0.51) << x;
  }
  EXPECT_LT(line[10], 200) << "optically black";
  Stop();
  EXPECT_EQ(controller_.ReadRegister(32), 0);
  EXPECT_EQ(controller_.BulkRead(nullptr, 0), 0u);
}

TEST_F(ImageStreamTest, TheDocumentLiesMirroredFromTheMarksOrigin) {
  // The cross's vertical bar: document x 1188..1211 for y 600..1200; at
  // y 700 the horizontal bar is far away.
  Program p;
  p.startLine = 256 + 700;
  p.endLine = p.startLine + 10;
  Run(p);
  const std::vector<uint16_t> line = Unpack12(Read((5300 * 3) / 2).data(), 5300);
  const int left = 5160 - 1 - 1211;  // sensor pixel of document x 1211
  const int right = 5160 - 1 - 1188;
  EXPECT_LT(line[left + 2], 400);
  EXPECT_LT(line[right - 2], 400);
  EXPECT_GT(line[left - 40], 3000);
  EXPECT_GT(line[right + 40], 3000);
}

TEST_F(ImageStreamTest, ColourPlanesComeFromRowsFourPositionsApartBlueLeading) {
  // A horizontal edge of the chart: the top of the black edge block at
  // document y 5300 (x 2550..4549). At 600 lines per inch the blue row meets
  // it 8 lines before red, green 4 lines before.
  Program p;
  p.mode = 0x01;
  p.startLine = 256 + 5300 - 12;
  p.endLine = p.startLine + 40;
  Run(p);
  const int pixel = 5160 - 1 - 3000;  // document x 3000
  int firstDark[3] = {-1, -1, -1};
  for (int l = 0; l < 24; ++l) {
    const std::vector<uint8_t> bytes = Read(3 * (5300 * 3) / 2);
    for (int c = 0; c < 3; ++c) {
      const std::vector<uint16_t> plane = Unpack12(bytes.data() + c * (5300 * 3) / 2, 5300);
      if (firstDark[c] < 0 && plane[pixel] < 1000) firstDark[c] = l;
    }
  }
  EXPECT_EQ(firstDark[0], 12);
  EXPECT_EQ(firstDark[1], 8);
  EXPECT_EQ(firstDark[2], 4);
}

TEST_F(ImageStreamTest, FormatsAgree) {
  // The same line in 12-bit plain, 8-bit plain and both compressed forms.
  Program p;
  p.pixels = 1000;
  p.endPixel = 1000;
  Run(p);
  const std::vector<uint16_t> twelve = Unpack12(Read(1500).data(), 1000);
  Stop();
  p.twelveBit = false;
  Run(p);
  const std::vector<uint8_t> eight = Read(1000);
  Stop();
  for (uint32_t x = 0; x < 1000; ++x) ASSERT_EQ(eight[x], twelve[x] >> 4) << x;

  for (bool twelveBit : {false, true}) {
    p.twelveBit = twelveBit;
    p.compressed = true;
    Run(p);
    EXPECT_EQ(controller_.ReadRegister(32), 16);
    std::vector<uint8_t> data = Read(4000);
    std::vector<uint32_t> decoded(1000);
    EXPECT_GT(DecodeLineBitByBit(data.data(), data.size(), 1000, twelveBit, decoded.data()), 0u);
    for (uint32_t x = 0; x < 1000; ++x) {
      ASSERT_EQ(decoded[x], twelveBit ? twelve[x] : twelve[x] >> 4u) << x;
    }
    Stop();
  }
}

TEST_F(ImageStreamTest, LowerResolutionsAverageTheSensorPixels) {
  Program p;
  p.resolution = 300;
  p.pixels = 2650;
  Run(p);
  const std::vector<uint16_t> line = Unpack12(Read((2650 * 3) / 2).data(), 2650);
  for (int r : {100, 1000, 2600}) {
    const double mean = (std::floor(Expected(1, 2 * r, 300) + 0.5) + std::floor(Expected(1, 2 * r + 1, 300) + 0.5)) / 2;
    EXPECT_NEAR(line[r], mean, 1.0) << r;
  }
}

TEST_F(ImageStreamTest, LineArtThresholdAndBitOrder) {
  // On the cross's vertical bar: black pixels are 1, the first pixel in bit 7.
  Program p;
  p.mode = 0x08 | 0x40;
  p.startLine = 256 + 700;
  p.endLine = p.startLine + 4;
  p.pixels = 5304;
  Run(p);
  const std::vector<uint8_t> bytes = Read(5304 / 8);
  auto bit = [&](int pixel) { return (bytes[pixel / 8] >> (7 - pixel % 8)) & 1; };
  const int left = 5160 - 1 - 1211;
  EXPECT_EQ(bit(left + 2), 1);
  EXPECT_EQ(bit(left - 40), 0);
  EXPECT_EQ(bit(20), 1) << "optically black";
}

TEST_F(ImageStreamTest, TheCorrectionUsesTheImageInMemory) {
  // A correction image in memory at the pointer (variant 2): unity gamma and
  // a shading word of offset 5, gain 128 (one half) for every pixel.
  std::vector<uint8_t> image(56376, 0);
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t i = 0; i < 4096; ++i) {
      const uint32_t v = 4095 - i;  // an inverting curve
      image[c * 8192 + 2 * i] = static_cast<uint8_t>((v % 16) * 16);
      image[c * 8192 + 2 * i + 1] = static_cast<uint8_t>(v / 16);
    }
  }
  const uint16_t word = static_cast<uint16_t>((128 << 6) | 5);
  for (uint32_t i = 24576; i < 56376; i += 2) {
    image[i] = static_cast<uint8_t>(word);
    image[i + 1] = static_cast<uint8_t>(word >> 8);
  }
  controller_.WriteRegister(2, 0x04);
  controller_.BulkWrite(image.data(), image.size());
  controller_.WriteRegister(2, 0x00);

  Program p;
  Run(p);
  const std::vector<uint16_t> raw = Unpack12(Read(7950).data(), 5300);
  Stop();
  p.correction = 0x08;
  Run(p);
  const std::vector<uint16_t> shaded = Unpack12(Read(7950).data(), 5300);
  Stop();
  p.correction = 0x08 | 0x80;
  Run(p);
  const std::vector<uint16_t> mapped = Unpack12(Read(7950).data(), 5300);
  for (int x : {100, 2000, 5000}) {
    EXPECT_EQ(shaded[x], (raw[x] - 20) * 128 / 256) << x;
    EXPECT_EQ(mapped[x], 4095 - shaded[x]) << x;
  }
}

TEST_F(ImageStreamTest, TheCarriageStopsAtTheEndLine) {
  Program p;
  p.mode = 0x01;
  p.startLine = 256 + 5300 - 10;  // blue, 8 ahead, just above the edge block
  p.endLine = p.startLine + 1;    // stops before blue reaches it
  Run(p);
  const int pixel = 5160 - 1 - 3000;
  for (int l = 0; l < 30; ++l) {
    const std::vector<uint8_t> bytes = Read(3 * 7950);
    const std::vector<uint16_t> blue = Unpack12(bytes.data() + 2 * 7950, 5300);
    ASSERT_GT(blue[pixel], 2000) << "line " << l;  // paper, not the black block
  }
  EXPECT_EQ(controller_.ReadRegister(32), 20) << "it goes on reading the line under it";
}

TEST_F(ImageStreamTest, AProgramTheEngineCannotScanDeliversNothing) {
  Program p;
  p.linesPerInch = 700;  // no motor ratio gives it
  Run(p);
  EXPECT_EQ(controller_.ReadRegister(32), 0);
  std::vector<uint8_t> out(100);
  EXPECT_EQ(controller_.BulkRead(out.data(), out.size()), 0u);
}

// The row-at-a-time producer and the word encoder against the per-pixel
// reference and the bit encoder, byte for byte, with noise on: every mode and
// format, resolutions that divide 600 and one that does not, a window past
// the sensor's end, the strip and the mark, the lamp off, a dead channel, a
// correction image that wraps at the end of memory, and a correction image
// rewritten between lines. The portable loops are checked as well as the
// vector kernels, on any processor.
class ImageStreamRows : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { AllowVectorKernels(GetParam()); }
  void TearDown() override { AllowVectorKernels(true); }
};

TEST_P(ImageStreamRows, MatchTheReferenceByteForByte) {
  Controller controller(Controller::Config{2, 1});
  OpticsConfig optics;
  optics.noiseSeed = 7;
  controller.optics.Configure(optics);
  controller.WriteRegister(3, 0x01);  // lamp on
  // A correction image of varied words: gains about 0.9 to 1.5, offsets up to 40.
  uint32_t state = 99;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<uint8_t> image(ImageStream::kCorrectionImageBytes);
  for (uint32_t i = 0; i < ImageStream::kShadingOffset; i += 2) {
    const uint32_t v = std::min<uint32_t>(65535, (i / 2 % 4096) * 16 + next() % 32);
    image[i] = static_cast<uint8_t>(v);
    image[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  for (uint32_t i = ImageStream::kShadingOffset; i < image.size(); i += 2) {
    const uint32_t word = ((230 + next() % 150) << 6) | (next() % 41);
    image[i] = static_cast<uint8_t>(word);
    image[i + 1] = static_cast<uint8_t>(word >> 8);
  }
  const uint32_t wrapping = Memory::kSize - 30000;
  controller.memory.Poke(0x2000, image.data(), image.size());
  controller.memory.Poke(wrapping, image.data(), image.size());

  struct Case {
    uint8_t mode;
    bool twelveBit, compressed, shading, gamma;
    uint32_t startPixel, pixels;
    uint16_t resolution;
    double carriage;
    uint32_t address = 0x2000;
    bool lamp = true;
    int deadChannel = -1;
  };
  const Case cases[] = {
      {1, false, false, true, true, 60, 5100, 600, 1000.0},
      {1, false, true, true, true, 60, 2550, 300, 1401.0},
      {1, true, true, true, true, 60, 1700, 200, 3000.5},
      {1, true, false, false, true, 4000, 1000, 400, 2000.0},   // 600 / 400 is not whole
      {1, false, true, true, false, 5000, 400, 600, 1500.0},     // past the sensor's end
      {2, true, true, true, true, 0, 5300, 600, 100.0},          // the strip, over the mark
      {2, false, false, false, false, 5200, 60, 150, 5000.0},
      {2, false, true, true, true, 0, 300, 600, 3000.0},         // the black pixels, the lid beside the page
      {8, false, false, true, true, 60, 1700, 200, 900.0},       // line art on the cross
      {1, false, true, true, true, 60, 2550, 300, 2400.0, wrapping},
      {1, false, false, true, true, 60, 5100, 600, 2500.0, 0x2000, false},
      {1, true, true, true, true, 60, 5100, 600, 2600.0, 0x2000, true, 1},
  };
  for (const Case& c : cases) {
    StreamSetup setup;
    setup.mode = c.mode;
    setup.channel = 1;
    setup.twelveBit = c.twelveBit;
    setup.compressed = c.compressed;
    setup.shading = c.shading;
    setup.gamma = c.gamma;
    setup.startPixel = c.startPixel;
    setup.pixels = c.pixels;
    setup.resolution = c.resolution;
    setup.correctionAddress = c.address;
    setup.frontEnd.offset[0] = 180;
    setup.frontEnd.gain[2] = 5;
    controller.WriteRegister(3, c.lamp ? 0x01 : 0x00);
    OpticsConfig dead = optics;
    dead.deadChannel = c.deadChannel;
    controller.optics.Configure(dead);
    for (uint64_t serial : {0u, 1u, 77u}) {
      std::vector<uint8_t> fast, reference;
      controller.imageStream.EncodeRawLine(setup, c.carriage + serial, serial, fast);
      controller.imageStream.EncodeRawLine(setup, c.carriage + serial, serial, reference, true);
      ASSERT_FALSE(fast.empty());
      ASSERT_EQ(fast, reference) << "mode " << int{c.mode} << " at " << c.resolution << " from "
                                 << c.startPixel << ", carriage " << c.carriage + serial;
    }
    // The tables follow memory: a new gain for every pixel changes the bytes.
    const std::vector<uint8_t> gains(ImageStream::kCorrectionImageBytes - ImageStream::kShadingOffset,
                                     static_cast<uint8_t>(next()));
    controller.memory.Poke(c.address + ImageStream::kShadingOffset, gains.data(), gains.size());
    std::vector<uint8_t> fast, reference;
    controller.imageStream.EncodeRawLine(setup, c.carriage, 5, fast);
    controller.imageStream.EncodeRawLine(setup, c.carriage, 5, reference, true);
    ASSERT_EQ(fast, reference) << "after the correction image changed";
    controller.memory.Poke(c.address, image.data(), image.size());
  }
}

#if defined(ZELTO_HAVE_PNG)
// A document of random pixels narrower than the sensor: every column's
// mirrored place shows, and the lid on both sides of it.
TEST_P(ImageStreamRows, RandomDocumentMatchesTheReference) {
  constexpr int kWidth = 1000, kHeight = 16;
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  uint32_t state = 5;
  for (uint8_t& v : rgb) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(state >> 24);
  }
  // Both instances of the test may run at once: each writes a file of its own.
  const std::string path = std::string(testing::TempDir()) + "/random_document_" +
                           std::to_string(::getpid()) + ".png";
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = kWidth;
  png.height = kHeight;
  png.format = PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr));
  Document document = Document::Chart();
  ASSERT_TRUE(Document::LoadPng(path, document, 600));
  std::remove(path.c_str());

  Controller controller(Controller::Config{2, 1});
  controller.optics.SetDocument(document);
  controller.WriteRegister(3, 0x01);  // lamp on
  for (const bool compressed : {false, true}) {
    StreamSetup setup;
    setup.mode = 1;
    setup.twelveBit = compressed;
    setup.compressed = compressed;
    setup.startPixel = 3000;  // the lid, the document from pixel 4160 to 5159, the lid
    setup.pixels = 2300;
    const double carriage = controller.optics.DocumentTop() + 2.0;
    std::vector<uint8_t> fast, reference;
    controller.imageStream.EncodeRawLine(setup, carriage, 3, fast);
    controller.imageStream.EncodeRawLine(setup, carriage, 3, reference, true);
    ASSERT_EQ(fast, reference) << (compressed ? "compressed 12-bit" : "plain 8-bit");
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Kernels, ImageStreamRows, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "VectorWhereAvailable" : "Portable";
                         });

}  // namespace
}  // namespace sim
