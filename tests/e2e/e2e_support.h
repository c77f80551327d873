// End-to-end scans through the exports against the full simulated scanner,
// and the chart as the scanner should render them.
//
// The expected image is computed from the chart's ground truth (sim's
// Document), not from the library's state:
//  - tone: the shading brings the strip's white (reflectance 0.92) to the
//    controller's white target of each channel and black to 96; the
//    document lies under glass (0.95); the controller's gamma curve maps the
//    result; 8-bit data is the top 8 bits; the caller's tables map 8-bit
//    samples (grey through the green table); line art is black below 128;
//  - across: the window ends at the reference mark less the left edge, raw
//    pixels average their 600-per-inch sensor pixels, and the library mirrors
//    them, so output pixel 0 is the document column at the left edge;
//  - along: the first raw line lies at the mark's line plus the top edge (an
//    eighth of the mark's line less at 150 lines per inch and below), raw
//    lines follow at 600 / native resolution, scan start drops 15 + 2D raw
//    lines for colour (red, the newest plane, decides) and 9 for grey and
//    line art, the sensor rows see 0, 4 and 8 positions further along for
//    red, green and blue, and the resolution's accumulator keeps or drops
//    native lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "calibration/gamma_curves.h"
#include "sim/document.h"
#include "support/scan_builders.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace zelto::e2e {

inline constexpr int kMarkLeft = 5160;  // the simulated strip's default mark
inline constexpr int kMarkLine = 256;   // 96 + 2 x its default top

// A request with identity tables.
inline ScanParameterBlock Request(uint8_t mode, uint16_t resolution, uint32_t bytesPerLine,
                                  uint8_t func, uint32_t left300, uint32_t top300,
                                  uint32_t height300 = 100) {
  return test::ScanRequest({.mode = mode, .resolution = resolution, .bytesPerLine = bytesPerLine,
                            .func = func, .left = left300, .top = top300, .height = height300,
                            .grayChannel = 2});  // green
}

// Samples per line for `pixels` pixels of a request's mode (bytes for line art).
inline uint32_t LineSamples(uint8_t mode, uint32_t pixels) { return test::RequestLineBytes(mode, pixels); }

// An image as LD_ReadScan delivers it, widened to 16 bits a sample.
struct Image {
  uint8_t mode = 1;
  bool sixteen = false;
  uint32_t pixels = 0;  // per line
  uint32_t lines = 0;
  std::vector<uint8_t> bytes;

  uint32_t SamplesPerLine() const { return LineSamples(mode, pixels); }
  uint32_t BytesPerLine() const { return SamplesPerLine() * (sixteen && mode != 3 ? 2 : 1); }
  // Sample s of line y (16-bit value, byte, or packed line-art byte).
  uint32_t At(uint32_t y, uint32_t s) const {
    const uint8_t* line = bytes.data() + static_cast<size_t>(y) * BytesPerLine();
    if (sixteen && mode != 3) {
      uint16_t v;
      std::memcpy(&v, line + 2 * s, 2);
      return v;
    }
    return line[s];
  }
  // Lightness 0..255 of pixel x (colour: the mean of its channels; line art:
  // 0 for black).
  double Light(uint32_t y, uint32_t x) const {
    const double scale = sixteen && mode != 3 ? 16.0 : 1.0;
    if (mode == 1) return (At(y, 3 * x) + At(y, 3 * x + 1) + At(y, 3 * x + 2)) / (3 * scale);
    if (mode == 2) return At(y, x) / scale;
    return ((At(y, x / 8) >> (7 - x % 8)) & 1) != 0 ? 0.0 : 255.0;
  }
};

