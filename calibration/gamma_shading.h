// The gamma and shading download: three gamma curves and a shading word per
// pixel and colour, built into one image of the controller's correction
// memory and sent with one bulk write.
#pragma once

#include <cstdint>

#include "calibration/calibration.h"
#include "calibration/gamma_curves.h"
#include "calibration/reference_search.h"

namespace zelto {

inline constexpr uint32_t kGammaCurveBytes = kGammaEntries * 2;
inline constexpr uint32_t kShadingImageOffset = 3 * kGammaCurveBytes;
inline constexpr uint32_t kShadingImageBytes = kShadingPixels * 3 * 2;
inline constexpr uint32_t kCorrectionImageBytes = kShadingImageOffset + kShadingImageBytes;
static_assert(kCorrectionImageBytes == 56376);

// The white level that replaces a pixel whose white is not above its dark.
inline constexpr uint32_t kClampedWhite = 16383;

inline constexpr const char* kGammaLibraryName = "\\ZeltoGma.dll";
inline constexpr const char* kGammaEntryName = "GetGammaData";
inline constexpr uint32_t kSystemPathBuffer = 260;

// The gamma library's entry: fills a zero-filled buffer of 4096 entries with
// the curve of channel 1 (red), 2 (green) or 3 (blue). Its result is unused.
using GetGammaDataFunction = int32_t (*)(int32_t channel, uint16_t* curve);

// A curve value as the controller reads it: the 12 bits in bits 4..15.
void ComposeGammaWord(uint32_t value, uint8_t word[2]);
// A 6-bit offset in bits 0..5 and a 10-bit gain in bits 6..15, composed as
// given even when a value does not fit its field.
void ComposeShadingWord(uint32_t offset, uint32_t gain, uint8_t word[2]);

struct ShadingCoefficient {
  uint32_t offset;
  uint32_t gain;
};
// The controller computes (sample - 4 * offset) * gain / 256; these bring the
// pixel's dark level to 96 and its white to the channel's target (3885 red,
// 3880 green, 3700 blue). `channel` 0 red, 1 green, 2 blue; white > dark.
ShadingCoefficient ComputeShadingCoefficient(uint32_t channel, uint32_t white, uint32_t dark);

// Builds the whole image from three curves and the shading tables; entries
// whose white is not above their dark get kClampedWhite, in the tables too.
void ComposeCorrectionImage(const uint16_t* const curves[3], ShadingTables* tables,
                            uint8_t* image);

// Fills the three curve buffers (zero-filled, 4096 entries each) from the
// gamma library in the system directory, or copies the built-in curves when
// the library or its entry cannot be had.
void FetchGammaCurves(uint16_t* red, uint16_t* green, uint16_t* blue);

// Builds the image from the calibration's shading tables and sends it.
// Returns 1, or 0 when a buffer could not be allocated (nothing sent,
// tables untouched).
uint32_t LoadGammaAndShading(Calibration& calibration);

}  // namespace zelto
