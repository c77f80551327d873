/*
 * Works out the reference mark's position and the shading references from captured samples. For
 * the position, each row is turned into luminance and searched for a long dark run, and the 98
 * results are then filtered around the commonest one. For shading, a trimmed mean gives each
 * pixel's white, weak pixels are patched afterwards, and the dark is one level per channel.
 */
#include "calibration/reference_search.h"

#include "platform/platform.h"

namespace zelto {

namespace {

constexpr uint8_t kDarkLuminance = 20;
// The scan starts well before the lowest accepted edge, 5101, so a dark area that begins earlier
// is recognised and rejected instead of being taken to start at 5101.
constexpr uint32_t kSearchFirstPixel = 5000;
constexpr uint32_t kMarkRun = 48;
constexpr uint32_t kConfirmFirstPixel = 5250;
constexpr uint32_t kConfirmDarkPixels = 40;
constexpr int32_t kModeWindow = 5;
constexpr uint32_t kWeakWhite = 512;
constexpr uint32_t kRepairFirstPixel = 2100;
constexpr uint32_t kRepairPixels = 1000;

// The trimmed mean of one pixel's samples, `stride` apart.
uint32_t TrimmedMean(const int16_t* samples, uint32_t lineCount, uint32_t stride) {
  uint32_t sum = 0;
  for (uint32_t l = 0; l < lineCount; ++l) sum += static_cast<uint32_t>(samples[l * stride]);
  uint32_t mean = sum / lineCount;
  // The kept set never grows and the mean never falls, so this ends within
  // 4096 rounds on 12-bit samples; the bound only guards odd input.
  for (uint32_t round = 0; round <= 4096; ++round) {
    // Only samples more than about 5% below the mean are dropped. Samples 1000, 1000, 1000 and 600
    // have mean 900 and threshold 855; dropping 600 gives 1000, which the next round confirms.
    const int32_t threshold = static_cast<int32_t>(mean - (5 * mean) / 100);
    uint32_t keptSum = 0;
    uint32_t kept = 0;
    for (uint32_t l = 0; l < lineCount; ++l) {
      const int32_t sample = samples[l * stride];
      if (sample >= threshold) {
        keptSum += static_cast<uint32_t>(sample);
        ++kept;
      }
    }
    if (kept == 0) return mean;
    const uint32_t next = keptSum / kept;
    if (next == mean) return next;
    mean = next;
  }
  return mean;
}

}  // namespace

uint8_t Luminance(int16_t red, int16_t green, int16_t blue) {
  // Dividing by 16 brings 12-bit samples to 0..255. The weights add up to 1000, so a grey pixel of
  // 335 gives 20 and still counts as dark, while 336 gives 21 and does not.
  const int32_t r = red / 16;
  const int32_t g = green / 16;
  const int32_t b = blue / 16;
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b) / 1000);
}

void ComputeLuminanceRow(const int16_t* red, const int16_t* green, const int16_t* blue, uint32_t k,
                         uint8_t* row) {
  const int16_t* r = red + k * kShadingPixels;
  const int16_t* g = green + (k + 1) * kShadingPixels;
  // Blue reads line k + 2, so k may be at most 97 in a 100-line capture.
  const int16_t* b = blue + (k + 2) * kShadingPixels;
  for (uint32_t x = 0; x < kShadingPixels; ++x) row[x] = Luminance(r[x], g[x], b[x]);
}

uint16_t FindMarkInRow(const uint8_t* row) {
  uint32_t run = 0;
  uint32_t start = 0;
  bool found = false;
  for (uint32_t x = kSearchFirstPixel; x < kShadingPixels; ++x) {
    run = row[x] <= kDarkLuminance ? run + 1 : 0;
    if (run == kMarkRun) {
      start = x - (kMarkRun - 1);
      found = true;
      break;
    }
  }
  // Only the first run of 48 counts: one that starts too early rejects the row even if another
  // follows.
  if (!found || start < kFirstBeginPixel) return 0;
  uint32_t dark = 0;
  for (uint32_t x = kConfirmFirstPixel; x < kShadingPixels; ++x) {
    if (row[x] <= kDarkLuminance) ++dark;
  }
  // At least 40 of the 50 pixels 5250..5299 must be dark as well.
  return dark < kConfirmDarkPixels ? 0 : static_cast<uint16_t>(start);
}

