// Native image lines: raw lines aligned in the plane rings, mirrored, mapped
// through the lookup tables or passed through as 16-bit values, in the
// caller's channel order; line art bit-reversed.
#pragma once

#include <cstdint>

#include "scan/read_result.h"
#include "scan/scan_state.h"

namespace zelto {

// Delivers `lineCount` native lines into `output`, packed. Returns Done, or ReadFailed
// when a raw line could not be read (lines already delivered stay).
ReadResult ReadNativeLines(ScanSession& session, uint8_t* output, uint32_t lineCount);

// Scan start's pre-load: colour reads 15 raw lines into slot 0, sets the
// colour delay D for `yResolution` and reads 2D lines into slots 0..2D-1,
// leaving ringIndex at 2D; grey and line art read 9 raw lines into slot 0.
// Uses the chip's scan settings and the compression flag as ReadNativeLines
// does.
// Returns 1, or 0 when a read failed.
uint32_t PreloadRawLines(ScanSession& session, uint16_t yResolution);

// The emit step of one line (for the line engine's own use and for
// measuring it). Samples are walked from the last to the first.
void EmitColourLine8(const LookupTables& tables, const uint32_t* red, const uint32_t* green,
                     const uint32_t* blue, uint32_t pixels, bool redFirst, uint8_t* out);
void EmitColourLine16(const uint32_t* red, const uint32_t* green, const uint32_t* blue,
                      uint32_t pixels, bool redFirst, uint8_t* out);
void EmitGreyLine8(const LookupTables& tables, const uint32_t* grey, uint32_t pixels, uint8_t* out);
void EmitGreyLine16(const uint32_t* grey, uint32_t pixels, uint8_t* out);
void EmitLineArt(const uint32_t* raw, uint32_t bytes, uint8_t* out);

}  // namespace zelto
