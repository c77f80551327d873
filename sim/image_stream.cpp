/*
 * Turns the programmed scan into the bytes of the image stream, making lines as they are asked
 * for. Each look at the stream first follows the run bit; a new run takes a snapshot of the
 * set-up, and lines are then made from it, queued and handed out. A line goes from the carriage
 * position through the optics, shading, gamma and averaging to an encoder. The row path does this
 * a whole plane at a time, with cached tables and vector code, and has to give the same samples as
 * the pixel-by-pixel reference path. The byte queue and the list of line sizes describe the same
 * data and must change together.
 */
#include "sim/image_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "sim/controller.h"
#include "sim/stream_encoder.h"
#include "sim/vector_kernels.h"

namespace sim {

namespace {

constexpr uint32_t kVariantOneCorrectionAddress = 0x2000;
constexpr uint8_t kLineArtThresholdRegister = 21;

// The shading of one sample: (sample - 4 x offset) x gain / 256 clipped to
// 12 bits, from the pixel's packed word. A product below zero clips to 0
// whichever way its quotient rounds, so the vector path may shift instead.
inline int32_t Shade(int32_t sample, uint16_t word) {
  // The low six bits hold the offset and the upper ten the gain, where 256 means 1.0. Word 0x4005
  // is offset 5 and gain 256, so a sample of 100 becomes 100 - 20 = 80.
  const int32_t offset = word & 0x3F;
  const int32_t gain = word >> 6;
  return std::clamp((sample - 4 * offset) * gain / 256, 0, 4095);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Set only where the functions below are built. They carry their own target attribute, so the rest
// of the file needs no AVX-512, and RowSamples calls them only when VectorKernels() allows it.
#define ZELTO_ROWS_AVX512 1
#if !defined(__clang__)
// GCC 12 takes the intrinsics' undefined pass-through operands for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The shading of `count` samples in place, sixteen at a time, as Shade
// gives it. (The gamma curve's look-up stays a scalar loop: a gather of
// sixteen entries measured slower on this machine than sixteen loads.)
__attribute__((target("avx512f,avx512bw,avx512vl"))) void Shade512(uint16_t* v, int count,
                                                                   const uint16_t* shading) {
  const __m512i low6 = _mm512_set1_epi32(0x3F);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i top = _mm512_set1_epi32(4095);
  for (int k = 0; k < count; k += 16) {
    // The last round may have fewer than sixteen samples: 5 left gives mask 0x1F. Masked-off lanes
    // are neither read nor written, so nothing past `count` is touched in either array.
    const __mmask16 mask =
        count - k >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (count - k)) - 1u);
    const __m512i x = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(mask, v + k));
    const __m512i word = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(mask, shading + k));
    const __m512i offset = _mm512_and_si512(word, low6);
    const __m512i gain = _mm512_srli_epi32(word, 6);
    const __m512i product = _mm512_mullo_epi32(_mm512_sub_epi32(x, _mm512_slli_epi32(offset, 2)), gain);
    const __m512i shaded = _mm512_min_epi32(_mm512_max_epi32(_mm512_srai_epi32(product, 8), zero), top);
    // Narrowing to 16 bits keeps the low half of each lane, which loses nothing after the clip to
    // 4095.
    _mm256_mask_storeu_epi16(v + k, mask, _mm512_cvtepi32_epi16(shaded));
  }
}

// The raw pixels of a window where every raw pixel averages `step` (1 or 2)
// neighbours, rounded, each shifted right by `shift`: sixteen at a time.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void Reduce512(const uint16_t* in,
                                                                    uint32_t step,
                                                                    uint32_t pixels, int shift,
                                                                    uint16_t* out) {
  const __m128i count = _mm_cvtsi32_si128(shift);
  for (uint32_t r = 0; r < pixels; r += 16) {
    const __mmask16 mask =
        pixels - r >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (pixels - r)) - 1u);
    __m256i value;
    if (step == 1) {
      value = _mm256_maskz_loadu_epi16(mask, in + r);
    } else {
      // A pair in each 32-bit lane: the halves' sum, plus 1, halved.
      const __m512i pairs = _mm512_maskz_loadu_epi32(mask, in + 2 * r);
      // Neighbours 5 and 8 give (5 + 8 + 1) >> 1 = 7. The sum is made in 32 bits, so it cannot
      // overflow a 16-bit sample.
      const __m512i sum = _mm512_add_epi32(_mm512_and_si512(pairs, _mm512_set1_epi32(0xFFFF)),
                                           _mm512_srli_epi32(pairs, 16));
      value = _mm512_cvtepi32_epi16(
          _mm512_srli_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(1)), 1));
    }
    // The shift comes after the rounded average, in the same order as the scalar loops; shifting
    // first would give other values.
    _mm256_mask_storeu_epi16(out + r, mask, _mm256_srl_epi16(value, count));
  }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

