/*
 * Latches register writes and decodes them into an EngineDescription only when Describe is called,
 * while run, start, ready and front-end effects happen at the write itself. OnWrite and OnRead
 * return true for the registers the engine answers for and false for the rest, which are still
 * latched on a write. OnMemoryWrite judges a motor table when it arrives, and the next run start
 * counts whether that table was usable and new. Image bytes pass through a replaceable source and
 * sink, and BufferedLines turns the source's byte count into register 32.
 */
#include "sim/engine.h"

#include <algorithm>
#include <memory>

namespace sim {

namespace {

// Registers whose write counts as programming the engine: the ready status
// settles again after each.
bool IsProgrammingRegister(uint8_t reg) {
  // Registers 1, 6 and 32 to 36 fall outside, so writing them does not restart the ready delay.
  return reg == 5 || (reg >= 8 && reg <= 31) || (reg >= 37 && reg <= 45);
}

constexpr uint8_t kAfeAddressRegister = 37;
constexpr uint8_t kAfeDataRegister = 38;

}  // namespace

StreamSource StreamFromBytes(std::vector<uint8_t> bytes) {
  struct State {
    std::vector<uint8_t> bytes;
    size_t position = 0;
  };
  // Both callbacks, and copies of the source, must see one read position, so they share this state
  // by pointer.
  auto state = std::make_shared<State>();
  state->bytes = std::move(bytes);
  StreamSource source;
  source.read = [state](uint8_t* out, size_t length) {
    size_t n = std::min(length, state->bytes.size() - state->position);
    std::copy_n(state->bytes.data() + state->position, n, out);
    state->position += n;
    return n;
  };
  source.available = [state] { return state->bytes.size() - state->position; };
  return source;
}

// Takes effect at once, measured against the last programming write; the read count and the time
// stamp are not reset here.
void Engine::SetReadyDelay(uint32_t reads, uint32_t ms) {
  readyDelayReads_ = reads;
  readyDelayMs_ = ms;
}

void Engine::Programmed() {
  programmed_ = true;
  statusReads_ = 0;
  programmedAt_ = Clock::now();
}

// Both delays must have passed. Being const, it lets Describe ask without using up one of the
// counted reads.
bool Engine::ReadyNow() const {
  if (!ready_) return false;
  if (statusReads_ < readyDelayReads_) return false;
  if (readyDelayMs_ != 0 &&
      Clock::now() - programmedAt_ < std::chrono::milliseconds(readyDelayMs_)) {
    return false;
  }
  return true;
}

bool Engine::OnWrite(uint8_t reg, uint8_t value) {
  latched_[reg] = value;
  written_[reg] = true;
  if (IsProgrammingRegister(reg)) Programmed();
  // Relies on register 37 having been latched by an earlier write: 37 = 40 followed by 38 = 12
  // stores 12 in front-end register 40.
  if (reg == kAfeDataRegister) afe_[latched_[kAfeAddressRegister]] = value;
  switch (reg) {
    case kControlRegister:
      // Only a change from clear to set starts a run, so control_ must keep its old value until
      // this test is done. Rewriting the register with the bit still set counts nothing.
      if ((value & kRunBit) && !(control_ & kRunBit)) {
        ++runs_;
        runStartedAt_ = Clock::now();
        // Variant 2 takes its motion from registers, so its runs are not judged by the table. A
        // table that is both unusable and old counts as unusable only.
        if (variant_ != 2) {
          if (!motorTable_.valid) ++unusableTableRuns_;
          else if (!motorTableFresh_) ++staleTableRuns_;
        }
        // The tables in memory are now in use; a later run that finds
        // them unchanged runs on old tables.
        motorTableFresh_ = false;
      }
      control_ = value;
      return true;
    case kStatusRegister:
      // The raw value is kept, and OnRead replaces just the ready bit. If a write carries both the
      // start and the stop bit, stop wins.
      status_ = value;
      // The start bit starts the engine, the stop bit stops it.
      if (value & kStopBit) started_ = false;
      else if (value & kStartBit) started_ = true;
      return true;
    case kBufferedLinesRegister:
      return true;  // read-only: writes are ignored
    default:
      return false;
  }
}

bool Engine::OnRead(uint8_t reg, uint8_t* value) {
  switch (reg) {
    case kControlRegister:
      *value = control_;
      return true;
    case kStatusRegister:
      *value = static_cast<uint8_t>((status_ & ~kReadyBit) | (ReadyNow() ? kReadyBit : 0));
      // Counted after the answer is formed: with a delay of 2 reads, the first two see counts 0
      // and 1 and read clear, the third sees 2.
      ++statusReads_;
      return true;
    case kBufferedLinesRegister:
      *value = BufferedLines();
      return true;
    default:
      return false;
  }
}

void Engine::OnMemoryWrite(uint32_t address, const uint8_t* data, size_t length) {
  // Only a transfer starting exactly at one of the two table addresses is examined.
  if (address == kMotorTableAddress) {
    motorTable_ = CheckMotorTable(data, length);
    motorTableFresh_ = true;
  } else if (address == kSlopeTableAddress) {
    slopeTable_ = CheckBaseSlopeTable(data, length);
  }
}

EngineDescription Engine::Describe() const {
  EngineDescription d;
  // Low byte first: 0x2C in register 14 and 0x01 in 15 give 300.
  const auto pair = [this](uint8_t low) {
    return static_cast<uint16_t>(latched_[low] | (latched_[low + 1] << 8));
  };
  const bool v2 = variant_ == 2;
  d.variant = variant_;
  d.programmed = programmed_;

  d.windowStartCount = pair(14);
  d.windowEndCount = pair(16);
  // Three counts make one pixel, and the end register holds the last count: 300 and 5399 give
  // pixels 100 up to, but not including, 1800.
  d.startPixel = d.windowStartCount / 3u;
  d.endPixel = (uint32_t{d.windowEndCount} + 1) / 3u;
  d.enginePixels = pair(18) + (v2 ? 1u : 0u);
  d.resolution = static_cast<uint16_t>(latched_[12] | ((latched_[13] & 7) << 8));

  d.linePeriod = pair(8) + (v2 ? 1u : 0u);
  d.motorPeriod = v2 ? pair(10) + 1u : 0u;
  d.stepMode = (latched_[6] & 0x01) != 0;
  d.extraMotorRegisters = written_[30] && written_[43] && written_[31];
  d.motorShift = latched_[30];
  d.motorReg43 = latched_[43];
  d.motorReg31 = latched_[31];

  d.modeWritten = written_[5];
  d.colourMode = latched_[5] & 0x0F;
  d.sensorChannel = latched_[5] & 0xF0;

  d.correctionA = (latched_[1] & 0x08) != 0;
  d.correctionB = (latched_[1] & 0x80) != 0;
  d.compressed = (latched_[1] & 0x10) != 0;
  d.twelveBit = (latched_[1] & 0x04) != 0;
  d.captureOption = (latched_[6] & 0x04) != 0;

  d.bufferLines = latched_[20] + 1u;

  d.afeRegisters = afe_;
  for (int c = 0; c < 3; ++c) {
    d.afeOffset[c] = afe_[32 + c];
    d.afeGain[c] = afe_[40 + c];
  }

  d.motorTable = motorTable_;
  d.slopeTable = slopeTable_;
  d.motorTableFresh = motorTableFresh_;
  // Must follow the period fields above, which the vertical decoding reads from d.
  DecodeVertical(d);

  d.ready = ReadyNow();
  d.running = running();
  d.started = started_;
  d.runs = runs_;
  d.staleTableRuns = staleTableRuns_;
  d.unusableTableRuns = unusableTableRuns_;
  return d;
}

// On failure verticalResolution stays 0 and verticalProblem says why; ImageStream treats that 0 as
// a scan it cannot produce.
void Engine::DecodeVertical(EngineDescription& d) const {
  const auto pair = [this](uint8_t low) {
    return static_cast<uint32_t>(latched_[low] | (latched_[low + 1] << 8));
  };
  if (variant_ == 2) {
    const uint32_t start = (latched_[23] | ((latched_[24] & 0x3F) << 8));
    const uint32_t again = (latched_[25] | ((latched_[26] & 0x3F) << 8));
    d.startLine = start / 2;
    d.endLine = pair(27) / 2;
    // Compared before halving, so a difference of a single 1/1200 inch is still noticed.
    if (start != again) {
      d.verticalProblem = "start registers 23, 24 and 25, 26 disagree";
    } else if (d.motorPeriod == 0 || d.linePeriod == 0) {
      d.verticalProblem = "no line or motor period";
    } else {
      // R = line period / motor period as num / den.
      struct Ratio {
        uint32_t num, den;
        uint16_t resolution;
      };
      constexpr Ratio kRatios[] = {{8, 1, 150}, {4, 1, 300}, {2, 1, 600},
                                   {1, 1, 1200}, {1, 2, 600}, {1, 4, 1200}};
      const uint64_t line = d.linePeriod;
      for (const Ratio& r : kRatios) {
        // line / motor = num / den within 1%.
        const uint64_t lhs = line * r.den * 100;
        const uint64_t rhs = uint64_t{d.motorPeriod} * r.num * 100;
        const uint64_t diff = lhs > rhs ? lhs - rhs : rhs - lhs;
        // Cross-multiplied to stay in integers. For a motor period of 1000 and ratio 4, a line
        // period of 4030 differs by 3000 against a limit of 4000 and passes; 4050 differs by 5000
        // and does not.
        if (diff <= uint64_t{d.motorPeriod} * r.num) {
          d.verticalResolution = r.resolution;
          break;
        }
      }
      if (d.verticalResolution == 0) {
        d.verticalProblem = "line period and motor period in no ratio the motor can step";
      }
    }
  } else {
    d.endLine = pair(27);
    const MotorTableInfo& table = motorTable_;
    if (!table.written) {
      d.verticalProblem = "no motor table in memory";
    } else if (!table.valid) {
      d.verticalProblem = "motor table refused: " + table.problem;
    } else {
      d.startLine = table.startLine;
      for (int k = 1; k <= 4; ++k) {
        // The match is exact here: a scan period of 500 and a line period of 2000 meet at k = 2,
        // which gives 600 lines per inch.
        if ((uint32_t{table.scanPeriod} << k) == d.linePeriod) {
          d.verticalResolution = static_cast<uint16_t>(2400 >> k);
        }
      }
      if (d.verticalResolution == 0) {
        d.verticalProblem = "line period does not match the motor table's scan speed";
      }
    }
  }
  // The positions are unsigned, so an end before the start would wrap to a huge distance without
  // this test.
  d.travel = d.endLine > d.startLine ? d.endLine - d.startLine : 0;
}

uint8_t Engine::BufferedLines() const {
  if (!source_.read) return 0;
  if (!source_.available) return 16;
  // Asked before lineBytes_ is read, because the source may set the line length during this call,
  // as ImageStream::Begin does.
  size_t bytes = source_.available();
  if (lineBytes_ == 0) return bytes > 0 ? 16 : 0;
  // Only whole lines count: 2999 bytes at 1000 per line read as 2. The cap keeps the count within
  // eight bits.
  return static_cast<uint8_t>(std::min<size_t>(bytes / lineBytes_, 255));
}

size_t Engine::StreamRead(uint8_t* out, size_t length) {
  if (!source_.read) return 0;
  // Keeps the result within the request even if a source reports more.
  return std::min(source_.read(out, length), length);
}

void Engine::SinkWrite(const uint8_t* data, size_t length) {
  if (sink_) sink_(data, length);
}

}  // namespace sim
