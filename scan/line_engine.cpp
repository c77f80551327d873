/*
 * Turns raw lines of the image stream into packed output rows for line art, grey and colour.
 * PreloadRawLines discards the first lines and, for colour, sets the delay and fills all but one
 * slot of the plane rings. ReadNativeLines then reads one raw line per output row and, for colour,
 * takes the three planes of a row from the slots that the delay's map names. Both work out the
 * line format from the session, so the settings behind it must stay the same from the preload to
 * the last row. The emitters defined here run from the last sample to the first, which mirrors the
 * raw order.
 */
#include "scan/line_engine.h"

#include <bit>
#include <cstring>

#include "chip/scan_settings.h"
#include "scan/colour_emit.h"
#include "scan/line_acquisition.h"
#include "scan/scan_state.h"

namespace zelto {

namespace {

constexpr uint32_t kColourSkipLines = 15;
constexpr uint32_t kMonoSkipLines = 9;

// Built at compile time. Reversing the byte order of a line art row mirrors it only in steps of
// eight pixels; this table mirrors the pixels inside a byte.
struct BitReversal {
  uint8_t bytes[256];
  constexpr BitReversal() : bytes{} {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t r = 0;
      for (uint32_t bit = 0; bit < 8; ++bit)
        if (v & (1u << bit)) r |= 0x80u >> bit;
      bytes[v] = static_cast<uint8_t>(r);
    }
  }
};
constexpr BitReversal kReverse;
static_assert(kReverse.bytes[0x01] == 0x80 && kReverse.bytes[0x03] == 0xC0 &&
              kReverse.bytes[0x80] == 0x01);

// memcpy lets `out` have any alignment, and the cast drops everything above bit 15, so callers
// need not mask.
inline void Store16(uint8_t* out, uint32_t value) {
  const uint16_t v = static_cast<uint16_t>(value);
  std::memcpy(out, &v, 2);
}

struct LineFormat {
  uint32_t mode;  // colourCode low nibble
  uint32_t pixels;
  uint32_t bytes;
  uint8_t compressed;
  uint8_t twelveBit;
  uint32_t rawKind;
  // Colour from a plain 8-bit stream for 8-bit output: the ring slots hold
  // the samples as bytes.
  bool bytePlanes;
};

// The raw line's format from the scan settings; false when a line of that
// size cannot fit a ring slot.
bool CurrentFormat(const ScanSession& session, LineFormat& f) {
  const ScanSettings& settings = session.calibration.chip.settings;
  f.mode = settings.colourCode & 0x0F;
  f.pixels = settings.linePixels;
  f.bytes = settings.lineBytes;
  f.compressed = session.reading.compressionFlag == 1 ? 1 : 0;
  f.twelveBit = (settings.engineFlags & kFlagTwelveBit) != 0 ? 1 : 0;
  // Decides how samples lie in the ring slots. Slots filled by the preload are emitted by later
  // ReadNativeLines calls, so a change of this value in between would make bytes be read as 32-bit
  // samples or the reverse.
  f.bytePlanes = f.mode == kColourCodeColour && f.compressed == 0 && f.twelveBit == 0 &&
                 session.reading.sixteenBitOutput == 0;
  // Line art is bounded by its byte count, because a raw line art line takes one sample per byte;
  // the other modes are bounded by pixels.
  if (f.mode == kColourCodeLineArt) {
    f.rawKind = kRawLineArt;
    return f.bytes <= kRingSlotStride;
  }
  f.rawKind = f.mode == kColourCodeColour ? kRawColour : kRawGrey;
  return f.pixels <= kRingSlotPixels;
}

inline uint8_t* BytesOf(uint32_t* plane) { return reinterpret_cast<uint8_t*>(plane); }
inline const uint8_t* BytesOf(const uint32_t* plane) { return reinterpret_cast<const uint8_t*>(plane); }

// Fills one ring slot with the next raw line. For grey and line art only the red plane receives
// data, which is why those modes emit from rings.red.
uint32_t ReadIntoSlot(ScanSession& session, const LineFormat& f, uint32_t slot) {
  PlaneRings& rings = session.rings;
  if (f.bytePlanes)
    return ReadPlainColourBytes(session.stream, BytesOf(rings.red[slot]), BytesOf(rings.green[slot]),
                                BytesOf(rings.blue[slot]), f.pixels);
  return ReadRawLine(session.stream, f.rawKind, rings.red[slot], rings.green[slot], rings.blue[slot],
                     static_cast<int32_t>(f.pixels), f.bytes, f.compressed, f.twelveBit);
}

}  // namespace

