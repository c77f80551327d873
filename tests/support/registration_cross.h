// Where the chart's registration cross lands in a scanned image (a binary
// PNM as scanimage and zscan write it): the centres of its bars, from the
// darkness along a line across each arm, in output pixels.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "sim/document.h"

namespace test {

struct PnmImage {
  std::string magic;
  unsigned width = 0, height = 0, maxval = 1;
  std::vector<uint8_t> data;

  size_t BytesPerLine() const {
    if (magic == "P4") return (width + 7) / 8;
    return size_t{width} * (magic == "P6" ? 3 : 1) * (maxval > 255 ? 2 : 1);
  }
  // 0 (white) .. 1 (black).
  double Darkness(unsigned x, unsigned y) const {
    const uint8_t* line = data.data() + y * BytesPerLine();
    if (magic == "P4") return (line[x / 8] >> (7 - x % 8)) & 1 ? 1.0 : 0.0;
    const unsigned channels = magic == "P6" ? 3 : 1, bytes = maxval > 255 ? 2 : 1;
    double sum = 0;
    for (unsigned c = 0; c < channels; ++c) sum += line[(x * channels + c) * bytes];  // high byte
    return 1.0 - sum / channels / 255.0;
  }
};

inline bool ParsePnmImage(const std::string& bytes, PnmImage* out) {
  std::istringstream in(bytes);
  auto token = [&](std::string* t) {
    while (in >> *t) {
      if ((*t)[0] != '#') return true;
      std::getline(in, *t);
    }
    return false;
  };
  std::string t;
  if (!token(&out->magic) || !token(&t)) return false;
  out->width = static_cast<unsigned>(std::stoul(t));
  if (!token(&t)) return false;
  out->height = static_cast<unsigned>(std::stoul(t));
  out->maxval = 1;
  if (out->magic != "P4") {
    if (!token(&t)) return false;
    out->maxval = static_cast<unsigned>(std::stoul(t));
  }
  in.get();
  const auto start = static_cast<size_t>(in.tellg());
  out->data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  return out->data.size() == out->BytesPerLine() * out->height;
}

struct CrossCentre {
  double x = -1, y = -1;  // output pixels from the image's top left corner
};

// The cross of sim::Document::Chart() in an image of the bed from
// (leftMm, topMm) at `resolution`; -1 where a bar is not in the image.
inline CrossCentre FindCross(const PnmImage& image, double leftMm, double topMm, unsigned resolution) {
  using Chart = sim::ChartGeometry;
  const double scale = resolution / 600.0;
  auto toPixel = [&](double position600, double originMm) {
    return position600 * scale - originMm / 25.4 * resolution;
  };
  // The darkness-weighted centre along one line, within a bar's thickness
  // and a few pixels of where the bar should be.
  auto centre = [&](double expected, unsigned count, auto darkness) {
    const double reach = Chart::kCrossThickness * scale + 6;
    double sum = 0, weight = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (i + 0.5 < expected - reach || i + 0.5 > expected + reach) continue;
      const double d = darkness(i);
      sum += d * (i + 0.5);
      weight += d;
    }
    return weight > 0 ? sum / weight : -1.0;
  };
  CrossCentre c;
  // Across the horizontal bar, half an arm left of the centre; across the
  // vertical bar, half an arm above it.
  const double probeX = toPixel(Chart::kCrossX - Chart::kCrossArm / 2.0, leftMm);
  const double probeY = toPixel(Chart::kCrossY - Chart::kCrossArm / 2.0, topMm);
  if (probeX >= 0 && probeX < image.width) {
    c.y = centre(toPixel(Chart::kCrossY, topMm), image.height,
                 [&](unsigned y) { return image.Darkness(static_cast<unsigned>(probeX), y); });
  }
  if (probeY >= 0 && probeY < image.height) {
    c.x = centre(toPixel(Chart::kCrossX, leftMm), image.width,
                 [&](unsigned x) { return image.Darkness(x, static_cast<unsigned>(probeY)); });
  }
  return c;
}

}  // namespace test
