// Lines at any resolution from the native ones: whole native lines kept or
// dropped by the vertical accumulator, and above 600 per inch widened.
#pragma once

#include <cstdint>

#include "scan/read_result.h"
#include "scan/scan_state.h"

namespace zelto {

// Delivers `lineCount` lines at the scan resolution r into `output`. Returns
// Done, or the failing result of ReadNativeLines.
ReadResult ReadResampledLines(ScanSession& session, uint8_t* output, uint32_t lineCount);

// Widens the native line in the line buffer (600 per inch) into output line
// `lineIndex` (r above 600): every native pixel doubled, then the doubled
// pixels kept by a per-line accumulator; the last pixel written is repeated
// to the end of the line.
void ExpandLine(const ScanSession& session, uint8_t* output, uint32_t lineIndex);

}  // namespace zelto