// The low byte of a 32-bit sample, read as a byte: the masking to 8 bits
// that every table index needs comes free with the load.
static_assert(std::endian::native == std::endian::little, "sample low bytes come first in memory");
inline uint32_t LowByte(const uint32_t* plane, size_t index) {
  return reinterpret_cast<const uint8_t*>(plane + index)[0];
}

inline void Store32(uint8_t* out, uint32_t value) { std::memcpy(out, &value, 4); }
inline void Store64(uint8_t* out, uint64_t value) { std::memcpy(out, &value, 8); }

// Walks the samples backwards: with 3 pixels, samples 2, 1 and 0 are written in that order.
// redFirst swaps the outer planes together with their tables, so a channel keeps its own table in
// either order.
void EmitColourLine8(const LookupTables& tables, const uint32_t* red, const uint32_t* green,
                     const uint32_t* blue, uint32_t pixels, bool redFirst, uint8_t* out) {
  const uint8_t* const first = redFirst ? tables.redTable : tables.blueTable;
  const uint8_t* const third = redFirst ? tables.blueTable : tables.redTable;
  const uint8_t* const middle = tables.greenTable;
  const uint32_t* const firstPlane = redFirst ? red : blue;
  const uint32_t* const thirdPlane = redFirst ? blue : red;
  // Bound by the three table loads a pixel: wider stores or paired sample
  // loads measured no faster than this plain loop.
  for (size_t p = pixels; p-- > 0;) {
    out[0] = first[LowByte(firstPlane, p)];
    out[1] = middle[LowByte(green, p)];
    out[2] = third[LowByte(thirdPlane, p)];
    out += 3;
  }
}

// Writes samples as 16-bit values without any table. With 5 pixels the loop handles samples 4 and
// 3, then 2 and 1, and the tail writes sample 0.
void EmitColourLine16(const uint32_t* red, const uint32_t* green, const uint32_t* blue,
                      uint32_t pixels, bool redFirst, uint8_t* out) {
  const uint32_t* const firstPlane = redFirst ? red : blue;
  const uint32_t* const thirdPlane = redFirst ? blue : red;
  size_t p = pixels;
  // Two pixels (twelve bytes) at a time: one 64-bit and one 32-bit word.
  while (p >= 2) {
    p -= 2;
    const uint64_t a1 = firstPlane[p + 1] & 0xFFFF, b1 = green[p + 1] & 0xFFFF,
                   c1 = thirdPlane[p + 1] & 0xFFFF;
    const uint32_t a0 = firstPlane[p] & 0xFFFF, b0 = green[p] & 0xFFFF, c0 = thirdPlane[p] & 0xFFFF;
    // Little-endian order puts a1 at out[0], followed by b1, c1 and a0; b0 and c0 complete the
    // second pixel in the 32-bit store.
    Store64(out, a1 | b1 << 16 | c1 << 32 | static_cast<uint64_t>(a0) << 48);
    Store32(out + 8, b0 | c0 << 16);
    out += 12;
  }
  // An odd count leaves p at 1, and the decrement turns it into index 0. For an even count p
  // wraps, but it is not used again.
  if (p-- > 0) {
    Store16(out, firstPlane[p]);
    Store16(out + 2, green[p]);
    Store16(out + 4, thirdPlane[p]);
  }
}

