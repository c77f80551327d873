// The scanner controller as the drivers reach it: 256 8-bit registers and
// bulk transfers, dispatched to the units that model each function.
//
// Dispatch rule: a register write is offered to every unit (memory, eeprom,
// panel, optics, engine, in that order) so that a unit may watch a register
// another unit owns; a unit returns true from OnWrite/OnRead when it owns the
// register. A read is answered by the first unit that owns the register.
// Registers no unit owns are a plain store that reads back what was written.
//
// Identity registers, applied over whatever the store or a unit answers:
// - Register 6 bit 0x40 is the model kind: set on kind 1, clear on kind 2.
//   The other bits read back as written.
// - Register 7 on variant 1 reads back what was written. On variant 2 its
//   bit 0x80 is a fixed revision flag that always reads set, so a written 28
//   reads back as 0x9C and the library's probe tells the variants apart; a
//   value read from it and written back reads the same again.
//
// The controller is not thread-safe; SimulatedScanner serialises access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/eeprom.h"
#include "sim/engine.h"
#include "sim/image_stream.h"
#include "sim/memory.h"
#include "sim/optics.h"
#include "sim/panel.h"

namespace sim {

class Trace;
class FaultPlan;

class Controller {
 public:
  struct Config {
    int variant = 1;    // 1 or 2
    int modelKind = 1;  // 1 or 2
  };

  static constexpr uint8_t kModelRegister = 6;
  static constexpr uint8_t kModelKindBit = 0x40;
  static constexpr uint8_t kVariantRegister = 7;
  static constexpr uint8_t kVariantTwoFixedBit = 0x80;

  Controller() : Controller(Config{}) {}
  explicit Controller(Config config);
  // The image stream keeps a reference to its controller.
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Trace and fault plan are optional; both must outlive the controller.
  void Attach(Trace* trace, FaultPlan* faults);

  void WriteRegister(uint8_t reg, uint8_t value);
  uint8_t ReadRegister(uint8_t reg);

  // A bulk read: a memory read while register 2 bit 0x04 is set, else a
  // stream read. Returns the bytes delivered.
  size_t BulkRead(uint8_t* out, size_t length);
  // A bulk write: into memory while register 2 bit 0x04 is set, else to the
  // engine's sink.
  void BulkWrite(const uint8_t* data, size_t length);

  // What the plain store holds for a register, without side effects.
  uint8_t Stored(uint8_t reg) const { return registers_[reg]; }
  const Config& config() const { return config_; }

  Memory memory;
  Eeprom eeprom;
  Panel panel;
  Optics optics;
  Engine engine;
  // Produces the engine's stream while it runs; installed as the engine's
  // stream source at construction (a test may replace that source).
  ImageStream imageStream{*this};

 private:
  uint8_t ApplyIdentity(uint8_t reg, uint8_t value) const;

  Config config_;
  std::array<uint8_t, 256> registers_{};
  Trace* trace_ = nullptr;
  FaultPlan* faults_ = nullptr;
};

}  // namespace sim