// Both functions capture `this`, so the stream object must outlive every copy of the source it
// returns.
StreamSource ImageStream::Source() {
  StreamSource source;
  source.read = [this](uint8_t* out, size_t length) -> size_t {
    Follow();
    if (!active_ || !setup_.scannable) return 0;
    size_t delivered = 0;
    while (delivered < length) {
      // Waits for the next line when pacing is on, so a read blocks until it has its full length.
      // Lines past the end of the scan are still made, with the carriage held at its stop.
      if (QueuedBytes() == 0 && !NextLine(/*wait=*/true)) break;
      // Without this test a window of no pixels would loop here for ever, as each new line adds no
      // bytes.
      if (QueuedBytes() == 0) break;  // an empty window gives empty lines
      const size_t n = std::min(length - delivered, QueuedBytes());
      std::memcpy(out + delivered, bytes_.data() + head_, n);
      head_ += n;
      if (head_ == bytes_.size()) {
        bytes_.clear();
        head_ = 0;
      }
      delivered += n;
      // The byte queue has already moved on; this brings the line sizes and the delivered-line
      // counters into step with it.
      Consume(n);
    }
    // Lines that fell due during the read are made now, without waiting, up to the buffer's size.
    Fill(setup_.bufferLines);
    return delivered;
  };
  source.available = [this]() -> size_t {
    Follow();
    if (!active_ || !setup_.scannable) return 0;
    Fill(setup_.bufferLines);
    return QueuedBytes();
  };
  return source;
}

StreamSetup ImageStream::DescribeProgrammedScan() const {
  const Controller& c = controller_;
  const EngineDescription d = c.engine.Describe();
  StreamSetup s;
  s.variant = d.variant;
  s.mode = d.colourMode;
  // Any value other than 0x20 and 0x80 selects channel 1, including 0 when no sensor channel was
  // set.
  s.channel = d.sensorChannel == 0x20 ? 0 : (d.sensorChannel == 0x80 ? 2 : 1);
  const bool lineArt = s.mode == 8;
  // Line art has its own one-bit packing, so the 12-bit and compression bits are ignored in that
  // mode.
  s.twelveBit = !lineArt && d.twelveBit;
  s.compressed = !lineArt && d.compressed;
  s.shading = d.correctionA;
  s.gamma = d.correctionB;
  s.startPixel = d.startPixel;
  s.endPixel = d.endPixel;
  s.pixels = d.enginePixels;
  // An unset resolution counts as 600, which also keeps the later divisions by it from dividing by
  // zero.
  s.resolution = d.resolution != 0 ? d.resolution : 600;
  s.linePeriod = static_cast<uint16_t>(d.linePeriod);
  s.threshold = c.Stored(kLineArtThresholdRegister);
  // Capped at 255, the most lines register 32 can report.
  s.bufferLines = std::min<uint32_t>(d.bufferLines, 255);
  s.scannable = d.verticalResolution != 0;
  s.startPosition = d.startLine;
  s.endPosition = d.endLine;
  // Carriage travel per line in 1/600 inch: 300 lines per inch gives 2.0 and 1200 gives 0.5.
  s.pitch = s.scannable ? 600.0 / d.verticalResolution : 0.0;
  s.correctionAddress =
      d.variant == 2 ? c.memory.TransferAddress() : kVariantOneCorrectionAddress;
  for (int ch = 0; ch < 3; ++ch) {
    s.frontEnd.offset[ch] = d.afeOffset[ch];
    s.frontEnd.gain[ch] = d.afeGain[ch];
  }
  s.runs = d.runs;
  return s;
}

void ImageStream::Follow() {
  const Engine& engine = controller_.engine;
  const bool running = engine.running();
  // The run bit may have gone off and on again between two looks, which the bit alone cannot show.
  // The run count differs then, and the stream starts afresh.
  if (running && (!active_ || engine.Describe().runs != setup_.runs)) {
    Begin();
  } else if (!running && active_) {
    active_ = false;
    // Lines left over from a stopped run must not turn up at the start of the next one.
    DropQueued();
  }
}

