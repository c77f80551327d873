// Documents on the glass: the built-in test chart, drawn in code at 600
// pixels per inch, or an image loaded from a PNG file.
//
// Positions are in 600-per-inch units relative to the document's top left
// corner, x across the bed and y along the travel. Samples are reflectance
// 0 (black) to 255 (white) per channel, 0 red, 1 green, 2 blue. Outside the
// document the white lid shows: every position outside reads kLidReflectance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint8_t kLidReflectance = 255;

struct Rect {
  int x, y, width, height;  // 600-per-inch units, document relative
  bool Contains(int px, int py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

struct Colour {
  uint8_t r, g, b;
};

// Ground truth of the built-in chart (all in 600-per-inch units).
struct ChartGeometry {
  static constexpr int kWidth = 5100;   // 8.5 inches
  static constexpr int kHeight = 7020;  // 11.7 inches
  static constexpr Colour kPaper = {250, 250, 250};
  static constexpr Colour kInk = {0, 0, 0};

  // Registration cross: two black bars crossing at (kCrossX, kCrossY); the
  // centre pixel is the pixel at that position. Each bar is kCrossThickness
  // wide, centred on the line, and reaches kCrossArm from the centre.
  static constexpr int kCrossX = 1200;
  static constexpr int kCrossY = 900;
  static constexpr int kCrossArm = 300;
  static constexpr int kCrossThickness = 24;

  // Colour patches in one row: red, green, blue, cyan, magenta, yellow,
  // black, mid grey.
  static constexpr int kPatchCount = 8;
  static constexpr int kPatchTop = 1500;
  static constexpr int kPatchLeft = 300;
  static constexpr int kPatchSize = 500;
  static constexpr int kPatchPitch = 560;
  static constexpr Colour kPatchColours[kPatchCount] = {
      {220, 30, 30}, {30, 200, 40}, {30, 40, 210}, {30, 200, 210},
      {210, 40, 200}, {230, 220, 30}, {15, 15, 15}, {128, 128, 128}};
  static Rect Patch(int index) {
    return {kPatchLeft + index * kPatchPitch, kPatchTop, kPatchSize, kPatchSize};
  }

  // Grey ramp: from kRampLeft to kRampLeft + kRampWidth the value rises
  // linearly from 0 to 255 (value = 255 * (x - kRampLeft) / (kRampWidth - 1)),
  // the same in all three channels.
  static constexpr Rect kRamp = {300, 2300, 4500, 500};

  // Step wedge: 11 grey patches of value 255 * k / 10 (k = 0..10) across.
  static constexpr int kWedgeCount = 11;
  static constexpr int kWedgeTop = 3000;
  static constexpr int kWedgeLeft = 300;
  static constexpr int kWedgeSize = 380;
  static constexpr int kWedgePitch = 410;
  static Rect Wedge(int index) {
    return {kWedgeLeft + index * kWedgePitch, kWedgeTop, kWedgeSize, kWedgeSize};
  }
  static uint8_t WedgeValue(int index) { return static_cast<uint8_t>(255 * index / 10); }

  // Fine lines: groups of black lines, line width w and gap w, for
  // w = 1, 2, 4, 8, 16; vertical lines (edges across) in kVerticalLines,
  // horizontal lines (edges along) in kHorizontalLines. Each group holds
  // kLinesPerGroup lines and starts at a multiple of kGroupPitch.
  static constexpr Rect kVerticalLines = {300, 3600, 4500, 500};
  static constexpr Rect kHorizontalLines = {300, 4300, 4500, 700};
  static constexpr int kLineWidthCount = 5;
  static constexpr int kLineWidths[kLineWidthCount] = {1, 2, 4, 8, 16};
  static constexpr int kLinesPerGroup = 10;
  static constexpr int kGroupPitch = 900;

  // Edges: a black block whose left and top edges are long straight edges
  // in both directions, and a white block cut out of it.
  static constexpr Rect kEdgeBlock = {2550, 5300, 2000, 1400};
  static constexpr Rect kEdgeHole = {3050, 5700, 1000, 600};
};

class Document {
 public:
  // The built-in test chart.
  static Document Chart();
  // A uniform document of the given size and colour.
  static Document Uniform(int width600, int height600, Colour colour);
  // Loads a PNG (8 or 16 bits, grey or colour, any alpha dropped), taking its
  // pixels at `dotsPerInch` (0: the file's own resolution when it records
  // one, else 600). Returns false and leaves `out` alone on failure, also
  // when the build has no PNG support.
  static bool LoadPng(const std::string& path, Document& out, int dotsPerInch = 0);

  int Width600() const { return width600_; }
  int Height600() const { return height600_; }
  uint8_t Sample(int channel, int x600, int y600) const;
  // Writes Width600() red, green, blue triples of row y600.
  void Row(int y600, uint8_t* rgb) const;
  // Writes the Width600() samples of one channel of row y600: Sample's
  // values, drawn a row at a time.
  void Plane(int channel, int y600, uint8_t* out) const;

 private:
  enum class Kind { Chart, Image };
  uint8_t ChartSample(int channel, int x, int y) const;
  void ChartPlane(int channel, int y, uint8_t* out) const;
  void MapColumns();

  Kind kind_ = Kind::Chart;
  int width600_ = 0;
  int height600_ = 0;
  // Image documents: pixels in RGB order, sampled by nearest neighbour.
  int imageWidth_ = 0;
  int imageHeight_ = 0;
  std::vector<uint8_t> pixels_;
  std::vector<int> columns_;  // image column of each 600-per-inch x
};

}  // namespace sim
