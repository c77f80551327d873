// The built-in gamma curves, used when no gamma library is installed: 4096
// entries each, indexed by the 12-bit sample, holding the 12-bit output.
// Red and green share one curve; blue has its own.
#pragma once

#include <array>
#include <cstdint>

namespace zelto {

inline constexpr uint32_t kGammaEntries = 4096;
using GammaCurve = std::array<uint16_t, kGammaEntries>;

extern const GammaCurve kBuiltInRedGreenCurve;
extern const GammaCurve kBuiltInBlueCurve;

}  // namespace zelto