void ImageStream::Consume(size_t bytes) {
  while (bytes > 0 && !lineSizes_.empty()) {
    // One read can end inside a line or cover several. With two lines of 300 bytes queued, 450
    // bytes finish the first and leave frontConsumed_ at 150 in the second.
    const size_t take = std::min(bytes, lineSizes_.front() - frontConsumed_);
    frontConsumed_ += take;
    bytes -= take;
    if (frontConsumed_ == lineSizes_.front()) {
      lineSizes_.pop_front();
      frontConsumed_ = 0;
      // The pass counter restarts in Begin; linesDelivered_ is not reset there and runs on across
      // passes.
      ++passLinesDelivered_;
      ++linesDelivered_;
    }
  }
}

void ImageStream::Begin() {
  // Lines are made from this copy, so registers written during a run have no effect on it until
  // the next run.
  setup_ = DescribeProgrammedScan();
  active_ = true;
  lineIndex_ = 0;
  passLinesDelivered_ = 0;
  DropQueued();
  // The sensor starts with the run bit, not when the stream is first looked at.
  if (paceMicros_ > 0) nextLineAt_ = controller_.engine.runStartedAt() + LinePeriodTime();
  uint32_t lineBytes = 0;
  if (!setup_.compressed) {
    const uint32_t planes = setup_.mode == 1 ? 3 : 1;
    if (setup_.mode == 8) {
      // Eight pixels to a byte, rounded up: 2550 pixels take 319 bytes.
      lineBytes = (setup_.pixels + 7) / 8;
    } else if (setup_.twelveBit) {
      // Two 12-bit samples share three bytes, and each plane is rounded up by itself: 5 pixels
      // take 8 bytes per plane, 24 in colour.
      lineBytes = planes * ((setup_.pixels * 3 + 1) / 2);
    } else {
      lineBytes = planes * setup_.pixels;
    }
  }
  // Compressed lines differ in length: register 32 then only tells whether
  // data is there.
  controller_.engine.SetStreamLineBytes(lineBytes);
}

void ImageStream::DropQueued() {
  bytes_.clear();
  head_ = 0;
  lineSizes_.clear();
  frontConsumed_ = 0;
}

double ImageStream::Carriage(const StreamSetup& setup, uint32_t line) const {
  const double bedEnd = controller_.optics.DocumentTop() + kBedTravel;
  // The stop is the nearer of the programmed end and the end of the bed, but never before the
  // start, so an end position below the start holds the carriage at the start.
  const double stop = std::max(setup.startPosition, std::min(setup.endPosition, bedEnd));
  return std::min(setup.startPosition + setup.pitch * line, stop);
}

void ImageStream::Fill(size_t lines) {
  // Ends when enough lines are queued or the next one is not due yet. Without pacing a line is
  // always due, so the queue fills at once.
  while (QueuedLines() < lines && NextLine(/*wait=*/false)) {
  }
}

std::chrono::steady_clock::duration ImageStream::LinePeriodTime() const {
  // paceMicros_ is the real time for one unit of line period: a period of 1000 at 2 microseconds
  // makes a line every 2 ms. A period of 0 counts as 1.
  const double micros = std::max<double>(setup_.linePeriod, 1) * paceMicros_;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::micro>(micros));
}

bool ImageStream::NextLine(bool wait) {
  if (paceMicros_ > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now < nextLineAt_) {
      if (!wait) return false;
      std::this_thread::sleep_until(nextLineAt_);
      // The clock is read again because the credit below is measured from the moment the line is
      // really made.
      now = std::chrono::steady_clock::now();
    }
    // Lines completed while nobody asked are credited up to the buffer's
    // size and no further: the sensor holds while the buffer is full.
    const auto period = LinePeriodTime();
    // With a 2 ms period and 4 buffer lines, a caller who comes back after 100 ms leaves
    // nextLineAt_ at now - 6 ms, so only a few lines are due at once and not fifty.
    const auto earliest = now - period * static_cast<int64_t>(std::max<uint32_t>(setup_.bufferLines, 1));
    nextLineAt_ = std::max(nextLineAt_, earliest) + period;
  }
  ProduceLine();
  return true;
}

