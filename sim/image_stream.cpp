#include "sim/image_stream.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "sim/controller.h"
#include "sim/stream_encoder.h"

namespace sim {

namespace {

constexpr uint32_t kVariantOneCorrectionAddress = 0x2000;
constexpr uint8_t kLineArtThresholdRegister = 21;

}  // namespace

StreamSource ImageStream::Source() {
  StreamSource source;
  source.read = [this](uint8_t* out, size_t length) -> size_t {
    Follow();
    if (!active_ || !setup_.scannable) return 0;
    size_t delivered = 0;
    while (delivered < length) {
      if (bytes_.empty() && !NextLine(/*wait=*/true)) break;
      if (bytes_.empty()) break;  // an empty window gives empty lines
      const size_t n = std::min(length - delivered, bytes_.size());
      std::copy_n(bytes_.begin(), n, out + delivered);
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
      delivered += n;
      Consume(n);
    }
    Fill(setup_.bufferLines);
    return delivered;
  };
  source.available = [this]() -> size_t {
    Follow();
    if (!active_ || !setup_.scannable) return 0;
    Fill(setup_.bufferLines);
    return bytes_.size();
  };
  return source;
}

StreamSetup ImageStream::DescribeProgrammedScan() const {
  const Controller& c = controller_;
  const EngineDescription d = c.engine.Describe();
  StreamSetup s;
  s.variant = d.variant;
  s.mode = d.colourMode;
  s.channel = d.sensorChannel == 0x20 ? 0 : (d.sensorChannel == 0x80 ? 2 : 1);
  const bool lineArt = s.mode == 8;
  s.twelveBit = !lineArt && d.twelveBit;
  s.compressed = !lineArt && d.compressed;
  s.shading = d.correctionA;
  s.gamma = d.correctionB;
  s.startPixel = d.startPixel;
  s.endPixel = d.endPixel;
  s.pixels = d.enginePixels;
  s.resolution = d.resolution != 0 ? d.resolution : 600;
  s.linePeriod = static_cast<uint16_t>(d.linePeriod);
  s.threshold = c.Stored(kLineArtThresholdRegister);
  s.bufferLines = std::min<uint32_t>(d.bufferLines, 255);
  s.scannable = d.verticalResolution != 0;
  s.startPosition = d.startLine;
  s.endPosition = d.endLine;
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
  if (running && (!active_ || engine.Describe().runs != setup_.runs)) {
    Begin();
  } else if (!running && active_) {
    active_ = false;
    bytes_.clear();
    lineSizes_.clear();
    frontConsumed_ = 0;
  }
}

void ImageStream::Consume(size_t bytes) {
  while (bytes > 0 && !lineSizes_.empty()) {
    const size_t take = std::min(bytes, lineSizes_.front() - frontConsumed_);
    frontConsumed_ += take;
    bytes -= take;
    if (frontConsumed_ == lineSizes_.front()) {
      lineSizes_.pop_front();
      frontConsumed_ = 0;
      ++passLinesDelivered_;
      ++linesDelivered_;
    }
  }
}

void ImageStream::Begin() {
  setup_ = DescribeProgrammedScan();
  active_ = true;
  lineIndex_ = 0;
  passLinesDelivered_ = 0;
  bytes_.clear();
  lineSizes_.clear();
  frontConsumed_ = 0;
  // The sensor starts with the run bit, not when the stream is first looked at.
  if (paceMicros_ > 0) nextLineAt_ = controller_.engine.runStartedAt() + LinePeriodTime();
  uint32_t lineBytes = 0;
  if (!setup_.compressed) {
    const uint32_t planes = setup_.mode == 1 ? 3 : 1;
    if (setup_.mode == 8) {
      lineBytes = (setup_.pixels + 7) / 8;
    } else if (setup_.twelveBit) {
      lineBytes = planes * ((setup_.pixels * 3 + 1) / 2);
    } else {
      lineBytes = planes * setup_.pixels;
    }
  }
  // Compressed lines differ in length: register 32 then only tells whether
  // data is there.
  controller_.engine.SetStreamLineBytes(lineBytes);
}

double ImageStream::Carriage(uint32_t line) const {
  const double bedEnd = controller_.optics.DocumentTop() + kBedTravel;
  const double stop = std::max(setup_.startPosition, std::min(setup_.endPosition, bedEnd));
  return std::min(setup_.startPosition + setup_.pitch * line, stop);
}

void ImageStream::Fill(size_t lines) {
  while (QueuedLines() < lines && NextLine(/*wait=*/false)) {
  }
}

std::chrono::steady_clock::duration ImageStream::LinePeriodTime() const {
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
      now = std::chrono::steady_clock::now();
    }
    // Lines completed while nobody asked are credited up to the buffer's
    // size and no further: the sensor holds while the buffer is full.
    const auto period = LinePeriodTime();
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
    controller_.memory.Peek(address + kShadingOffset + 6 * static_cast<uint32_t>(pixel) +
                                2 * static_cast<uint32_t>(channel),
                            word, 2);
    const int32_t packed = word[0] | (word[1] << 8);
    const int32_t offset = packed & 0x3F;
    const int32_t gain = packed >> 6;
    value = (value - 4 * offset) * gain / 256;
    value = std::clamp(value, 0, 4095);
  }
  if (gamma) {
    uint8_t word[2];
    controller_.memory.Peek(address + 8192 * static_cast<uint32_t>(channel) +
                                2 * static_cast<uint32_t>(value),
                            word, 2);
    value = (word[0] | (word[1] << 8)) >> 4;
  }
  return static_cast<uint16_t>(value);
}

