// Zoomed lines: every output line interpolated bilinearly, in double
// precision, from the two nearest source lines read at the zoom's scan
// resolution.
#pragma once

#include <cstdint>

#include "scan/read_result.h"
#include "scan/scan_state.h"

namespace zelto {

// Fills `lineCount` output lines of 3B (colour) or B (grey) samples. Returns
// Done, or the failing result of ReadResampledLines.
ReadResult ReadZoomedLines(ScanSession& session, uint8_t* output, uint32_t lineCount);

// One output line from source lines `upper` and `lower` (`sourcePixels`
// pixels each, `channels` samples a pixel, 8- or 16-bit samples) at vertical
// fraction `fy` and scale `s`. Exposed for measuring and testing.
void InterpolateLine(const uint8_t* upper, const uint8_t* lower, uint32_t sourcePixels,
                     uint32_t channels, bool sixteen, double s, double fy, uint32_t outputPixels,
                     uint8_t* out);

}  // namespace zelto
