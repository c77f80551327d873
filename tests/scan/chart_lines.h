// Sample planes of test chart lines, as the sensor might deliver them.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/document.h"

namespace zelto::scantest {

// One plane (channel 0..2) of chart row `y600` at 600 per inch, 8-bit, or
// 12-bit with a small ripple so that every difference category appears.
inline std::vector<uint16_t> ChartPlane(int channel, int y600, bool twelveBit) {
  static const sim::Document chart = sim::Document::Chart();
  std::vector<uint16_t> plane(static_cast<size_t>(chart.Width600()));
  for (int x = 0; x < chart.Width600(); ++x) {
    const uint16_t v = chart.Sample(channel, x, y600);
    plane[static_cast<size_t>(x)] =
        twelveBit ? static_cast<uint16_t>(v * 16 + ((x * 7 + y600) % 16)) : v;
  }
  return plane;
}

// Chart rows that cross every feature of the chart.
inline constexpr int kChartRows[] = {0, 900, 1700, 2500, 3100, 3800, 4500, 5500, 6000};

}  // namespace zelto::scantest