// The geometry and tone of a request, as the scanner should render it.
class Rendering {
 public:
  explicit Rendering(const ScanParameterBlock& b, int markLeft = kMarkLeft,
                     int markLine = kMarkLine)
      : b_(b), chart_(sim::Document::Chart()), markLeft_(markLeft), markLine_(markLine) {
    mode_ = b.ScanMode;
    sixteen_ = (b.ScanFunc & ZELTO_FUNC_16BIT) != 0 && mode_ != 3;
    const uint32_t res = b.ScanResol;
    zoom_ = (b.ScanFunc & ZELTO_FUNC_ZOOM) != 0 && mode_ != 3;
    r_ = zoom_ ? std::min<uint32_t>(res + 50, 1200) : res;
    const uint64_t bpl = b.BytesPerLine;
    if (zoom_) {
      base_ = static_cast<uint32_t>(mode_ == 1 ? bpl / 3 : bpl);
      width_ = static_cast<uint32_t>((uint64_t{base_} * r_ / res) & ~uint64_t{3});
    } else {
      width_ = static_cast<uint32_t>(mode_ == 1 ? bpl / 3 : mode_ == 2 ? bpl : bpl * 8);
      base_ = width_;
    }
    xResolution_ = std::min<uint32_t>(r_, 600);
    yResolution_ = r_ <= 75 ? 150 : r_;
    native_ = yResolution_ <= 150 ? 150 : yResolution_ <= 300 ? 300 : yResolution_ <= 600 ? 600 : 1200;
    rawPixels_ = r_ > 600 ? static_cast<uint32_t>(uint64_t{width_} * 600 / r_) : width_;
    const uint32_t delay = native_ == 1200 ? 8 : native_ == 600 ? 4 : native_ == 300 ? 2 : 1;
    skip_ = mode_ == 1 ? 15 + 2 * delay : 9;
    const uint32_t left600 = 2 * b.PixelLeft;
    windowEnd_ = static_cast<uint32_t>(markLeft_) - left600;
    windowStart_ = windowEnd_ - static_cast<uint32_t>(uint64_t{rawPixels_} * 600 / xResolution_);
    uint32_t line = static_cast<uint32_t>(markLine_);
    if (yResolution_ <= 150) line -= line / 8;
    startLine_ = line + 2 * b.PixelTop;
  }

  uint32_t OutputPixels() const { return zoom_ ? base_ : width_; }
  uint32_t SourcePixels() const { return width_; }  // pixels of a line at r
  uint32_t ScanResolution() const { return r_; }
  bool Zoomed() const { return zoom_; }

  // The chart column (600 per inch) at the middle of source pixel x.
  double SourceColumn(double x) const {
    const double raw = RawPixelOf(x);
    const double first = windowStart_ + raw * 600.0 / xResolution_;
    const double centre = first + 0.5 * 600.0 / xResolution_;
    return markLeft_ - centre;  // sensor pixel s sees chart column markLeft - 1 - s
  }
  // The chart row (600 per inch) that source line y's red (or grey) row sees.
  double SourceRow(double y) const {
    const uint32_t n = NativeLineOf(static_cast<uint32_t>(y));
    const double pitch = 600.0 / native_;
    return startLine_ + (skip_ + n + (y - std::floor(y))) * pitch + RowOffset(mode_ == 1 ? 0 : Channel()) -
           markLine_;
  }