void SettleMarkSearch(const uint16_t rowPosition[kSearchRows], MarkSearch* search) {
  MarkSearch& s = *search;
  for (uint32_t k = 0; k < kSearchRows; ++k) s.rowPosition[k] = rowPosition[k];

  s.histogramEntries = 0;
  for (uint32_t k = 0; k < kSearchRows; ++k) {
    const uint16_t position = rowPosition[k];
    if (position == 0) continue;
    uint32_t j = 0;
    while (j < s.histogramEntries && s.histogram[j].position != position) ++j;
    if (j == s.histogramEntries) {
      // Each row adds at most one entry, so 98 always suffice. The count starts at 0 because the
      // increment below also counts this row.
      s.histogram[j] = HistogramEntry{position, 0};
      ++s.histogramEntries;
    }
    ++s.histogram[j].count;
  }

  s.mode = 0;
  uint16_t best = 0;
  for (uint32_t j = 0; j < s.histogramEntries; ++j) {
    // The strict comparison lets the position seen first win a tie.
    if (s.histogram[j].count > best) {
      best = s.histogram[j].count;
      s.mode = s.histogram[j].position;
    }
  }

  s.validRows = 0;
  s.positionSum = 0;
  s.firstValidRow = kSearchRows;
  s.endValidRow = kSearchRows;
  for (uint32_t k = 0; k < kSearchRows; ++k) {
    const int32_t position = rowPosition[k];
    const bool keep = position != 0 && position >= s.mode - kModeWindow &&
                      position <= s.mode + kModeWindow;
    s.filteredPosition[k] = keep ? rowPosition[k] : 0;
    if (keep) {
      ++s.validRows;
      s.positionSum += rowPosition[k];
      if (s.firstValidRow == kSearchRows) s.firstValidRow = k;
    } else if (s.firstValidRow != kSearchRows && s.endValidRow == kSearchRows) {
      // This is set once, at the first dropped row after a kept one; kept rows beyond that gap
      // still count in validRows and positionSum.
      s.endValidRow = k;
    }
  }
  s.beginLine = 0;
  s.beginPixel = 0;
  if (MarkFound(s)) {
    s.beginPixel = s.positionSum / s.validRows;
    s.beginLine = kFirstBeginLine + 4 * s.firstValidRow;
  }
}

void SearchReferenceMark(const int16_t* red, const int16_t* green, const int16_t* blue,
                         MarkSearch* search) {
  uint16_t positions[kSearchRows];
  uint8_t row[kShadingPixels];
  for (uint32_t k = 0; k < kSearchRows; ++k) {
    ComputeLuminanceRow(red, green, blue, k, row);
    positions[k] = FindMarkInRow(row);
  }
  SettleMarkSearch(positions, search);
}

void ComputeWhiteReference(ShadingTables& tables, const int16_t* red, const int16_t* green,
                           const int16_t* blue, uint32_t lineCount, uint32_t width) {
  // No lines, no mean: the tables keep what they held.
  if (lineCount == 0) return;
  const int16_t* channels[3] = {red, green, blue};
  const uint32_t pixels = width < kShadingPixels ? width : kShadingPixels;
  for (uint32_t x = 0; x < pixels; ++x) {
    for (int c = 0; c < 3; ++c) {
      tables.whiteRef[c][x] = TrimmedMean(channels[c] + x, lineCount, width);
    }
  }
}

void RepairWeakPixels(ShadingTables& tables) {
  for (auto& white : tables.whiteRef) {
    uint32_t sum = 0;
    for (uint32_t x = kRepairFirstPixel; x < kRepairFirstPixel + kRepairPixels; ++x) sum += white[x];
    // The mean is taken before any entry is replaced, so weak entries within 2100..3099 count
    // towards it.
    const uint32_t typical = sum / kRepairPixels;
    for (uint32_t& entry : white) {
      if (entry < kWeakWhite) entry = typical;
    }
  }
}

void FillDarkReference(ShadingTables& tables, const uint32_t darkLevel[3]) {
  for (int c = 0; c < 3; ++c) {
    for (uint32_t& entry : tables.darkRef[c]) entry = darkLevel[c];
  }
}

}  // namespace zelto