std::vector<uint16_t> ImageStream::LineSamples(const StreamSetup& setup, int channel,
                                               double carriage, uint64_t lineSerial) const {
  const Optics& optics = controller_.optics;
  const double exposure = setup.linePeriod / static_cast<double>(Optics::kDefaultLinePeriod);
  std::vector<uint16_t> samples(setup.pixels);
  for (uint32_t r = 0; r < setup.pixels; ++r) {
    uint32_t first = setup.startPixel + static_cast<uint32_t>(uint64_t{r} * 600 / setup.resolution);
    uint32_t last = setup.startPixel + static_cast<uint32_t>(uint64_t{r + 1} * 600 / setup.resolution);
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

void ImageStream::ProduceLine() {
  const double carriage = Carriage(lineIndex_);
  std::vector<uint8_t> line;
  if (setup_.mode == 8) {
    const std::vector<uint16_t> samples = LineSamples(setup_, setup_.channel, carriage, lineSerial_);
    line.assign((setup_.pixels + 7) / 8, 0);
    for (uint32_t r = 0; r < setup_.pixels; ++r) {
      if ((samples[r] >> 4) < setup_.threshold) line[r / 8] |= static_cast<uint8_t>(0x80 >> (r % 8));
    }
  } else {
    const LineFormat format = setup_.compressed
                                  ? (setup_.twelveBit ? LineFormat::Compressed12 : LineFormat::Compressed8)
                                  : (setup_.twelveBit ? LineFormat::Plain12 : LineFormat::Plain8);
    const int planes = setup_.mode == 1 ? 3 : 1;
    for (int plane = 0; plane < planes; ++plane) {
      const int channel = setup_.mode == 1 ? plane : setup_.channel;
      std::vector<uint16_t> samples = LineSamples(setup_, channel, carriage, lineSerial_);
      if (!setup_.twelveBit) {
        for (uint16_t& s : samples) s = static_cast<uint16_t>(s >> 4);
      }
      AppendLine(line, samples.data(), static_cast<int>(samples.size()), format);
    }
  }
  bytes_.insert(bytes_.end(), line.begin(), line.end());
  lineSizes_.push_back(line.size());
  ++lineIndex_;
  ++lineSerial_;
}

}  // namespace sim
