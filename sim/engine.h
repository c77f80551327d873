// The scan engine: run and start bits, the engine's start/stop and ready
// status, the count of buffered lines and the image stream, and the program
// the library gave it (EngineDescription).
//
// Registers this unit owns, as the simulator reads them:
// - Register 2: held as written. Bit 0x08 is the run bit, bits 0x80, 0x20
//   and 0x10 are start bits; bit 0x04 is the memory-transfer bit, which the
//   memory unit watches.
// - Register 3: bits 0x01 (lamp), 0x02, 0x04 (engine start) and 0x10 (engine
//   stop) are hardware bits: they read back what was last written, as the
//   controller follows them. Bit 0x08 is the engine-ready status (below),
//   whatever was written to it. Bits 0x20, 0x40 and 0x80 read back as
//   written.
// - Register 32: the number of complete lines buffered in the controller's
//   image memory, 0 to 255. When the stream's line length is known
//   (SetStreamLineBytes), it is the available bytes divided by it, capped at
//   255; until then it reads 16 while the source has data and 0 otherwise
//   (16 satisfies every wait of the library, which asks for 2 or 4).
//
// Registers this unit follows without owning them (they read back as
// written from the controller's store), decoded by Describe():
// - 1: bit 0x08 and bit 0x80 correction on, 0x10 compressed image data,
//   0x04 12-bit image data.
// - 5: colour mode in the low four bits (1 colour, 2 grey, 8 line art), the
//   sensor channel for grey and line art in the high four (0x20, 0x40, 0x80).
// - 6: bit 0x01 step mode, bit 0x04 capture option (bit 0x40 is the model
//   kind, which the controller applies on reads).
// - 8, 9: line period (variant 2 holds it less 1). 10, 11: motor period,
//   variant 2 only, less 1. 12, 13: horizontal resolution (13 has 3 bits).
// - 14..17: sensor window, three engine counts per sensor pixel; 16, 17 hold
//   the last count of the window. 18, 19: pixel count (variant 2 less 1).
// - 20: buffer lines less 1. 23..26: variant 2 start position, twice
//   over, in 1200 per inch (14 bits each). 27, 28: end position, 600 per
//   inch on variant 1 and 1200 per inch on variant 2.
// - 30, 43, 31: motor shift and two motor set-up values.
// - 37, 38: the analog front end's address and data register; every write to
//   38 stores into the front-end register that 37 selects.
//
// Engine ready (register 3 bit 0x08): after the engine was last programmed
// (a write to register 5, 8 to 31 or 37 to 45), the ready bit reads clear
// for the first `reads` reads of register 3 and until `ms` milliseconds of
// real time have passed (SetReadyDelay; both 0 by default), and never when a
// test calls SetReady(false).
//
// Vertical rule of this simulator (where the carriage starts and how far a
// line is):
// - Variant 1: the motor table in controller memory decides. The start line
//   follows the travel rule of sim/motor_table_check.h (a long move ends at
//   52 + count lines, 24 + count in the base band; a short move at 4 or 24;
//   no move at 0). While scanning, the carriage moves 1/2400 inch per
//   scan-speed period q of the table, so a line period of q << k gives
//   2400 >> k lines per inch (k from 1 to 4: 1200, 600, 300, 150); any other
//   line period cannot be scanned. The end line is registers 27, 28.
// - Variant 2: registers 23, 24 give the start line (halved to 600 per inch;
//   25, 26 must agree), 27, 28 the end line (halved). With R = line period /
//   motor period: when the motor steps at least once per line (R of 1, 2, 4
//   or 8), each step is 1/1200 inch and the resolution is 1200 / R; when the
//   motor period is longer than the line (R of 1/2 or 1/4, colour above 300
//   per inch), the motor runs in coarse steps of 1/300 inch and the
//   resolution is 300 / R. Ratios within 1% count (the library divides the
//   period in integers); any other ratio cannot be scanned.
// Positions are in 600 per inch from the carriage's home; travel is end line
// minus start line.
//
// Bulk reads that are not memory transfers are stream reads served by a
// replaceable source; bulk writes that are not memory transfers go to a
// replaceable sink. Until the image stream is modelled, tests supply them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/motor_table_check.h"

namespace sim {

struct StreamSource {
  // Fills up to `length` bytes and returns how many it gave.
  std::function<size_t(uint8_t* out, size_t length)> read;
  // Bytes ready now. Left empty, the source counts as always having data.
  std::function<size_t()> available;
};

// A source that hands out `bytes` once, in order.
StreamSource StreamFromBytes(std::vector<uint8_t> bytes);

using StreamSink = std::function<void(const uint8_t* data, size_t length)>;

// What the library programmed, decoded. Fields are only added, never renamed.
struct EngineDescription {
  int variant = 1;
  bool programmed = false;  // a programming register was written since power-up

  // Sensor window and horizontal resolution.
  uint16_t windowStartCount = 0;  // registers 14, 15
  uint16_t windowEndCount = 0;    // registers 16, 17
  uint32_t startPixel = 0;        // 600 per inch sensor pixel, windowStartCount / 3
  uint32_t endPixel = 0;          // exclusive, (windowEndCount + 1) / 3
  uint32_t enginePixels = 0;      // registers 18, 19 (plus 1 on variant 2)
  uint16_t resolution = 0;        // registers 12, 13

  // Timing and motor.
  uint32_t linePeriod = 0;   // registers 8, 9 (plus 1 on variant 2)
  uint32_t motorPeriod = 0;  // registers 10, 11 plus 1, variant 2; 0 on variant 1
  bool stepMode = false;     // register 6 bit 0x01
  bool extraMotorRegisters = false;  // registers 30, 43, 31 written
  uint8_t motorShift = 0;    // register 30
  uint8_t motorReg43 = 0;
  uint8_t motorReg31 = 0;

