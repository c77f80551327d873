/*
 * Answers which reflectance the page shows at a position, either computed from the chart geometry
 * or looked up in a stored RGB image by nearest neighbour. There are two routes to the same
 * values: Sample works on one position, while Plane fills one channel of a row at a time. For the
 * chart the two are separate code, so a change to a feature or its priority must be made in both
 * ChartSample and ChartPlane. Image documents must have their sizes set before MapColumns runs,
 * because Plane relies on the column table it builds.
 */
#include "sim/document.h"

#include <cstdio>
#include <cstring>

#if defined(ZELTO_HAVE_PNG)
#include <png.h>
#endif

namespace sim {

namespace {

using G = ChartGeometry;

uint8_t Channel(const Colour& c, int channel) {
  return channel == 0 ? c.r : (channel == 1 ? c.g : c.b);
}

// Even multiples of the width are ink and odd ones gap: at width 4, offsets 0 to 3 are ink, 4 to 7
// gap, and the group ends at 80.
bool InLines(int offset, int width) {
  // Inside a group of kLinesPerGroup lines, line width and gap both `width`.
  return offset >= 0 && offset < 2 * G::kLinesPerGroup * width && (offset / width) % 2 == 0;
}

// True when (x, y) lies on a fine line of the group band `band`, measuring
// `along` (the coordinate that crosses the lines).
bool OnFineLine(const Rect& band, int along, int bandStart) {
  (void)band;
  const int offset = along - bandStart;
  const int group = offset / G::kGroupPitch;
  // The sign needs its own test, since division truncates toward zero and an offset of -5 would
  // land in group 0. For along 2110 and bandStart 300 the offset is 1810, group 2, 10 into it; at
  // width 4 that is stripe 2, which is ink.
  if (offset < 0 || group >= G::kLineWidthCount) return false;
  return InLines(offset - group * G::kGroupPitch, G::kLineWidths[group]);
}

#if defined(ZELTO_HAVE_PNG)
// The file's resolution from its pHYs chunk (pixels per metre), or 0.
int PngDotsPerInch(const std::string& path) {
  // Walks the chunk list by hand: 8 signature bytes, then for each chunk a big-endian length, a
  // type, the data and a CRC. A short read ends the walk with the result still 0.
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 0;
  int result = 0;
  uint8_t header[8];
  if (std::fread(header, 1, 8, file) == 8) {
    for (;;) {
      uint8_t chunk[8];
      if (std::fread(chunk, 1, 8, file) != 8) break;
      const uint32_t length = (uint32_t{chunk[0]} << 24) | (uint32_t{chunk[1]} << 16) |
                              (uint32_t{chunk[2]} << 8) | chunk[3];
      // The PNG standard puts pHYs before the first IDAT, so there is nothing to find beyond it.
      if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || std::memcmp(chunk + 4, "IEND", 4) == 0) break;
      if (std::memcmp(chunk + 4, "pHYs", 4) == 0 && length == 9) {
        uint8_t data[9];
        if (std::fread(data, 1, 9, file) != 9) break;
        const uint32_t perMetre = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                                  (uint32_t{data[2]} << 8) | data[3];
        // Unit 1 means metres; with another unit the result stays 0. Adding 5000 rounds to
        // nearest: 11811 per metre gives 3004994 / 10000 = 300. The product is formed in 64 bits
        // because it can exceed 32.
        if (data[8] == 1) result = static_cast<int>((uint64_t{perMetre} * 254 + 5000) / 10000);
        break;
      }
      // The extra 4 bytes step over the chunk's CRC.
      if (std::fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0) break;
    }
  }
  std::fclose(file);
  return result;
}
#endif

}  // namespace

Document Document::Chart() {
  Document d;
  d.kind_ = Kind::Chart;
  d.width600_ = G::kWidth;
  d.height600_ = G::kHeight;
  return d;
}

// Stored as a one-pixel image: every position inside the document scales to column 0 and row 0, so
// the ordinary image lookup serves it.
Document Document::Uniform(int width600, int height600, Colour colour) {
  Document d;
  d.kind_ = Kind::Image;
  d.width600_ = width600;
  d.height600_ = height600;
  d.imageWidth_ = 1;
  d.imageHeight_ = 1;
  d.pixels_ = {colour.r, colour.g, colour.b};
  d.MapColumns();
  return d;
}

