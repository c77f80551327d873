// The colour line engine's 8-bit emit step in vector form: the three planes
// of a line packed to bytes, mirrored and interleaved with byte shuffles,
// and mapped through the caller's tables only when they are not identity.
//
// Planes come in two forms: the 32-bit samples the decoder writes, and bytes
// (a plain 8-bit stream read for 8-bit output stores its samples as bytes in
// the ring slots, a quarter of the memory traffic). The vector level is the
// best the processor has, found once; the tests run every level it supports.
#pragma once

#include <cstdint>

namespace zelto {

enum class SimdLevel : uint8_t {
  Generic,     // plain loops
  Ssse3,       // 16 pixels a step (identity tables)
  Avx2,        // 32 pixels a step (identity tables)
  Avx512Vbmi,  // 64 pixels a step, 64 table look-ups in two permutes
};

// The best level of this processor (checked once, then cached).
SimdLevel CpuSimdLevel();

// True when table[v] == v for every v.
bool IsIdentityTable(const uint8_t* table);

// The tables of one emit in output order: first, middle (green), third.
// Null for identity tables (all three or none).
struct EmitTables {
  const uint8_t* first;
  const uint8_t* middle;
  const uint8_t* third;
};

// One output line from byte planes: pixel i of the output is sample
// pixels - 1 - i of each plane, `first` plane first. `tables` null: identity.
void EmitColourBytes8(SimdLevel level, const uint8_t* first, const uint8_t* middle, const uint8_t* third,
                      const EmitTables* tables, uint32_t pixels, uint8_t* out);

// The same from 32-bit samples (only their low byte counts).
void EmitColourWords8(SimdLevel level, const uint32_t* first, const uint32_t* middle, const uint32_t* third,
                      const EmitTables* tables, uint32_t pixels, uint8_t* out);

}  // namespace zelto
