// The image stream: what the controller sends while its engine runs, made
// from the programmed registers, the optics and the downloaded correction.
//
// Rules of this simulator (the register meanings are the engine's, see
// sim/engine.h; this file decides what comes out):
// - A pass starts when the run bit (register 2 bit 0x08) switches on and
//   ends when it clears; ending drops what was buffered. The program is
//   taken from the engine's description at the pass's start.
// - Window: sensor pixels startPixel..endPixel - 1. A raw line has
//   enginePixels pixels; raw pixel r covers sensor pixels
//   start + r * 600 / R .. start + (r + 1) * 600 / R - 1 at the horizontal
//   resolution R, averaged (pixels past the sensor's end read as its last).
//   Raw pixels run in sensor order; the library mirrors them.
// - Mode: colour gives three planes, red, green, blue, each from its own
//   sensor row at the same carriage position, so the rows' spacing shows as
//   a delay between the planes (sim/optics.h); grey and line art come from
//   the row of the programmed channel (0x20 red, 0x40 green, 0x80 blue).
//   Line art: a pixel is 1 (black) when its 8-bit value is below the
//   threshold in register 21 (scan start writes 128), 8 pixels a byte, the
//   first in bit 7.
// - Data: 12-bit or 8-bit (the 12-bit value's top 8 bits), plain or
//   compressed, through sim/stream_encoder; line art is always plain.
// - Correction: correction bit A (register 1 bit 0x08) applies each sensor
//   pixel's shading word, (sample - 4 x offset) x gain / 256 clipped to
//   12 bits; correction bit B (register 1 bit 0x80) then maps the result
//   through the channel's gamma curve. The image is read from controller
//   memory at 0x2000 on variant 1 (where the memory select 255, 31, 0
//   points) and, on variant 2, which never selects memory, at the memory
//   pointer as it stands when the pass starts.
// - Travel: lines start at the engine's start line and follow each other at
//   600 / vertical resolution positions. The carriage stops at the end line
//   or at the end of the bed, whichever comes first, and the sensor goes on
//   reading the line under it until the run bit clears. A program whose
//   vertical resolution the engine cannot derive delivers no lines.
// - Buffer: while a pass runs the controller holds register 20 + 1 lines
//   ready, so register 32 reads that count (at most 255; with compressed
//   lines, whose length varies, it reads 16 while data is there).
// - Pacing (off unless SetPace is called): with a pace of p microseconds
//   per line-period unit, the sensor completes one line every
//   linePeriod x p microseconds from the moment the run bit switched on (at
//   p = 1 the usual period of 5408 gives a line every 5.4 ms). Lines not yet
//   completed are neither counted in register 32 nor delivered: a stream
//   read that asks for more waits until they are. A full buffer holds the
//   sensor, so a host that stops reading finds the buffer full and at most
//   one buffer's worth of lines more completed when it comes back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sim/engine.h"
#include "sim/optics.h"

namespace sim {

class Controller;

// What a pass does, decoded from the registers and memory at its start.
struct StreamSetup {
  int variant = 1;
  uint8_t mode = 1;       // 1 colour, 2 grey, 8 line art
  int channel = 1;        // grey and line art: 0 red, 1 green, 2 blue
  bool twelveBit = false;
  bool compressed = false;
  bool shading = false;
  bool gamma = false;
  uint32_t startPixel = 0;
  uint32_t endPixel = 0;
  uint32_t pixels = 0;    // raw pixels per line
  uint16_t resolution = 600;
  uint16_t linePeriod = 5408;
  uint8_t threshold = 128;
  bool scannable = true;     // the engine could derive a vertical resolution
  double startPosition = 0;  // carriage, 1/600 inch
  double endPosition = 0;
  double pitch = 1;          // carriage advance per line
  uint32_t bufferLines = 1;
  uint32_t correctionAddress = 0x2000;
  FrontEnd frontEnd;
  uint32_t runs = 0;         // the engine's run count at the pass's start
};

class ImageStream {
 public:
  static constexpr uint32_t kCorrectionImageBytes = 56376;
  static constexpr uint32_t kShadingOffset = 3 * 8192;
  // The bed: the carriage cannot travel past the document's top plus this.
  static constexpr int kBedTravel = 7200;

  explicit ImageStream(Controller& controller) : controller_(controller) {}