uint16_t ImageStream::Correct(int channel, int pixel, uint16_t sample, bool shading, bool gamma,
                              uint32_t address) const {
  int32_t value = sample;
  if (shading) {
    uint8_t word[2];
    // Each pixel has six bytes, one little-endian word per channel: pixel 10, channel 2 lies 64
    // bytes into the shading data.
    controller_.memory.Peek(address + kShadingOffset + 6 * static_cast<uint32_t>(pixel) +
                                2 * static_cast<uint32_t>(channel),
                            word, 2);
    const int32_t packed = word[0] | (word[1] << 8);
    const int32_t offset = packed & 0x3F;
    const int32_t gain = packed >> 6;
    // Has to stay the same arithmetic as Shade, or the reference and row paths drift apart.
    value = (value - 4 * offset) * gain / 256;
    value = std::clamp(value, 0, 4095);
  }
  if (gamma) {
    uint8_t word[2];
    // Each channel's gamma curve is 4096 two-byte entries, hence the 8192. Value 100 on channel 1
    // is read at address + 8392.
    controller_.memory.Peek(address + 8192 * static_cast<uint32_t>(channel) +
                                2 * static_cast<uint32_t>(value),
                            word, 2);
    // The result is the upper 12 bits of the entry: 0xFFF0 gives 4095.
    value = (word[0] | (word[1] << 8)) >> 4;
  }
  return static_cast<uint16_t>(value);
}

std::vector<uint16_t> ImageStream::ReferenceLineSamples(const StreamSetup& setup, int channel,
                                                        double carriage,
                                                        uint64_t lineSerial) const {
  const Optics& optics = controller_.optics;
  const double exposure = setup.linePeriod / static_cast<double>(Optics::kDefaultLinePeriod);
  std::vector<uint16_t> samples(setup.pixels);
  for (uint32_t r = 0; r < setup.pixels; ++r) {
    // At 300 per inch raw pixel 5 covers sensor pixels 10 and 11 of the window. The 64-bit product
    // keeps r * 600 from overflowing.
    uint32_t first = setup.startPixel + static_cast<uint32_t>(uint64_t{r} * 600 / setup.resolution);
    uint32_t last = setup.startPixel + static_cast<uint32_t>(uint64_t{r + 1} * 600 / setup.resolution);
    // Above 600 per inch a raw pixel can span no whole sensor pixel; it then takes one, so
    // neighbours repeat and the division below never sees 0.
    if (last <= first) last = first + 1;
    uint32_t sum = 0;
    for (uint32_t p = first; p < last; ++p) {
      const int pixel = static_cast<int>(std::min<uint32_t>(p, Optics::kSensorPixels - 1));
      const uint16_t raw =
          optics.Sample(setup.frontEnd, channel, pixel, carriage, exposure, lineSerial);
      sum += Correct(channel, pixel, raw, setup.shading, setup.gamma, setup.correctionAddress);
    }
    samples[r] = static_cast<uint16_t>((sum + (last - first) / 2) / (last - first));
  }
  return samples;
}

const ImageStream::CorrectionTables& ImageStream::Tables(uint32_t address) const {
  const Memory& memory = controller_.memory;
  if (!tables_) tables_ = std::make_unique<CorrectionTables>();
  CorrectionTables& t = *tables_;
  // The tables are rebuilt when the address or the memory's generation changes, so correction data
  // loaded during a run is picked up. The returned reference points to this one shared set, which
  // the next rebuild overwrites.
  if (t.valid && t.address == address && t.memoryGeneration == memory.generation()) return t;
  // Read word by word as Correct reads them, wrapping at the end of memory.
  const auto word = [&memory](uint32_t at) {
    uint8_t bytes[2];
    memory.Peek(at, bytes, 2);
    return static_cast<int32_t>(bytes[0] | (bytes[1] << 8));
  };
  for (int c = 0; c < 3; ++c) {
    for (int p = 0; p < Optics::kSensorPixels; ++p) {
      t.shading[c][p] = static_cast<uint16_t>(
          word(address + kShadingOffset + 6 * static_cast<uint32_t>(p) + 2 * static_cast<uint32_t>(c)));
    }
    for (uint32_t v = 0; v < 4096; ++v)
      t.gamma[c][v] = static_cast<uint16_t>(word(address + 8192 * static_cast<uint32_t>(c) + 2 * v) >> 4);
  }
  t.valid = true;
  t.address = address;
  t.memoryGeneration = memory.generation();
  return t;
}

