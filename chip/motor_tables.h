// Motor slope tables of controller variant 1: the fixed base slope table and
// the per-scan motor table, built from the ramps of chip/slope_ramps.h and
// written into controller memory.
//
// Each operation is split into composing the table image (pure, no device)
// and writing it: the composers are what tests and the motor table checks
// compare against.
#pragma once

#include <cstdint>

#include "chip/chip.h"

namespace zelto {

// Bit 15 of a table entry marks the places the controller's motor sequencer
// keys on: the start and end of the base table, the end of the run to the
// scan start, the scan-speed section, and the table's end.
inline constexpr uint16_t kMotorMarkerBit = 0x8000;

// Controller memory is selected with registers 33, 34 and 35 before a write.
struct ControllerMemoryAddress {
  uint8_t reg33;
  uint8_t reg34;
  uint8_t reg35;
};
inline constexpr ControllerMemoryAddress kBaseSlopeTableAddress{255, 255, 255};
inline constexpr ControllerMemoryAddress kMotorTableAddress{255, 3, 0};

// Each operation composes its image in a page-granular scratch block of this
// size, allocated and freed within the call (a plain scratch buffer, not the
// work-buffer slot that a capture or a running scan holds).
inline constexpr uint32_t kSlopeScratchBytes = 1u << 20;

inline constexpr uint32_t kBaseSlopeTableBytes = 96;
// The longest motor table image (a long move outside the base band).
inline constexpr uint32_t kMotorTableMaxBytes = 232;

// Resolution band of a resolution r in pixels or lines per inch.
struct MotorBand {
  uint8_t shift;              // k: the period is rounded to a multiple of 2^k
  const uint16_t* longRamp;   // 56 entries; null for the base band
  const uint16_t* shortRamp;  // the band's short ramp, or the base ramp
  uint32_t shortLength;       // 8, or 48 for the base ramp
};
MotorBand MotorBandFor(uint16_t r);

// The line period rounded down to a multiple of 2^k for r's band.
uint16_t RoundLinePeriod(uint16_t r, uint16_t period);

// Writes the base slope table image (kBaseSlopeTableBytes) into `image` and
// returns its length.
uint32_t ComposeBaseSlopeTable(uint8_t* image);

// Writes the motor table image for resolution r, the distance `startLine` to
// the scan start (engine line units) and a line period already rounded for
// r's band into `image` (at least kMotorTableMaxBytes) and returns its length
// in bytes. Entries are 16 bits, low byte first.
uint32_t ComposeMotorTable(uint16_t r, uint32_t startLine, uint16_t roundedPeriod, uint8_t* image);

// Writes the base slope table into controller memory. Returns 1, or 0 when the
// scratch block could not be allocated (nothing is written then).
uint32_t LoadSlopeTable(Chip& chip);

// Rounds *period in place for r's band, then builds the motor table and writes
// it into controller memory. Returns 1, or 0 when the scratch block could not
// be allocated (the period is rounded all the same, nothing is written).
// A caller that gets 0 must not scan: the controller still holds the tables
// of an earlier scan.
uint32_t BuildMotorTable(Chip& chip, uint16_t r, uint32_t startLine, uint16_t* period);

}  // namespace zelto