  // The engine's stream source, to be installed with SetStreamSource.
  StreamSource Source();

  // The setup the current registers and memory describe.
  StreamSetup DescribeProgrammedScan() const;
  const StreamSetup& setup() const { return setup_; }
  bool active() const { return active_; }
  uint32_t linesProduced() const { return lineIndex_; }
  // Lines read whole by the host: in the current (or last) pass, and in all.
  uint32_t passLinesDelivered() const { return passLinesDelivered_; }
  uint64_t linesDelivered() const { return linesDelivered_; }

  // Real-time pacing (see above); 0 switches it off.
  void SetPace(double microsecondsPerUnit) { paceMicros_ = microsecondsPerUnit; }
  double pace() const { return paceMicros_; }
  double carriage() const { return Carriage(lineIndex_); }

  // The corrected 12-bit value of one sensor pixel's sample, as the
  // controller computes it with the correction image at `address`.
  uint16_t Correct(int channel, int pixel, uint16_t sample, bool shading, bool gamma,
                   uint32_t address) const;

  // One raw line's samples of one channel at a carriage position, before
  // encoding (12-bit, corrected as the setup says).
  std::vector<uint16_t> LineSamples(const StreamSetup& setup, int channel, double carriage,
                                    uint64_t lineSerial) const;
  // The same, one sensor pixel at a time through Optics::Sample and Correct:
  // the plain reference the row-at-a-time path is checked against.
  std::vector<uint16_t> ReferenceLineSamples(const StreamSetup& setup, int channel,
                                             double carriage, uint64_t lineSerial) const;
  // LineSamples into `out` (setup.pixels samples), each shifted right by
  // `shift` bits: 4 gives the 8-bit values.
  void RowSamples(const StreamSetup& setup, int channel, double carriage, uint64_t lineSerial,
                  int shift, uint16_t* out) const;
  // The bytes of one raw line (every plane, encoded as the setup says) at a
  // carriage position. `reference` takes the plain per-pixel path and the
  // bit-at-a-time encoder, for checks and as the benchmarks' baseline.
  void EncodeRawLine(const StreamSetup& setup, double carriage, uint64_t lineSerial,
                     std::vector<uint8_t>& out, bool reference = false) const;
  // The carriage position of a pass's line `line`.
  double Carriage(const StreamSetup& setup, uint32_t line) const;

 private:
  void Follow();          // starts or ends the pass as the run bit says
  void Begin();
  void Fill(size_t lines);  // produces lines until `lines` are queued
  // Produces the next line when the pace allows it (waiting for it when
  // `wait`); false when it is not due yet.
  bool NextLine(bool wait);
  std::chrono::steady_clock::duration LinePeriodTime() const;
  void ProduceLine();
  double Carriage(uint32_t line) const { return Carriage(setup_, line); }
  void Consume(size_t bytes);
  size_t QueuedLines() const { return lineSizes_.size(); }
  size_t QueuedBytes() const { return bytes_.size() - head_; }
  void DropQueued();

  // The correction image's words as tables, read from memory again whenever
  // memory or the image's address changed since they were made.
  struct CorrectionTables {
    bool valid = false;
    uint64_t memoryGeneration = 0;
    uint32_t address = 0;
    // Each sensor pixel's shading word as in memory: offset in the low 6
    // bits, gain above.
    uint16_t shading[3][Optics::kSensorPixels];
    uint16_t gamma[3][4096];
  };
  const CorrectionTables& Tables(uint32_t address) const;

  Controller& controller_;
  StreamSetup setup_;
  bool active_ = false;
  uint32_t lineIndex_ = 0;
  uint64_t lineSerial_ = 0;  // across passes: noise never repeats
  std::vector<uint8_t> bytes_;     // queued bytes from head_ on
  size_t head_ = 0;
  std::deque<size_t> lineSizes_;  // each queued line's bytes, oldest first
  size_t frontConsumed_ = 0;      // bytes of the oldest line already read
  uint32_t passLinesDelivered_ = 0;
  uint64_t linesDelivered_ = 0;
  double paceMicros_ = 0;
  std::chrono::steady_clock::time_point nextLineAt_{};  // paced: when the next line completes
  mutable std::unique_ptr<CorrectionTables> tables_;
  std::vector<uint8_t> lineBuffer_;
};

}  // namespace sim
