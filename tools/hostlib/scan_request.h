// A host's scan request in millimetres, its translation into the library's
// parameter block, and the conversion of delivered lines into the
// conventions of image files and SANE. Shared by zscan, the SANE backend and
// the network server.
//
// Placement. The library does not start the image at PixelTop: its scan
// start discards pre-load lines (15 in colour, 9 in grey and line art, at the
// native line pitch), a colour line is aligned on the sensor row that sees a
// document line last, and in the 150-line band it starts the carriage an
// eighth of the reference line earlier. The request asks the library for a
// top far enough above the wanted one that the first line kept lands on it,
// and drops the few lines and pixels that the library's 1/300 inch grid puts
// before the wanted edge, so the image's top and left edges lie within one
// output pixel of the request at every resolution.
#pragma once

#include <cstdint>
#include <string>

#include "zeltold.h"

namespace host {

enum class ScanModeKind { Color = 1, Gray = 2, Lineart = 3 };

// The reference line (the library's beginLine, 600 per inch) that the
// placement assumes when the scanner's stored value is not known.
inline constexpr uint32_t kNominalReferenceLine = 256;

struct ScanRequest {
  ScanModeKind mode = ScanModeKind::Color;
  unsigned resolution = 300;  // 10..1200
  double leftMm = 0, topMm = 0;
  double widthMm = 215.9, heightMm = 297.18;  // the whole bed
  unsigned depth = 8;                          // 8 or 16 (ignored for line art)
  bool compression = false;
  bool zoom = false;
  bool redFirst = true;  // the library's RGB_order; false delivers blue first
  // The scanner's reference line (EEPROM word 46), used for the 150-line
  // band's start; Session::StartScan fills it from the scanner.
  uint32_t referenceLine = kNominalReferenceLine;
};

// What the host receives for a request.
struct ScanGeometry {
  uint32_t pixelsPerLine = 0;
  uint32_t lines = 0;
  uint32_t samplesPerLine = 0;  // samples per delivered line
  uint32_t bytesPerLine = 0;    // bytes in the caller's buffer per line
  unsigned channels = 3;        // 3 colour, 1 grey and line art
  unsigned bitsPerSample = 8;   // 1, 8 or 16 (16-bit values are 0..4095)

  // How the library's lines differ from the delivered ones: the library
  // delivers libraryBytesPerLine bytes a line, of which the first
  // skipPixels pixels lie left of the request, and skipLines lines above it.
  uint32_t libraryPixels = 0;
  uint32_t libraryBytesPerLine = 0;
  uint32_t skipPixels = 0;
  uint32_t skipLines = 0;
  // Rows at the image's top that lie above the bed's reachable top: the
  // session delivers them white, then the library's lines.
  uint32_t padLines = 0;
};

// The bed, in millimetres.
inline constexpr double kBedWidthMm = 2550 * 25.4 / 300;
inline constexpr double kBedHeightMm = 3510 * 25.4 / 300;

// How far below PixelTop the library's first image line lies, in 1/1200
// inch, for a mode and resolution (the resolution the library scans at:
// the caller's, plus 50 with zoom).
uint32_t FirstLineOffset1200(ScanModeKind mode, unsigned resolution, uint32_t referenceLine);
// The topmost document line any mode and resolution can deliver, in
// millimetres: requests above it start at it. A scan area's top should not
// lie above it.
double ReachableTopMm(uint32_t referenceLine = kNominalReferenceLine);

// Checks a request and builds the parameter block; false with a message
// naming the offending option.
bool BuildScanParameters(const ScanRequest& request, ScanParameterBlock* block,
                         ScanGeometry* geometry, std::string* error);

// When a request's top lies above the bed's reachable top: a line saying how
// many rows of the image are white for it (for standard error); else "".
std::string UnreachableRowsNote(const ScanGeometry& geometry, unsigned resolution);

// Copies `lines` library lines (geometry.libraryBytesPerLine bytes each)
// into delivered lines (geometry.bytesPerLine bytes each), dropping the
// pixels left of the request. `in` and `out` may be the same buffer.
void CropLibraryLines(const ScanGeometry& geometry, const uint8_t* in, uint32_t lines,
                      uint8_t* out);

// Whether the library's line-art bit 1 means a white pixel. The controller
// sets the bit where the document is darker than its threshold: 1 is black,
// as in PBM files and SANE.
inline constexpr bool kLineartOneIsWhite = false;

// Converts `lines` delivered lines into the conventions of image files and
// SANE: RGB order, 16-bit samples scaled from the scanner's 0..4095 to the
// full 16-bit range (host order), line-art bit 1 = black. `out` holds
// lines x geometry.bytesPerLine bytes; in and out may be the same buffer.
void ToStandardLines(const ScanGeometry& geometry, bool redFirst, const uint8_t* in,
                     uint32_t lines, uint8_t* out);

}  // namespace host
