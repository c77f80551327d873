// The controller's memory, reached by memory transfers (bulk transfers while
// register 2 bit 0x04 is set) at the area that registers 33, 34 and 35 select.
//
// The rule this simulator keeps: the three select registers name an area, as
// the 24-bit value r33 | r34 << 8 | r35 << 16; every memory transfer starts at
// the first byte of the selected area; a write stores its bytes there (an area
// grows to the longest write it has seen and keeps bytes past a shorter
// write), and a read returns the area's bytes, with bytes never written
// reading 0. Areas do not overlap. The select registers read back as written
// and start at 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace sim {

class Memory {
 public:
  static bool Serves(uint8_t reg) { return reg >= 33 && reg <= 35; }
  uint8_t ReadRegister(uint8_t reg) const;
  void WriteRegister(uint8_t reg, uint8_t value);

  // The selected area's 24-bit name.
  uint32_t Selection() const;
  static constexpr uint32_t Area(uint8_t r33, uint8_t r34, uint8_t r35) {
    return static_cast<uint32_t>(r33) | (static_cast<uint32_t>(r34) << 8) |
           (static_cast<uint32_t>(r35) << 16);
  }

  // Memory transfers at the current selection.
  void Write(const uint8_t* data, size_t length);
  void Read(uint8_t* out, size_t length);

  // What an area holds (empty when never written), for the engine and tests.
  std::vector<uint8_t> Contents(uint32_t area) const;
  // Times an area was written.
  uint32_t WriteCount(uint32_t area) const;

  // A faulty cell: every read that covers byte `offset` of the area selected
  // at the time of the read returns that byte with `flip` XORed into it.
  // flip 0 heals the memory.
  void SetFaultyByte(size_t offset, uint8_t flip);

 private:
  mutable std::mutex mutex_;
  uint8_t select_[3] = {0, 0, 0};
  std::map<uint32_t, std::vector<uint8_t>> areas_;
  std::map<uint32_t, uint32_t> writes_;
  size_t faultOffset_ = 0;
  uint8_t faultFlip_ = 0;
};

}  // namespace sim