// The first feature that matches wins, so the order of the tests is the chart's priority, with the
// cross on top and paper as the fallback.
uint8_t Document::ChartSample(int channel, int x, int y) const {
  const int half = G::kCrossThickness / 2;
  const int dx = x - G::kCrossX;
  const int dy = y - G::kCrossY;
  // Across the bar the range is half open, -12 to 11, for exactly 24 pixels; along it both ends
  // count, giving 601.
  const bool onHorizontalBar = dy >= -half && dy < half && dx >= -G::kCrossArm && dx <= G::kCrossArm;
  const bool onVerticalBar = dx >= -half && dx < half && dy >= -G::kCrossArm && dy <= G::kCrossArm;
  if (onHorizontalBar || onVerticalBar) return Channel(G::kInk, channel);

  if (y >= G::kPatchTop && y < G::kPatchTop + G::kPatchSize) {
    const int offset = x - G::kPatchLeft;
    const int index = offset / G::kPatchPitch;
    // x = 900 has offset 600, index 1 and 40 within the pitch, so it is green; x = 830 is 530 into
    // the first pitch, past the 500 of the patch, and falls through to the later tests.
    if (offset >= 0 && index < G::kPatchCount && offset - index * G::kPatchPitch < G::kPatchSize)
      return Channel(G::kPatchColours[index], channel);
  }
  if (G::kRamp.Contains(x, y))
    return static_cast<uint8_t>(255 * (x - G::kRamp.x) / (G::kRamp.width - 1));
  if (y >= G::kWedgeTop && y < G::kWedgeTop + G::kWedgeSize) {
    const int offset = x - G::kWedgeLeft;
    const int index = offset / G::kWedgePitch;
    if (offset >= 0 && index < G::kWedgeCount && offset - index * G::kWedgePitch < G::kWedgeSize)
      return G::WedgeValue(index);
  }
  if (G::kVerticalLines.Contains(x, y) && OnFineLine(G::kVerticalLines, x, G::kVerticalLines.x))
    return Channel(G::kInk, channel);
  if (G::kHorizontalLines.Contains(x, y) &&
      OnFineLine(G::kHorizontalLines, y, G::kHorizontalLines.y))
    return Channel(G::kInk, channel);
  if (G::kEdgeBlock.Contains(x, y) && !G::kEdgeHole.Contains(x, y)) return Channel(G::kInk, channel);
  return Channel(G::kPaper, channel);
}

uint8_t Document::Sample(int channel, int x600, int y600) const {
  if (channel < 0 || channel > 2 || x600 < 0 || y600 < 0 || x600 >= width600_ ||
      y600 >= height600_)
    return kLidReflectance;
  if (kind_ == Kind::Chart) return ChartSample(channel, x600, y600);
  // Multiplied in 64 bits before dividing. As x600 is below width600_, the result stays below
  // imageWidth_: with 1000 columns over 2000 units, 1999 maps to 999.
  const int ix = static_cast<int>(static_cast<int64_t>(x600) * imageWidth_ / width600_);
  const int iy = static_cast<int>(static_cast<int64_t>(y600) * imageHeight_ / height600_);
  return pixels_[(static_cast<size_t>(iy) * imageWidth_ + ix) * 3 + channel];
}

void Document::Row(int y600, uint8_t* rgb) const {
  for (int x = 0; x < width600_; ++x)
    for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = Sample(c, x, y600);
}

void Document::MapColumns() {
  columns_.resize(static_cast<size_t>(width600_ > 0 ? width600_ : 0));
  for (int x = 0; x < width600_; ++x)
    columns_[x] = static_cast<int>(static_cast<int64_t>(x) * imageWidth_ / width600_);
}

