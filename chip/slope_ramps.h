// The built-in step-period ramps of the carriage motor (controller variant 1).
//
// Each entry is the period of one motor step; a larger entry is a slower
// step. The motor table of a scan is put together from these: the base ramp
// takes the carriage from standstill (8190, 7000) to full speed (338), a long
// ramp slows it from full speed to the scan speed, and a short ramp, read
// backwards, brings it from the scan speed back to standstill.
//
// The last entry of every ramp is 5408 >> k for its resolution band, 5408
// being the default line period: the higher the vertical resolution, the
// slower the scan speed, so that one line period covers one line. When the
// line period differs, the builder scales the last entries instead.
#pragma once

#include <cstdint>

namespace zelto {

inline constexpr uint32_t kBaseRampLength = 48;
inline constexpr uint32_t kLongRampLength = 56;
inline constexpr uint32_t kShortRampLength = 8;

// Base band (150 per inch or less) and the fixed base slope table.
extern const uint16_t baseRamp[kBaseRampLength];

// Long ramps, used for a long move to the scan start.
extern const uint16_t slopeRampHigh[kLongRampLength];  // above 600 per inch
extern const uint16_t slopeRampMid[kLongRampLength];   // 301 to 600 per inch
extern const uint16_t slopeRampLow[kLongRampLength];   // 151 to 300 per inch

// Short ramps, used for short moves and for the closing ramp-down.
extern const uint16_t shortRampHigh[kShortRampLength];
extern const uint16_t shortRampMid[kShortRampLength];
extern const uint16_t shortRampLow[kShortRampLength];

}  // namespace zelto
