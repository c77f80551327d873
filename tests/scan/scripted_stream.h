// A scripted image stream for the line path: the data block is a buffer of
// the test's choice and every refill serves the next bytes of a script.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/scan_builders.h"
#include "api/library.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "scan/data_block.h"
#include "scan/scan_state.h"

namespace zelto::scantest {

class ScriptedStream {
 public:
  // Installs itself as the refill source with a data block of `blockSize`.
  explicit ScriptedStream(uint32_t blockSize = 61440) { Reset(blockSize); }
  ~ScriptedStream() {
    test::SetBlockSource(nullptr);
    g_library.scan.dataBlock = DataBlock{};
    current_ = nullptr;
  }
  ScriptedStream(const ScriptedStream&) = delete;
  ScriptedStream& operator=(const ScriptedStream&) = delete;

  void Reset(uint32_t blockSize) {
    block_.assign(blockSize, 0);
    g_library.scan.dataBlock = DataBlock{};
    g_library.scan.dataBlock.data = block_.data();
    g_library.scan.dataBlock.blockSize = blockSize;
    g_library.scan.dataBlock.blockPos = blockSize;
    current_ = this;
    test::SetBlockSource(&Serve);
  }

  void Append(const std::vector<uint8_t>& bytes) { script_.insert(script_.end(), bytes.begin(), bytes.end()); }
  void Append(std::initializer_list<uint8_t> bytes) { script_.insert(script_.end(), bytes); }

  // Bytes handed to the reader so far: served blocks minus what is left.
  uint64_t Consumed() const {
    return served_ - (g_library.scan.dataBlock.blockSize - g_library.scan.dataBlock.blockPos);
  }
  uint32_t Refills() const { return refills_; }
  // The refill with this number (1 = the first) fails, once.
  void FailRefill(uint32_t number) { failAt_ = number; }

  // Bytes past the end of the script are this value.
  uint8_t filler = 0xEE;

 private:
  static uint32_t Serve(uint8_t* block, uint32_t size) {
    ScriptedStream& self = *current_;
    ++self.refills_;
    if (self.failAt_ != 0 && self.refills_ == self.failAt_) return 0;
    for (uint32_t i = 0; i < size; ++i) {
      const uint64_t at = self.served_ + i;
      block[i] = at < self.script_.size() ? self.script_[at] : self.filler;
    }
    self.served_ += size;
    return 1;
  }

  static inline ScriptedStream* current_ = nullptr;
  std::vector<uint8_t> block_;
  std::vector<uint8_t> script_;
  uint64_t served_ = 0;
  uint32_t refills_ = 0;
  uint32_t failAt_ = 0;
};

// Scan settings of a scan whose raw lines the line engine reads.
inline void SetUpEngine(uint8_t colourCode, uint32_t pixels, bool twelveBit, bool compressed,
                        bool redFirst, bool sixteenOut) {
  g_library.chip.settings = test::LineSettings(
      colourCode, pixels,
      static_cast<uint16_t>((twelveBit ? kFlagTwelveBit : 0) | (redFirst ? kFlagRedFirst : 0)));
  g_library.scan.reading.compressionFlag = compressed ? 1 : 0;
  g_library.scan.reading.sixteenBitOutput = sixteenOut ? 1 : 0;
  test::SetIdentityTables(g_library.scan.tables);
}

}  // namespace zelto::scantest