std::vector<uint16_t> ImageStream::LineSamples(const StreamSetup& setup, int channel,
                                               double carriage, uint64_t lineSerial) const {
  std::vector<uint16_t> samples(setup.pixels);
  // A shift of 0 keeps all 12 bits.
  RowSamples(setup, channel, carriage, lineSerial, 0, samples.data());
  return samples;
}

void ImageStream::RowSamples(const StreamSetup& setup, int channel, double carriage,
                             uint64_t lineSerial, int shift, uint16_t* samples) const {
  // With no pixels, lastRaw below would wrap round to a huge number.
  if (setup.pixels == 0) return;
  // The sensor pixels the window's raw pixels cover, clamped to the row as
  // the reference clamps them.
  constexpr uint32_t kLastPixel = Optics::kSensorPixels - 1;
  const auto firstOf = [&setup](uint32_t r) {
    return setup.startPixel + static_cast<uint32_t>(uint64_t{r} * 600 / setup.resolution);
  };
  const uint32_t lastRaw = setup.pixels - 1;
  // One past the last sensor pixel needed, and at least one pixel even above 600 per inch. Start
  // 100 with 200 pixels at 300 per inch gives end 500, low 100, high 499 and a count of 400.
  const uint32_t end = std::max(firstOf(lastRaw + 1), firstOf(lastRaw) + 1);
  const uint32_t low = std::min(setup.startPixel, kLastPixel);
  const uint32_t high = std::min(end - 1, kLastPixel);
  const int count = static_cast<int>(high - low + 1);

  thread_local std::vector<uint16_t> corrected;  // kept between calls, as the optics' rows
  if (corrected.size() < static_cast<size_t>(count)) corrected.resize(static_cast<size_t>(count));
  const double exposure = setup.linePeriod / static_cast<double>(Optics::kDefaultLinePeriod);
  controller_.optics.SampleRow(setup.frontEnd, channel, static_cast<int>(low), count, carriage,
                               exposure, lineSerial, corrected.data());
  [[maybe_unused]] const bool wide = VectorKernels();  // read only where AVX-512 is built
  if (setup.shading || setup.gamma) {
    const CorrectionTables& t = Tables(setup.correctionAddress);
    // corrected[0] is sensor pixel `low`, so the shading table is moved by the same amount. The
    // gamma table is indexed by value and is not moved.
    const uint16_t* shading = setup.shading ? t.shading[channel] + low : nullptr;
    const uint16_t* gamma = setup.gamma ? t.gamma[channel] : nullptr;
    uint16_t* v = corrected.data();
#if defined(ZELTO_ROWS_AVX512)
    if (wide && shading) {
      Shade512(v, count, shading);
      if (gamma)
        for (int i = 0; i < count; ++i) v[i] = gamma[v[i]];
    } else
#endif
    if (shading && gamma) {
      for (int i = 0; i < count; ++i) v[i] = gamma[Shade(v[i], shading[i])];
    } else if (shading) {
      for (int i = 0; i < count; ++i) v[i] = static_cast<uint16_t>(Shade(v[i], shading[i]));
    } else {
      // The curve has 4096 entries, so unshaded samples must already be within 12 bits; in the
      // other branches the shading clip sees to that.
      for (int i = 0; i < count; ++i) v[i] = gamma[v[i]];
    }
  }
  // A resolution that divides 600 with the window on the sensor: every raw
  // pixel averages the same number of neighbours.
  const uint32_t step = 600 / setup.resolution;
  const uint16_t* in = corrected.data();
  // 600 % resolution is not 0 above 600 per inch, so a step of 0 never gets past this test. The
  // end limit matters too: a window running off the sensor has fewer samples in the row than
  // pixels * step.
  if (600 % setup.resolution == 0 && end <= Optics::kSensorPixels) {
#if defined(ZELTO_ROWS_AVX512)
    if (wide && step <= 2) {
      Reduce512(in, step, setup.pixels, shift, samples);
      return;
    }
#endif
    if (step == 1) {
      for (uint32_t r = 0; r < setup.pixels; ++r) samples[r] = static_cast<uint16_t>(in[r] >> shift);
    } else if (step == 2) {
      for (uint32_t r = 0; r < setup.pixels; ++r)
        samples[r] = static_cast<uint16_t>(((in[2 * r] + in[2 * r + 1] + 1u) / 2u) >> shift);
    } else {
      for (uint32_t r = 0; r < setup.pixels; ++r) {
        uint32_t sum = 0;
        for (uint32_t k = 0; k < step; ++k) sum += in[step * r + k];
        // Half the step is added to round to nearest: at 150 per inch, a sum of 10 over 4 pixels
        // gives 12 / 4 = 3.
        samples[r] = static_cast<uint16_t>(((sum + step / 2) / step) >> shift);
      }
    }
    return;
  }
  for (uint32_t r = 0; r < setup.pixels; ++r) {
    // Uneven resolutions mix group sizes: at 400 per inch the first three raw pixels average 1, 2
    // and 1 sensor pixels.
    const uint32_t first = firstOf(r);
    uint32_t last = firstOf(r + 1);
    if (last <= first) last = first + 1;
    uint32_t sum = 0;
    // Positions past the sensor's end repeat its last pixel.
    for (uint32_t p = first; p < last; ++p) sum += in[std::min(p, kLastPixel) - low];
    samples[r] = static_cast<uint16_t>(((sum + (last - first) / 2) / (last - first)) >> shift);
  }
}