  // Vertical (see the rule above).
  uint32_t startLine = 0;  // 600 per inch from home
  uint32_t endLine = 0;
  uint32_t travel = 0;     // endLine - startLine, 0 when the end is not past the start
  uint16_t verticalResolution = 0;  // lines per inch, 0 when it cannot be derived
  std::string verticalProblem;      // why, when verticalResolution is 0

  // Mode, register 5.
  bool modeWritten = false;
  uint8_t colourMode = 0;     // 1 colour, 2 grey, 8 line art
  uint8_t sensorChannel = 0;  // 0x20, 0x40 or 0x80 for grey and line art

  // Option bits.
  bool correctionA = false;    // register 1 bit 0x08
  bool correctionB = false;    // register 1 bit 0x80
  bool compressed = false;     // register 1 bit 0x10
  bool twelveBit = false;      // register 1 bit 0x04
  bool captureOption = false;  // register 6 bit 0x04

  uint32_t bufferLines = 0;  // register 20 plus 1

  // Analog front end through registers 37 and 38.
  uint8_t afeOffset[3] = {0, 0, 0};  // front-end registers 32, 33, 34: red, green, blue
  uint8_t afeGain[3] = {0, 0, 0};    // front-end registers 40, 41, 42
  std::array<uint8_t, 256> afeRegisters{};

  // Motor tables in controller memory (variant 1).
  MotorTableInfo motorTable;  // at 0x400 (registers 33..35 = 255, 3, 0)
  MotorTableInfo slopeTable;  // the base slope table at 0 (255, 255, 255)
  bool motorTableFresh = false;  // written since the engine last started

  // Running state.
  bool ready = false;    // what register 3 bit 0x08 reads next
  bool running = false;  // register 2 bit 0x08
  bool started = false;  // register 3 start bit seen and not stopped
  uint32_t runs = 0;     // times the run bit was switched on
  // Variant 1 runs started on a motor table that was not written since the
  // previous run (stale), or that is missing or refused (unusable).
  uint32_t staleTableRuns = 0;
  uint32_t unusableTableRuns = 0;
};

class Engine {
 public:
  static constexpr uint8_t kControlRegister = 2;
  static constexpr uint8_t kStatusRegister = 3;
  static constexpr uint8_t kBufferedLinesRegister = 32;
  static constexpr uint8_t kRunBit = 0x08;       // register 2
  static constexpr uint8_t kStartBit = 0x04;     // register 3
  static constexpr uint8_t kStopBit = 0x10;      // register 3
  static constexpr uint8_t kReadyBit = 0x08;     // register 3
  // Where the motor tables land in memory (sim/memory.h addressing rule).
  static constexpr uint32_t kSlopeTableAddress = 0x000;
  static constexpr uint32_t kMotorTableAddress = 0x400;

  bool OnWrite(uint8_t reg, uint8_t value);
  bool OnRead(uint8_t reg, uint8_t* value);
  // Every memory transfer into the controller, at its start address.
  void OnMemoryWrite(uint32_t address, const uint8_t* data, size_t length);

  void SetVariant(int variant) { variant_ = variant; }

  bool running() const { return (control_ & kRunBit) != 0; }
  // When the run bit last switched on (the image stream's pacing starts there).
  std::chrono::steady_clock::time_point runStartedAt() const { return runStartedAt_; }
  bool started() const { return started_; }
  uint8_t control() const { return control_; }
  uint8_t status() const { return status_; }
  // false: the engine never reports ready.
  void SetReady(bool ready) { ready_ = ready; }
  // Ready only after `reads` reads of register 3 and `ms` milliseconds since
  // the engine was last programmed.
  void SetReadyDelay(uint32_t reads, uint32_t ms);

  EngineDescription Describe() const;

  void SetStreamSource(StreamSource source) { source_ = std::move(source); }
  void SetStreamSink(StreamSink sink) { sink_ = std::move(sink); }
  void SetStreamLineBytes(uint32_t bytes) { lineBytes_ = bytes; }
  uint8_t BufferedLines() const;

  // Returns the bytes delivered (the source may give fewer than asked).
  size_t StreamRead(uint8_t* out, size_t length);
  void SinkWrite(const uint8_t* data, size_t length);

 private:
  using Clock = std::chrono::steady_clock;

  bool ReadyNow() const;
  void Programmed();
  void DecodeVertical(EngineDescription& d) const;

  int variant_ = 1;
  uint8_t control_ = 0;  // register 2
  uint8_t status_ = 0;   // register 3 as written
  bool ready_ = true;
  bool started_ = false;
  uint32_t readyDelayReads_ = 0;
  uint32_t readyDelayMs_ = 0;
  uint32_t statusReads_ = 0;  // since last programmed
  Clock::time_point programmedAt_ = Clock::now();
  bool programmed_ = false;

  std::array<uint8_t, 256> latched_{};   // last value written to each register
  std::array<bool, 256> written_{};
  std::array<uint8_t, 256> afe_{};
  MotorTableInfo motorTable_;
  MotorTableInfo slopeTable_;
  bool motorTableFresh_ = false;
  uint32_t runs_ = 0;
  Clock::time_point runStartedAt_{};
  uint32_t staleTableRuns_ = 0;
  uint32_t unusableTableRuns_ = 0;

  uint32_t lineBytes_ = 0;
  StreamSource source_;
  StreamSink sink_;
};

}  // namespace sim
