#include "scan/resampling.h"

#include <cstring>

#include "chip/scan_settings.h"
#include "scan/line_engine.h"
#include "scan/scan_state.h"

namespace zelto {

namespace {

constexpr int32_t kDoubledResolution = 1200;

// Grey and colour: doubled pixel k is native pixel k / 2, so the doubled
// line is never built. One loop per pixel size, so that each pixel moves as
// a fixed-size copy.
template <uint32_t PixelBytes>
void ExpandSamplesOf(const uint8_t* native, uint32_t nativePixels, uint32_t resolution,
                     uint32_t outputPixels, uint8_t* out) {
  uint32_t written = 0;
  const uint32_t doubled = 2 * nativePixels;
  if (resolution == static_cast<uint32_t>(kDoubledResolution)) {
    // The accumulator keeps every doubled pixel: plain pixel doubling.
    written = doubled < outputPixels ? doubled : outputPixels;
    for (uint32_t k = 0; k < written; ++k)
      std::memcpy(out + static_cast<size_t>(k) * PixelBytes, native + static_cast<size_t>(k / 2) * PixelBytes,
                  PixelBytes);
  } else {
    // Without a branch on the accumulator: every doubled pixel is copied to
    // the next free output place, which only a kept one claims. The place
    // after the last kept pixel is rewritten below.
    int32_t acc = 0;
    const int32_t step = static_cast<int32_t>(resolution);
    for (uint32_t k = 0; k < doubled && written < outputPixels; ++k) {
      acc -= step;
      const uint32_t keep = acc < 0 ? 1u : 0u;
      acc += keep != 0 ? kDoubledResolution : 0;
      std::memcpy(out + static_cast<size_t>(written) * PixelBytes, native + static_cast<size_t>(k / 2) * PixelBytes,
                  PixelBytes);
      written += keep;
    }
  }
  if (written == 0) {
    std::memset(out, 0, static_cast<size_t>(outputPixels) * PixelBytes);
    return;
  }
  // The last pixel written fills the rest of the line.
  uint8_t last[PixelBytes];
  std::memcpy(last, out + static_cast<size_t>(written - 1) * PixelBytes, PixelBytes);
  for (; written < outputPixels; ++written)
    std::memcpy(out + static_cast<size_t>(written) * PixelBytes, last, PixelBytes);
}

void ExpandSamples(const uint8_t* native, uint32_t nativePixels, uint32_t pixelBytes,
                   uint32_t resolution, uint32_t outputPixels, uint8_t* out) {
  switch (pixelBytes) {
    case 1: return ExpandSamplesOf<1>(native, nativePixels, resolution, outputPixels, out);
    case 2: return ExpandSamplesOf<2>(native, nativePixels, resolution, outputPixels, out);
    case 3: return ExpandSamplesOf<3>(native, nativePixels, resolution, outputPixels, out);
    case 6: return ExpandSamplesOf<6>(native, nativePixels, resolution, outputPixels, out);
    default: return;  // no other pixel size exists
  }
}

// Line art: doubled bit k is native bit k / 2 (most significant first);
// bits past the doubled line read as 0.
void ExpandBits(const uint8_t* native, uint32_t nativeBytes, uint32_t resolution,
                uint32_t outputBytes, uint8_t* out) {
  int32_t acc = 0;
  const int32_t step = static_cast<int32_t>(resolution);
  const uint64_t doubledBits = static_cast<uint64_t>(nativeBytes) * 16;
  uint64_t input = 0;
  uint32_t current = 0;
  uint32_t filled = 0;
  uint32_t complete = 0;
  while (complete < outputBytes) {
    acc -= step;
    if (acc < 0) {
      acc += kDoubledResolution;
      uint32_t bit = 0;
      if (input < doubledBits) {
        const uint64_t nativeBit = input / 2;
        bit = (native[nativeBit / 8] >> (7 - nativeBit % 8)) & 1u;
      }
      current = (current << 1) | bit;
      if (++filled == 8) {
        out[complete++] = static_cast<uint8_t>(current);
        current = 0;
        filled = 0;
      }
    }
    ++input;
  }
}

}  // namespace

void ExpandLine(const ScanSession& session, uint8_t* output, uint32_t lineIndex) {
  const ReadingState& reading = session.reading;
  const ScanSettings& settings = session.calibration.chip.settings;
  const uint32_t lineBytes = DeliveredLineBytes(session);
  uint8_t* target = output + static_cast<size_t>(lineIndex) * lineBytes;
  const uint8_t* native = reading.lineBuffer;
  const uint32_t r = reading.scanResolution;
  const uint32_t mode = settings.colourCode & 0x0F;
  if (mode == kColourCodeLineArt) {
    ExpandBits(native, NativeLineBytes(session), r, lineBytes, target);
    return;
  }
  const uint32_t sampleBytes = reading.sixteenBitOutput ? 2 : 1;
  const uint32_t pixelBytes = sampleBytes * (mode == kColourCodeColour ? 3 : 1);
  ExpandSamples(native, settings.linePixels, pixelBytes, r, reading.outputPixels, target);
}

ReadResult ReadResampledLines(ScanSession& session, uint8_t* output, uint32_t lineCount) {
  ReadingState& reading = session.reading;
  const uint32_t r = reading.scanResolution;
  if (IsNativeResolution(r)) return ReadNativeLines(session, output, lineCount);
  if (lineCount == 0) return ReadResult::Done;
  const uint32_t nativeBytes = NativeLineBytes(session);
  // The line buffer must hold a whole native line.
  if (reading.lineBuffer == nullptr || reading.lineBufferBytes < nativeBytes) return ReadResult::ReadFailed;
  const int32_t native = static_cast<int32_t>(NativeResolution(r));
  const int32_t step = static_cast<int32_t>(r);
  for (uint32_t delivered = 0; delivered < lineCount;) {
    const ReadResult result = ReadNativeLines(session, reading.lineBuffer, 1);
    if (result != ReadResult::Done) return result;
    reading.verticalAccumulator -= step;
    if (reading.verticalAccumulator < 0) {
      reading.verticalAccumulator += native;
      if (r <= 600)
        std::memcpy(output + static_cast<size_t>(delivered) * nativeBytes, reading.lineBuffer,
                    nativeBytes);
      else
        ExpandLine(session, output, delivered);
      ++delivered;
    }
  }
  return ReadResult::Done;
}

}  // namespace zelto
