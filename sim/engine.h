// The scan engine: run and start bits, the engine's start/stop and ready
// status, the count of buffered lines and the image stream.
//
// Registers this unit owns, as the simulator reads them:
// - Register 2: held as written. Bit 0x08 is the run bit, bits 0x80, 0x20
//   and 0x10 are start bits; bit 0x04 is the memory-transfer bit, which the
//   memory unit watches.
// - Register 3: bits 0x01 (lamp), 0x02, 0x04 (engine start) and 0x10 (engine
//   stop) are hardware bits: they read back what was last written, as the
//   controller follows them. Bit 0x08 is the engine-ready status and reads
//   from the engine's ready flag (set unless a test clears it), whatever was
//   written to it. Bits 0x20, 0x40 and 0x80 read back as written.
// - Register 32: the number of complete lines buffered in the controller's
//   image memory, 0 to 255. When the stream's line length is known
//   (SetStreamLineBytes), it is the available bytes divided by it, capped at
//   255; until then it reads 16 while the source has data and 0 otherwise
//   (16 satisfies every wait of the library, which asks for 2 or 4).
//
// Bulk reads that are not memory transfers are stream reads served by a
// replaceable source; bulk writes that are not memory transfers go to a
// replaceable sink. Until the image stream is modelled, tests supply them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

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

class Engine {
 public:
  static constexpr uint8_t kControlRegister = 2;
  static constexpr uint8_t kStatusRegister = 3;
  static constexpr uint8_t kBufferedLinesRegister = 32;
  static constexpr uint8_t kRunBit = 0x08;       // register 2
  static constexpr uint8_t kStartBit = 0x04;     // register 3
  static constexpr uint8_t kStopBit = 0x10;      // register 3
  static constexpr uint8_t kReadyBit = 0x08;     // register 3

  bool OnWrite(uint8_t reg, uint8_t value);
  bool OnRead(uint8_t reg, uint8_t* value);

  bool running() const { return (control_ & kRunBit) != 0; }
  bool started() const { return started_; }
  uint8_t control() const { return control_; }
  uint8_t status() const { return status_; }
  void SetReady(bool ready) { ready_ = ready; }

  void SetStreamSource(StreamSource source) { source_ = std::move(source); }
  void SetStreamSink(StreamSink sink) { sink_ = std::move(sink); }
  void SetStreamLineBytes(uint32_t bytes) { lineBytes_ = bytes; }
  uint8_t BufferedLines() const;

  // Returns the bytes delivered (the source may give fewer than asked).
  size_t StreamRead(uint8_t* out, size_t length);
  void SinkWrite(const uint8_t* data, size_t length);

 private:
  uint8_t control_ = 0;  // register 2
  uint8_t status_ = 0;   // register 3 as written
  bool ready_ = true;
  bool started_ = false;
  uint32_t lineBytes_ = 0;
  StreamSource source_;
  StreamSink sink_;
};

}  // namespace sim