// The chart's features painted over each other from the lowest priority
// to the highest, so that each pixel ends with the value of the first
// feature ChartSample finds there.
void Document::ChartPlane(int channel, int y, uint8_t* out) const {
  // Fills the half-open range from..to and does not clip to the row, so a feature moved past
  // kWidth would write outside the caller's buffer.
  const auto fill = [out](int from, int to, uint8_t value) {
    if (to > from) std::memset(out + from, value, static_cast<size_t>(to - from));
  };
  const uint8_t ink = Channel(G::kInk, channel);
  fill(0, G::kWidth, Channel(G::kPaper, channel));
  const Rect& block = G::kEdgeBlock;
  if (y >= block.y && y < block.y + block.height) {
    fill(block.x, block.x + block.width, ink);
    // Painted after the block, because the hole has to replace its ink with paper.
    const Rect& hole = G::kEdgeHole;
    if (y >= hole.y && y < hole.y + hole.height)
      fill(hole.x, hole.x + hole.width, Channel(G::kPaper, channel));
  }
  const Rect& across = G::kHorizontalLines;
  // A horizontal line depends on y alone, so one test decides the whole width; the vertical lines
  // below need a test per column.
  if (y >= across.y && y < across.y + across.height && OnFineLine(across, y, across.y))
    fill(across.x, across.x + across.width, ink);
  const Rect& along = G::kVerticalLines;
  if (y >= along.y && y < along.y + along.height) {
    for (int x = along.x; x < along.x + along.width; ++x)
      if (OnFineLine(along, x, along.x)) out[x] = ink;
  }
  if (y >= G::kWedgeTop && y < G::kWedgeTop + G::kWedgeSize) {
    for (int i = 0; i < G::kWedgeCount; ++i) {
      const int left = G::kWedgeLeft + i * G::kWedgePitch;
      fill(left, left + G::kWedgeSize, G::WedgeValue(i));
    }
  }
  const Rect& ramp = G::kRamp;
  if (y >= ramp.y && y < ramp.y + ramp.height) {
    for (int x = ramp.x; x < ramp.x + ramp.width; ++x)
      out[x] = static_cast<uint8_t>(255 * (x - ramp.x) / (ramp.width - 1));
  }
  if (y >= G::kPatchTop && y < G::kPatchTop + G::kPatchSize) {
    for (int i = 0; i < G::kPatchCount; ++i) {
      const int left = G::kPatchLeft + i * G::kPatchPitch;
      fill(left, left + G::kPatchSize, Channel(G::kPatchColours[i], channel));
    }
  }
  const int half = G::kCrossThickness / 2;
  const int dy = y - G::kCrossY;
  // The cross goes last to cover everything else. The + 1 turns the inclusive arm end into fill's
  // exclusive one: columns 900 to 1500 are filled as 900..1501.
  if (dy >= -half && dy < half) fill(G::kCrossX - G::kCrossArm, G::kCrossX + G::kCrossArm + 1, ink);
  if (dy >= -G::kCrossArm && dy <= G::kCrossArm) fill(G::kCrossX - half, G::kCrossX + half, ink);
}

void Document::Plane(int channel, int y600, uint8_t* out) const {
  if (width600_ <= 0) return;
  // Gives the same lid value as Sample for a bad channel or row, but for the full width at once.
  if (channel < 0 || channel > 2 || y600 < 0 || y600 >= height600_) {
    std::memset(out, kLidReflectance, static_cast<size_t>(width600_));
    return;
  }
  if (kind_ == Kind::Chart) {
    ChartPlane(channel, y600, out);
    return;
  }
  const int iy = static_cast<int>(static_cast<int64_t>(y600) * imageHeight_ / height600_);
  // The pointer starts at the wanted channel of the first pixel, so steps of 3 stay on that
  // channel.
  const uint8_t* row = pixels_.data() + static_cast<size_t>(iy) * imageWidth_ * 3 + channel;
  for (int x = 0; x < width600_; ++x) out[x] = row[static_cast<size_t>(columns_[x]) * 3];
}

bool Document::LoadPng(const std::string& path, Document& out, int dotsPerInch) {
#if defined(ZELTO_HAVE_PNG)
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Setting the format between the two read calls makes libpng convert the file to 8-bit RGB,
  // which is the layout pixels_ expects.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  // A positive argument wins over the file. The file's own resolution counts only from 10 to 4800;
  // otherwise 600 stands.
  int dpi = dotsPerInch;
  if (dpi <= 0) {
    dpi = 600;
    const int fromFile = PngDotsPerInch(path);
    if (fromFile >= 10 && fromFile <= 4800) dpi = fromFile;
  }
  Document d;
  d.kind_ = Kind::Image;
  d.imageWidth_ = static_cast<int>(image.width);
  d.imageHeight_ = static_cast<int>(image.height);
  // Scales pixels to 600-per-inch units: 2550 columns at 300 per inch become 5100.
  d.width600_ = static_cast<int>(static_cast<int64_t>(image.width) * 600 / dpi);
  d.height600_ = static_cast<int>(static_cast<int64_t>(image.height) * 600 / dpi);
  d.pixels_ = std::move(pixels);
  // A tiny image can round down to nothing, such as 1 pixel at 1200 per inch. Refusing it here
  // keeps the later divisions by the document size away from zero, and `out` is still untouched.
  if (d.width600_ <= 0 || d.height600_ <= 0) return false;
  d.MapColumns();
  out = std::move(d);
  return true;
#else
  (void)path;
  (void)out;
  (void)dotsPerInch;
  return false;
#endif
}

}  // namespace sim