  // The expected image of `lines` lines at r (zoom off).
  Image Expected(uint32_t lines) const {
    Image image;
    image.mode = mode_;
    image.sixteen = sixteen_;
    image.pixels = width_;
    image.lines = lines;
    image.bytes.assign(static_cast<size_t>(lines) * image.BytesPerLine(), 0);
    const std::vector<uint32_t> pixelSource = RawPixels();
    const bool redFirst = b_.RGB_order == 1;
    for (uint32_t y = 0; y < lines; ++y) {
      const uint32_t n = NativeLineOf(y);
      uint8_t* out = image.bytes.data() + static_cast<size_t>(y) * image.BytesPerLine();
      for (uint32_t x = 0; x < width_; ++x) {
        const uint32_t raw = pixelSource[x];
        if (mode_ == 1) {
          const uint32_t v[3] = {Sample(0, raw, n), Sample(1, raw, n), Sample(2, raw, n)};
          const int order[3] = {redFirst ? 0 : 2, 1, redFirst ? 2 : 0};
          for (int k = 0; k < 3; ++k) Store(out, 3 * x + k, v[order[k]], order[k]);
        } else if (mode_ == 2) {
          Store(out, x, Sample(Channel(), raw, n), 1);
        } else if ((Sample(Channel(), raw, n) >> 4) < 128) {
          out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
      }
    }
    return image;
  }

  // The 12-bit corrected value of raw pixel `raw`, native line `n`, channel c.
  uint32_t Sample(int c, uint32_t raw, uint32_t n) const {
    uint32_t first = windowStart_ + static_cast<uint32_t>(uint64_t{raw} * 600 / xResolution_);
    uint32_t last = windowStart_ + static_cast<uint32_t>(uint64_t{raw + 1} * 600 / xResolution_);
    if (last <= first) last = first + 1;
    const uint32_t rawIndex = skip_ + n - (mode_ == 1 ? RawDelay(c) : 0);
    const double position = startLine_ + rawIndex * (600.0 / native_) + RowOffset(c);
    const int row = static_cast<int>(std::floor(position)) - markLine_;
    uint32_t sum = 0;
    for (uint32_t p = first; p < last; ++p) {
      const int column = markLeft_ - 1 - static_cast<int>(std::min<uint32_t>(p, 5299));
      sum += Tone(c, chart_.Sample(c, column, row));
    }
    return (sum + (last - first) / 2) / (last - first);
  }

  // The corrected and gamma-mapped 12-bit value of chart value v in channel c.
  static uint32_t Tone(int c, uint8_t v) {
    // Made once for the 3 x 256 values: the expected images ask for it for
    // every sensor pixel.
    static const std::array<std::array<uint32_t, 256>, 3> kTones = [] {
      std::array<std::array<uint32_t, 256>, 3> tones{};
      for (int channel = 0; channel < 3; ++channel)
        for (int value = 0; value < 256; ++value)
          tones[channel][value] = ToneOf(channel, static_cast<uint8_t>(value));
      return tones;
    }();
    return kTones[c][v];
  }
  static uint32_t ToneOf(int c, uint8_t v) {
    static constexpr double kTarget[3] = {3885, 3880, 3700};
    const double reflectance = 0.95 * v / 255.0;
    double corrected = 96 + (kTarget[c] - 96) * reflectance / 0.92;
    corrected = std::clamp(std::floor(corrected + 0.5), 0.0, 4095.0);
    const GammaCurve& curve = c == 2 ? kBuiltInBlueCurve : kBuiltInRedGreenCurve;
    return curve[static_cast<uint32_t>(corrected)];
  }

 private:
  int Channel() const { return b_.GrayChnel == 1 ? 0 : b_.GrayChnel == 3 ? 2 : 1; }
  static double RowOffset(int c) { return 4.0 * c; }
  uint32_t RawDelay(int c) const {
    const uint32_t delay = native_ == 1200 ? 8 : native_ == 600 ? 4 : native_ == 300 ? 2 : 1;
    return c == 0 ? 0 : c == 1 ? delay : 2 * delay;
  }
  // The native line delivered as line y: the resolution's accumulator keeps
  // or drops whole native lines.
  uint32_t NativeLineOf(uint32_t y) const {
    if (r_ == 150 || r_ == 300 || r_ == 600) return y;
    if (kept_.size() <= y) {
      int32_t acc = accumulator_;
      uint32_t n = nextNative_;
      while (kept_.size() <= y) {
        acc -= static_cast<int32_t>(r_);
        if (acc < 0) {
          acc += static_cast<int32_t>(native_);
          kept_.push_back(n);
        }
        ++n;
      }
      accumulator_ = acc;
      nextNative_ = n;
    }
    return kept_[y];
  }
  // The raw (controller-order) pixel that output pixel x shows.
  uint32_t RawPixelOf(double xd) const {
    const uint32_t x = static_cast<uint32_t>(xd);
    uint32_t native = x;
    if (r_ > 600 && x < width_) {  // from the map made in one pass
      if (pixelMap_.empty()) pixelMap_ = RawPixels();
      return pixelMap_[x];
    }
    if (r_ > 600) {  // widened: every native pixel doubled, then kept by the accumulator
      int32_t acc = 0;
      uint32_t written = 0;
      uint32_t last = 0;
      for (uint32_t k = 0; k < 2 * rawPixels_ && written <= x; ++k) {
        acc -= static_cast<int32_t>(r_);
        if (acc < 0) {
          acc += 1200;
          last = k / 2;
          ++written;
        }
      }
      native = last;
    }
    return rawPixels_ - 1 - std::min(native, rawPixels_ - 1);
  }
  // RawPixelOf for every output pixel, the widening's accumulator run once.
  std::vector<uint32_t> RawPixels() const {
    std::vector<uint32_t> raw(width_);
    if (r_ <= 600) {
      for (uint32_t x = 0; x < width_; ++x) raw[x] = RawPixelOf(x);
      return raw;
    }
    int32_t acc = 0;
    uint32_t written = 0;
    uint32_t last = 0;
    for (uint32_t k = 0; k < 2 * rawPixels_ && written < width_; ++k) {
      acc -= static_cast<int32_t>(r_);
      if (acc < 0) {
        acc += 1200;
        last = k / 2;
        raw[written++] = rawPixels_ - 1 - std::min(last, rawPixels_ - 1);
      }
    }
    for (uint32_t x = written; x < width_; ++x) raw[x] = rawPixels_ - 1 - std::min(last, rawPixels_ - 1);
    return raw;
  }
  void Store(uint8_t* line, uint32_t s, uint32_t value12, int tableChannel) const {
    if (sixteen_) {
      const uint16_t v = static_cast<uint16_t>(value12);
      std::memcpy(line + 2 * s, &v, 2);
      return;
    }
    const uint8_t* table = tableChannel == 0 ? b_.RedTable : tableChannel == 1 ? b_.GreenTable : b_.BlueTable;
    line[s] = table[value12 >> 4];
  }

  ScanParameterBlock b_;
  sim::Document chart_;
  int markLeft_, markLine_;
  uint8_t mode_;
  bool sixteen_, zoom_;
  uint32_t r_, base_ = 0, width_ = 0, xResolution_, yResolution_, native_, rawPixels_, skip_;
  uint32_t windowStart_, windowEnd_, startLine_;
  mutable std::vector<uint32_t> kept_;
  mutable std::vector<uint32_t> pixelMap_;  // RawPixels(), made on first use when widened
  mutable int32_t accumulator_ = 0;
  mutable uint32_t nextNative_ = 0;
};

// The first `lines` lines of an image.
inline Image TopLines(const Image& image, uint32_t lines) {
  Image top = image;
  top.lines = std::min(lines, image.lines);
  top.bytes.resize(static_cast<size_t>(top.lines) * image.BytesPerLine());
  return top;
}

// The zoom of a source image (lines at resZ) down to res, bilinear as the
// library interpolates: output (x, y) lies at source (x / s, y / s), s =
// res / resZ, between the two nearest lines and pixels; a pixel whose right
// neighbour is past the source line takes its own value.
inline Image ZoomOf(const Image& source, uint32_t res, uint32_t resZ, uint32_t pixels,
                    uint32_t lines) {
  Image out;
  out.mode = source.mode;
  out.sixteen = source.sixteen;
  out.pixels = pixels;
  out.lines = lines;
  out.bytes.assign(static_cast<size_t>(lines) * out.BytesPerLine(), 0);
  const double s = static_cast<double>(res) / resZ;
  const uint32_t channels = source.mode == 1 ? 3 : 1;
  for (uint32_t j = 0; j < lines; ++j) {
    const double y = j / s;
    const uint32_t iy = static_cast<uint32_t>(y);
    const double fy = y - iy;
    for (uint32_t x = 0; x < pixels; ++x) {
      const double sx = x / s;
      const uint32_t ix = static_cast<uint32_t>(sx);
      const double fx = sx - ix;
      for (uint32_t ch = 0; ch < channels; ++ch) {
        const double tl = source.At(iy, channels * ix + ch);
        double tr = tl, bl = tl, br = tl;
        if (ix + 1 < source.pixels) {
          tr = source.At(iy, channels * (ix + 1) + ch);
          bl = source.At(iy + 1, channels * ix + ch);
          br = source.At(iy + 1, channels * (ix + 1) + ch);
        }
        const double top = (tr - tl) * fx + tl;
        const double bottom = (br - bl) * fx + bl;
        const uint32_t value = static_cast<uint32_t>((bottom - top) * fy + (top + 0.5));
        const size_t index = static_cast<size_t>(j) * out.SamplesPerLine() + channels * x + ch;
        if (out.sixteen) {
          const uint16_t v = static_cast<uint16_t>(value);
          std::memcpy(out.bytes.data() + 2 * index, &v, 2);
        } else {
          out.bytes[index] = static_cast<uint8_t>(value);
        }
      }
    }
  }
  return out;
}

// Mean absolute difference of two images of one format, on the 8-bit scale.
inline double MeanAbsoluteError(const Image& a, const Image& b) {
  const double scale = a.sixteen && a.mode != 3 ? 16.0 : 1.0;
  double sum = 0;
  uint64_t count = 0;
  for (uint32_t y = 0; y < std::min(a.lines, b.lines); ++y) {
    if (a.mode == 3) {
      for (uint32_t x = 0; x < a.pixels; ++x, ++count) sum += std::fabs(a.Light(y, x) - b.Light(y, x));
      continue;
    }
    for (uint32_t s = 0; s < a.SamplesPerLine(); ++s, ++count)
      sum += std::fabs(static_cast<double>(a.At(y, s)) - static_cast<double>(b.At(y, s))) / scale;
  }
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

// The centre of the registration cross in an image, in pixels: the
// darkness-weighted centroid of the run of columns (and rows) around the
// darkest one that are clearly darker than the image's typical column.
struct CrossCentre {
  double x = -1, y = -1;
};
inline CrossCentre FindCross(const Image& image) {
  std::vector<double> columns(image.pixels, 0), rows(image.lines, 0);
  for (uint32_t y = 0; y < image.lines; ++y)
    for (uint32_t x = 0; x < image.pixels; ++x) {
      const double dark = 255.0 - image.Light(y, x);
      columns[x] += dark;
      rows[y] += dark;
    }
  auto centroid = [](std::vector<double> v) {
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    const double peak = sorted.empty() ? 0 : sorted.back();
    // The run of dark columns (rows) around the darkest one, so that a lone
    // dark column elsewhere (an uncorrected dead pixel) does not pull it.
    const double threshold = 0.5 * (peak - median);
    size_t first = static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
    size_t last = first;
    if (v.empty() || v[first] - median <= threshold) return -1.0;
    while (first > 0 && v[first - 1] - median > threshold) --first;
    while (last + 1 < v.size() && v[last + 1] - median > threshold) ++last;
    double weight = 0, sum = 0;
    for (size_t i = first; i <= last; ++i) {
      const double w = v[i] - median;
      weight += w;
      sum += w * static_cast<double>(i);
    }
    return weight > 0 ? sum / weight : -1.0;
  };
  return {centroid(columns), centroid(rows)};
}

// Opens the scanner with the noise off, lamp on and front end calibrated.
class ScanFixture : public simtest::SimTest {
 protected:
  void Open(int variant = 2, simtest::AccessKind kind = simtest::AccessKind::PrivateIoctl) {
    simtest::SimFixtureOptions options;
    options.scanner.variant = variant;
    options.scanner.noise = false;
    Start(kind, options);
    if (::testing::Test::HasFatalFailure()) return;
    {
      auto lock = scanner().Lock();
      sim::OpticsConfig config = scanner().controller().optics.config();
      config.noise = false;
      scanner().controller().optics.Configure(config);
    }
    ASSERT_EQ(LD_LampOn(), 1);
    ASSERT_EQ(LD_DeviceInit(), 1) << Status();
  }

  // Scans `lines` lines of `b`, read in calls of `chunk` lines. Each line
  // must be exactly BytesPerLine samples: a guard behind the buffer stays.
  Image Scan(ScanParameterBlock b, uint32_t lines, uint32_t chunk = 0) {
    Image image;
    image.mode = b.ScanMode;
    image.sixteen = (b.ScanFunc & ZELTO_FUNC_16BIT) != 0;
    const Rendering geometry(b);
    image.pixels = geometry.OutputPixels();
    image.lines = lines;
    EXPECT_EQ(LD_SetScanParameter(&b), 1) << "status " << Status();
    if (::testing::Test::HasFailure()) return image;
    const size_t lineBytes = image.BytesPerLine();
    constexpr size_t kGuard = 64;
    image.bytes.assign(lines * lineBytes + kGuard, 0xA5);
    if (chunk == 0) chunk = lines;
    for (uint32_t done = 0; done < lines;) {
      const uint32_t count = std::min(chunk, lines - done);
      EXPECT_EQ(LD_ReadScan(image.bytes.data() + done * lineBytes, count), 1) << "status " << Status();
      if (::testing::Test::HasFailure()) break;
      done += count;
    }
    for (size_t i = 0; i < kGuard; ++i)
      EXPECT_EQ(image.bytes[lines * lineBytes + i], 0xA5) << "written past the last line";
    image.bytes.resize(lines * lineBytes);
    EXPECT_EQ(LD_StopScan(), 1);
    return image;
  }
};

}  // namespace zelto::e2e
