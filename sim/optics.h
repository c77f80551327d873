// Lamp, sensor, analog front end, calibration strip and the document on the
// glass: the physics behind every sample the controller delivers.
//
// Units: carriage positions in 1/600 inch from home along the travel (the
// engine's line units), sensor pixels 0..5299 at 600 per inch across.
//
// Sensor. Three rows (red, green, blue) of 5300 pixels. The rows lie
// kRowSpacing apart along the travel with blue leading: at carriage position
// c the red row sees position c, green c + 4 and blue c + 8. So blue sees a
// position first, green one row spacing and red two row spacings later,
// which is what the library's line engine undoes in a scan (blue oldest, red
// newest). The calibration capture runs at 300 lines per inch (2 positions a
// line) and the library joins red line k, green k + 1 and blue k + 2 into
// one row: with this sensor they see positions c, c + 6 and c + 12. That
// reading is kept as the library has it; the mark counts only in rows where
// all three lie on it (9 rows with the default markHeight of 30), and its
// first such row still gives the document's origin (below). Pixels 0..59 of every row are optically black (no light reaches
// them; the front-end calibration measures its dark level at 30..59). Pixel
// 60 is the first lit one: a full-width window ends at the mark's left edge
// (5160) and is 5100 pixels wide, so it starts there. Each
// light-sensitive pixel has a fixed response: a smooth variation of about
// +-10 % along the row (two slow waves and the lamp's fall-off to the ends),
// times 1 except at a few weak pixels (0.6: the shading corrects them) and
// dead pixels (0.05: far below what the shading accepts, the library's weak
// pixel repair takes over). Dark current adds a small per-pixel signal that
// grows with the exposure.
//
// Lamp: register 3 bit 0x01, dark at power-up; with it off only the dark
// signal reaches the converter.
//
// Exposure: proportional to the line period, 1 at 5408.
//
// Analog front end, one channel per colour, with the offsets and gains the
// library programmed (front-end registers 32..34 and 40..42, latched by the
// engine at each pass's start):
//   out = A(gain) * exposure * (lamp * white * response * reflectance + dark)
//         + pedestal - 10 * (offset - 192) + noise
// with A(gain) = (gain + 2) / 4 (1 at the start gain 2, a quarter more per
// code), rounded and clipped to 0..4095. A higher offset code lowers the dark
// level by 10 codes per step; the pedestals and whites differ per channel, so
// the calibration has real work on every channel.
//
// Calibration strip, under the carriage's home, across the whole row: white
// (reflectance 0.92), with the reference mark, a dark patch (0.03) from
// sensor pixel markLeft to the end of the row and from carriage position
// markTop for markHeight. The glass, with the document, is one part with the
// strip and its origin follows the mark: document x = 0 lies at sensor pixel
// markLeft (x grows towards pixel 0: the library mirrors raw lines), and
// document y = 0 at carriage position 96 + 2 x markTop. That is where the
// library's search places it: its capture runs at 300 lines per inch (2
// positions a line, the engine's vertical rule) and it counts 4 positions a
// capture row from 96; with an even markTop the mark is first seen whole in
// capture row markTop / 2 on both controller variants (variant 1 starts the
// capture at home, variant 2 one position on). Past the strip lies the
// document (its reflectance scaled by the glass, 0.95), the white lid
// around it.
#pragma once

#include <cstdint>

#include "sim/document.h"

namespace sim {

// The front end's six codes, red, green, blue.
struct FrontEnd {
  uint8_t offset[3] = {192, 192, 192};
  uint8_t gain[3] = {2, 2, 2};
};

struct OpticsConfig {
  int markTop = 80;     // even; the mark is first seen whole in capture row 40
  int markHeight = 30;  // whole in 9 capture rows
  int markLeft = 5160;
  bool markPresent = true;
  // A channel whose converter delivers only 0 (a dead channel), or -1.
  int deadChannel = -1;
  // The lamp's light as a share of a new lamp's (a worn lamp gives less).
  double lampStrength = 1.0;
  // Dust on the calibration strip's white: its reflectance falls to
  // dustReflectance over sensor pixels dustLeft..dustRight - 1, on every
  // strip row outside the mark. dustRight <= dustLeft: a clean strip.
  int dustLeft = 0;
  int dustRight = 0;
  double dustReflectance = 0.55;
  bool noise = true;
  uint32_t noiseSeed = 1;
  double noiseSigma = 1.5;  // codes
};

class Optics {
 public:
  static constexpr uint8_t kLampBit = 0x01;  // register 3

  static constexpr int kSensorPixels = 5300;
  static constexpr int kBlackPixels = 60;
  static constexpr int kRowSpacing = 4;
  // Capture rows as the library counts them: 96 + 4 per row.
  static constexpr int kReferenceRowBase = 96;
  static constexpr int kDefaultLinePeriod = 5408;

  Optics();

  bool OnWrite(uint8_t reg, uint8_t value);
  bool OnRead(uint8_t reg, uint8_t* value);

  // Takes the configuration; the lamp strength is folded into the per-pixel
  // white table, so a change of it rebuilds that table.
  void Configure(const OpticsConfig& config);
  const OpticsConfig& config() const { return config_; }
  void SetDocument(Document document) { document_ = std::move(document); }
  const Document& document() const { return document_; }

  bool lampOn() const { return lampOn_; }

  // The document's origin in carriage and sensor coordinates.
  int DocumentTop() const { return kReferenceRowBase + 2 * config_.markTop; }
  int DocumentLeft() const { return config_.markLeft; }

  // Physics, without noise. `position` is a carriage position of the row's
  // view (already offset for the row).
  double Reflectance(int channel, int pixel, double position) const;
  double Response(int channel, int pixel) const {
    return pixel >= 0 && pixel < kSensorPixels ? response_[channel][pixel] : 0.0;
  }
  double DarkCurrent(int channel, int pixel) const {
    return pixel >= 0 && pixel < kSensorPixels ? darkCurrent_[channel][pixel] : 0.0;
  }
  static bool IsDeadPixel(int channel, int pixel);
  static bool IsWeakPixel(int channel, int pixel);
  // Where the row of `channel` looks when the carriage is at `carriage`.
  static double RowPosition(int channel, double carriage);

  // The converter's 12-bit output for one pixel of one channel's row with
  // the carriage at `carriage`. `lineSerial` and the seed pick the noise.
  uint16_t Sample(const FrontEnd& frontEnd, int channel, int pixel, double carriage,
                  double exposure, uint64_t lineSerial) const;
  // The same without noise, unrounded and unclipped.
  double ExpectedSignal(const FrontEnd& frontEnd, int channel, int pixel, double carriage,
                        double exposure) const;
  // Sample for `count` sensor pixels from `first` on (all within the row),
  // each exactly as Sample gives it, with the document row drawn once and
  // the per-pixel terms taken from tables.
  void SampleRow(const FrontEnd& frontEnd, int channel, int first, int count, double carriage,
                 double exposure, uint64_t lineSerial, uint16_t* out) const;

 private:
  OpticsConfig config_;
  Document document_;
  // Fixed per-pixel properties, computed once.
  double response_[3][kSensorPixels];
  double whiteResponse_[3][kSensorPixels];  // the lamp's white times the response and strength
  double darkCurrent_[3][kSensorPixels];
  bool lampOn_ = false;

  // The strip's reflectance at `pixel` off the mark: the white, or the dust.
  double StripWhite(int pixel) const {
    return pixel >= config_.dustLeft && pixel < config_.dustRight ? config_.dustReflectance : kStripWhiteReflectance;
  }
  static constexpr double kStripWhiteReflectance = 0.92;
};

}  // namespace sim