// Grey goes through the green table. With 6 pixels the first store packs samples 5, 4, 3 and 2,
// lowest byte first, and the tail writes 1 and 0.
void EmitGreyLine8(const LookupTables& tables, const uint32_t* grey, uint32_t pixels, uint8_t* out) {
  const uint8_t* const table = tables.greenTable;
  size_t p = pixels;
  while (p >= 4) {
    p -= 4;
    Store32(out, static_cast<uint32_t>(table[LowByte(grey, p + 3)]) |
                     static_cast<uint32_t>(table[LowByte(grey, p + 2)]) << 8 |
                     static_cast<uint32_t>(table[LowByte(grey, p + 1)]) << 16 |
                     static_cast<uint32_t>(table[LowByte(grey, p)]) << 24);
    out += 4;
  }
  while (p-- > 0) *out++ = table[LowByte(grey, p)];
}

void EmitGreyLine16(const uint32_t* grey, uint32_t pixels, uint8_t* out) {
  size_t p = pixels;
  while (p >= 4) {
    p -= 4;
    // The masks keep bits above 15 of one sample out of its neighbour's place in the word.
    Store64(out, static_cast<uint64_t>(grey[p + 3] & 0xFFFF) | static_cast<uint64_t>(grey[p + 2] & 0xFFFF) << 16 |
                     static_cast<uint64_t>(grey[p + 1] & 0xFFFF) << 32 |
                     static_cast<uint64_t>(grey[p] & 0xFFFF) << 48);
    out += 8;
  }
  while (p-- > 0) {
    Store16(out, grey[p]);
    out += 2;
  }
}

// Mirrors the row by reversing both the byte order and the bits: raw bytes 0x01, 0x03 come out as
// 0xC0, 0x80. `bytes` is the output row's size, so raw bytes beyond it are ignored.
void EmitLineArt(const uint32_t* raw, uint32_t bytes, uint8_t* out) {
  const uint32_t* last = raw + bytes;
  for (size_t j = 0; j < bytes; ++j) out[j] = kReverse.bytes[*--last & 0xFF];
}

