// Reference search and white shading, run at the start of every scan: a
// 100-line capture of the calibration area gives the reference mark's
// position (kept in EEPROM words 46 and 47 as a fallback) and the per-pixel
// white reference; the dark reference comes from the front-end calibration.
#pragma once

#include <cstdint>

namespace zelto {

inline constexpr uint32_t kShadingPixels = 5300;

// Per pixel of the 600-per-inch line, on the 12-bit scale; index 0 red,
// 1 green, 2 blue.
struct ShadingTables {
  uint32_t whiteRef[3][kShadingPixels];
  uint32_t darkRef[3][kShadingPixels];
};

inline constexpr uint8_t kEepromBeginLineWord = 46;
inline constexpr uint8_t kEepromBeginPixelWord = 47;

inline constexpr uint32_t kReferenceLines = 100;
inline constexpr uint32_t kReferenceSamples = kShadingPixels * kReferenceLines;
// Rows of the search: row k joins red line k, green k + 1 and blue k + 2.
inline constexpr uint32_t kSearchRows = 98;
// Lines the white reference is measured on.
inline constexpr uint32_t kWhiteReferenceLines = 35;

// What the mark search can produce; stored positions outside are unusable.
inline constexpr uint32_t kFirstBeginLine = 96;
inline constexpr uint32_t kLastBeginLine = 96 + 4 * (kSearchRows - 1);
inline constexpr uint32_t kFirstBeginPixel = 5101;
inline constexpr uint32_t kLastBeginPixel = kShadingPixels - 48;

// Luminance 0..255 of a pixel from its three 12-bit samples.
uint8_t Luminance(int16_t red, int16_t green, int16_t blue);
// Fills `row` (5300 bytes) with the luminance of colour-aligned row k.
void ComputeLuminanceRow(const int16_t* red, const int16_t* green, const int16_t* blue, uint32_t k,
                         uint8_t* row);
// The mark's left edge in one luminance row, or 0 when the row has none.
uint16_t FindMarkInRow(const uint8_t* row);

struct HistogramEntry {
  uint16_t position;
  uint16_t count;
};

// Everything the search decides, in the order the debug log reports it.
struct MarkSearch {
  uint16_t rowPosition[kSearchRows];  // as found, 0 for none
  HistogramEntry histogram[kSearchRows];
  uint32_t histogramEntries;
  uint16_t mode;
  uint16_t filteredPosition[kSearchRows];  // after the filter around the mode
  uint32_t validRows;                      // n
  uint32_t positionSum;                    // S
  uint32_t firstValidRow;                  // kFirst
  uint32_t endValidRow;                    // kEnd
  // The position the rows give, set only when the mark was found.
  uint32_t beginLine;
  uint32_t beginPixel;
};

// Histogram, mode and filter over the positions of the 98 rows.
void SettleMarkSearch(const uint16_t rowPosition[kSearchRows], MarkSearch* search);
// The whole search over a 100-line capture.
void SearchReferenceMark(const int16_t* red, const int16_t* green, const int16_t* blue,
                         MarkSearch* search);
// Whether the search found the mark (1 to 15 rows keep a position).
inline bool MarkFound(const MarkSearch& search) {
  return search.validRows >= 1 && search.validRows <= 15;
}

// Trimmed mean of each pixel's samples over `lineCount` lines into the three
// whiteRef tables, for pixels 0..width - 1.
void ComputeWhiteReference(ShadingTables& tables, const int16_t* red, const int16_t* green,
                           const int16_t* blue, uint32_t lineCount, uint32_t width);
// Gives every whiteRef entry below 512 the channel's mean of entries
// 2100..3099.
void RepairWeakPixels(ShadingTables& tables);
// Fills each darkRef table with its channel's dark level.
void FillDarkReference(ShadingTables& tables, const uint32_t darkLevel[3]);


}  // namespace zelto