void ImageStream::EncodeRawLine(const StreamSetup& setup, double carriage, uint64_t lineSerial,
                                std::vector<uint8_t>& line, bool reference) const {
  const auto samplesOf = [&](int channel) {
    return reference ? ReferenceLineSamples(setup, channel, carriage, lineSerial)
                     : LineSamples(setup, channel, carriage, lineSerial);
  };
  if (setup.mode == 8) {
    const std::vector<uint16_t> samples = samplesOf(setup.channel);
    const size_t start = line.size();
    // The line is appended to what `line` already holds, and the new bytes start as 0 because the
    // loop only sets bits.
    line.resize(start + (setup.pixels + 7) / 8, 0);
    for (uint32_t r = 0; r < setup.pixels; ++r) {
      // Dark pixels become 1, leftmost in the top bit. With threshold 128 a sample of 1600
      // compares as 100 and sets its bit; for pixel 10 that is 0x20 in the second byte.
      if ((samples[r] >> 4) < setup.threshold)
        line[start + r / 8] |= static_cast<uint8_t>(0x80 >> (r % 8));
    }
    return;
  }
  const LineFormat format = setup.compressed
                                ? (setup.twelveBit ? LineFormat::Compressed12 : LineFormat::Compressed8)
                                : (setup.twelveBit ? LineFormat::Plain12 : LineFormat::Plain8);
  const int planes = setup.mode == 1 ? 3 : 1;
  thread_local std::vector<uint16_t> row;  // the row path's plane, kept between calls
  if (!reference && row.size() < setup.pixels) row.resize(setup.pixels);
  for (int plane = 0; plane < planes; ++plane) {
    // Colour sends its three channels one after the other within a line; the other modes send just
    // the selected one.
    const int channel = setup.mode == 1 ? plane : setup.channel;
    if (!reference) {
      // 8-bit formats take the upper eight of the 12 bits. The reference path shifts after
      // averaging as well, so both round alike.
      RowSamples(setup, channel, carriage, lineSerial, setup.twelveBit ? 0 : 4, row.data());
      AppendLine(line, row.data(), static_cast<int>(setup.pixels), format);
      continue;
    }
    std::vector<uint16_t> samples = samplesOf(channel);
    if (!setup.twelveBit) {
      for (uint16_t& s : samples) s = static_cast<uint16_t>(s >> 4);
    }
    AppendLineBitByBit(line, samples.data(), static_cast<int>(samples.size()), format);
  }
}

void ImageStream::ProduceLine() {
  // The bytes read so far go once they are half of what is held.
  if (head_ > 0 && head_ * 2 >= bytes_.size()) {
    // Erasing only at half or more means no erase moves more bytes than have been read since the
    // last, so long runs do not slow down.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  lineBuffer_.clear();
  EncodeRawLine(setup_, Carriage(lineIndex_), lineSerial_, lineBuffer_);
  bytes_.insert(bytes_.end(), lineBuffer_.begin(), lineBuffer_.end());
  // Recorded even for an empty line, so the list still has one entry per line made.
  lineSizes_.push_back(lineBuffer_.size());
  ++lineIndex_;
  // lineIndex_ sets the carriage position and restarts with each run, while the serial given to
  // the optics keeps counting.
  ++lineSerial_;
}

}  // namespace sim