// Needs room in `output` for lineCount packed rows. On a failed read the rows before it are
// already written, and for colour ringIndex still names the slot of the failed line.
ReadResult ReadNativeLines(ScanSession& session, uint8_t* output, uint32_t lineCount) {
  if (lineCount == 0) return ReadResult::Done;
  LineFormat f;
  if (!CurrentFormat(session, f)) return ReadResult::ReadFailed;
  ReadingState& reading = session.reading;
  const PlaneRings& rings = session.rings;
  const bool sixteen = reading.sixteenBitOutput != 0;

  if (f.mode == kColourCodeColour) {
    const uint32_t delay = reading.colourDelay;
    const SlotTriple* map = SlotMapForDelay(delay);
    if (map == nullptr) return ReadResult::ReadFailed;
    // Room for the current line and the 2 * delay lines before it; a delay of 4 gives 9 slots.
    const uint32_t ringLength = 2 * delay + 1;
    const bool redFirst = (session.calibration.chip.settings.engineFlags & kFlagRedFirst) != 0;
    const uint32_t lineSize = 3 * f.pixels * (sixteen ? 2 : 1);
    // The 8-bit emit for this call: identity tables (what hosts pass) skip
    // the look-ups; checked here, once per call, not per line or pixel.
    const SimdLevel level = CpuSimdLevel();
    const LookupTables& lookup = session.tables;
    // Ordered by output position, not by colour, to match the plane order passed to the emit calls
    // below.
    const EmitTables tables{redFirst ? lookup.redTable : lookup.blueTable, lookup.greenTable,
                            redFirst ? lookup.blueTable : lookup.redTable};
    // One mapping pointer covers all three channels, so a single table that is not identity keeps
    // the look-ups for all. Sixteen-bit output uses no tables and skips the check.
    const bool identity = !sixteen && IsIdentityTable(lookup.redTable) && IsIdentityTable(lookup.greenTable) &&
                          IsIdentityTable(lookup.blueTable);
    const EmitTables* const mapping = identity ? nullptr : &tables;
    for (uint32_t line = 0; line < lineCount; ++line) {
      // The modulo keeps the index inside the ring even if ringIndex was left over from a longer
      // one.
      const uint32_t k = reading.ringIndex % ringLength;
      if (ReadIntoSlot(session, f, k) == 0) return ReadResult::ReadFailed;
      // The map is indexed by the slot just written, so the read has to come before the planes are
      // picked.
      const SlotTriple slots = map[k];
      reading.ringIndex = (k + 1) % ringLength;
      const uint32_t* red = rings.red[slots.red];
      const uint32_t* green = rings.green[slots.green];
      const uint32_t* blue = rings.blue[slots.blue];
      if (sixteen)
        EmitColourLine16(red, green, blue, f.pixels, redFirst, output);
      else if (f.bytePlanes)
        EmitColourBytes8(level, BytesOf(redFirst ? red : blue), BytesOf(green), BytesOf(redFirst ? blue : red),
                         mapping, f.pixels, output);
      else
        EmitColourWords8(level, redFirst ? red : blue, green, redFirst ? blue : red, mapping, f.pixels, output);
      output += lineSize;
    }
    return ReadResult::Done;
  }

  if (f.mode == kColourCodeLineArt) {
    // Rounds up to whole bytes: 17 pixels give 16 / 8 + 1 = 3. Zero is handled apart because
    // pixels - 1 would wrap.
    const uint32_t lineSize = f.pixels == 0 ? 0 : (f.pixels - 1) / 8 + 1;
    if (lineSize > f.bytes) return ReadResult::ReadFailed;  // the raw line must hold every output byte
    for (uint32_t line = 0; line < lineCount; ++line) {
      if (ReadIntoSlot(session, f, 0) == 0) return ReadResult::ReadFailed;
      EmitLineArt(rings.red[0], lineSize, output);
      output += lineSize;
    }
    return ReadResult::Done;
  }

  const uint32_t lineSize = f.pixels * (sixteen ? 2 : 1);
  for (uint32_t line = 0; line < lineCount; ++line) {
    if (ReadIntoSlot(session, f, 0) == 0) return ReadResult::ReadFailed;
    if (sixteen)
      EmitGreyLine16(rings.red[0], f.pixels, output);
    else
      EmitGreyLine8(session.tables, rings.red[0], f.pixels, output);
    output += lineSize;
  }
  return ReadResult::Done;
}

// For colour this has to run before ReadNativeLines, which takes colourDelay and ringIndex from
// here. Returns 0 as soon as a read fails.
uint32_t PreloadRawLines(ScanSession& session, uint16_t yResolution) {
  LineFormat f;
  if (!CurrentFormat(session, f)) return 0;
  ReadingState& reading = session.reading;
  if (f.mode != kColourCodeColour) {
    for (uint32_t i = 0; i < kMonoSkipLines; ++i)
      if (ReadIntoSlot(session, f, 0) == 0) return 0;
    return 1;
  }
  // The skipped lines overwrite one another in slot 0, and the fill below then replaces the last
  // of them.
  for (uint32_t i = 0; i < kColourSkipLines; ++i)
    if (ReadIntoSlot(session, f, 0) == 0) return 0;
  reading.colourDelay = ColourDelayForVerticalResolution(yResolution);
  // Serves as both the number of lines to preload and the next slot to write. With a delay of 4,
  // slots 0 to 7 are filled here and the first output row reads into slot 8, which completes the
  // ring.
  reading.ringIndex = 2 * reading.colourDelay;
  for (uint32_t slot = 0; slot < reading.ringIndex; ++slot)
    if (ReadIntoSlot(session, f, slot) == 0) return 0;
  return 1;
}

}  // namespace zelto
