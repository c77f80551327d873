// Checks of the motor tables the library writes into controller memory
// (controller variant 1), as the controller's motor sequencer would refuse
// them, and the decoding of the move they describe.
//
// Table format, as the sequencer reads it: 16-bit entries, low byte first;
// bit 15 (0x8000) is the marker bit, the rest a step period. A motor table is
//   [move]  [q|M, M, q|M]  [ramp down]  [zero padding]
// - move: empty (no move); the short approach, 8 or 48 unmarked steps ending
//   on q; or the long move: the 48 unmarked steps of the base ramp, the full
//   speed step 338|M, a distance count, and (outside the base band) 56
//   unmarked steps of a long ramp ending on q.
// - q|M, M, q|M: the scan section at scan-speed period q.
// - ramp down: 6 or 46 unmarked steps and a last step with the marker bit,
//   the table's end marker (a ramp of 8 or 48 read backwards without the
//   scan-speed entry).
// - padding: zero bytes, only to bring a table shorter than 32 bytes to 36.
// The base slope table is 48 steps with the marker bit on the first and the
// last only.
//
// Travel rule of this simulator (variant 1): every step entry of the move
// advances the carriage 1/1200 inch, and the distance count advances it
// count/600 inch at full speed. So a long move ends 52 + count lines (600 per
// inch) from home, 24 + count in the base band (no long ramp), a short move
// after 4 or 24 lines, and no move at home (line 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class MoveKind : uint8_t { None = 0, Short = 1, Long = 2 };

struct MotorTableInfo {
  bool written = false;  // a table was written to its address
  bool valid = false;    // it passed every check
  std::string problem;   // the first check it failed; empty when valid
  uint32_t bytes = 0;    // length of the last write
  // Decoded from a valid motor table:
  MoveKind move = MoveKind::None;
  uint16_t distanceCount = 0;  // the long move's count entry
  uint16_t scanPeriod = 0;     // q, the step period while scanning
  uint32_t rampLength = 0;     // L of the ramp read down: 8, or 48 in the base band
  uint32_t startLine = 0;      // where the move ends, 600 per inch
};

// Checks and decodes a motor table image.
MotorTableInfo CheckMotorTable(const uint8_t* data, size_t length);
// Checks a base slope table image.
MotorTableInfo CheckBaseSlopeTable(const uint8_t* data, size_t length);

}  // namespace sim
