#include "chip/motor_tables.h"

#include "chip/register_helpers.h"
#include "chip/registers.h"
#include "chip/slope_ramps.h"
#include "platform/platform.h"
#include "transport/transport.h"

namespace zelto {

namespace {

// Entries are appended low byte first.
class TableImage {
 public:
  explicit TableImage(uint8_t* bytes) : bytes_(bytes) {}
  void Append(uint32_t entry) {
    bytes_[length_++] = static_cast<uint8_t>(entry & 0xFF);
    bytes_[length_++] = static_cast<uint8_t>((entry >> 8) & 0xFF);
  }
  void MarkLast() { bytes_[length_ - 1] = static_cast<uint8_t>(bytes_[length_ - 1] | 0x80); }
  void PadTo(uint32_t length) {
    while (length_ < length) bytes_[length_++] = 0;
  }
  uint32_t length() const { return length_; }

 private:
  uint8_t* bytes_;
  uint32_t length_ = 0;
};

// Scale factor that makes a ramp ending on `last` end on q instead, in tenths.
uint16_t ScaleFactor(uint16_t q, uint16_t last) {
  return static_cast<uint16_t>((uint32_t{q} * 10) / last);
}

uint16_t Scaled(uint16_t entry, uint16_t m) {
  return static_cast<uint16_t>((uint32_t{entry} * m) / 10);
}

// Short ramp S of length L forwards, its last four steps before the end
// scaled to q, ending on q: the approach to the scan speed.
void AppendShortApproach(TableImage& image, const MotorBand& band, uint16_t q) {
  const uint16_t* s = band.shortRamp;
  const uint32_t length = band.shortLength;
  for (uint32_t i = 0; i + 6 <= length; ++i) image.Append(s[i]);
  const uint16_t m = ScaleFactor(q, s[length - 1]);
  for (uint32_t i = length - 5; i <= length - 2; ++i) image.Append(Scaled(s[i], m));
  image.Append(q);
}

// The transfer's result is not looked at: a failed transfer has raised the
// pending transport error, which the running export reports.
void WriteTable(Chip& chip, const ControllerMemoryAddress& address, uint8_t* image, uint32_t length) {
  WriteRegister(chip.transport, reg::kMemorySelect1, address.reg33);
  WriteRegister(chip.transport, reg::kMemorySelect2, address.reg34);
  WriteRegister(chip.transport, reg::kMemorySelect3, address.reg35);
  TransferBlock(chip, image, length, 0, HostToDevice, MemoryTransfer);
}

}  // namespace

MotorBand MotorBandFor(uint16_t r) {
  if (r > 600) return {1, slopeRampHigh, shortRampHigh, kShortRampLength};
  if (r > 300) return {2, slopeRampMid, shortRampMid, kShortRampLength};
  if (r > 150) return {3, slopeRampLow, shortRampLow, kShortRampLength};
  return {4, nullptr, baseRamp, kBaseRampLength};
}

uint16_t RoundLinePeriod(uint16_t r, uint16_t period) {
  const uint8_t k = MotorBandFor(r).shift;
  return static_cast<uint16_t>((period >> k) << k);
}

uint32_t ComposeBaseSlopeTable(uint8_t* bytes) {
  TableImage image(bytes);
  for (uint32_t i = 0; i < kBaseRampLength; ++i) {
    const bool marked = i == 0 || i == kBaseRampLength - 1;
    image.Append(marked ? (baseRamp[i] | kMotorMarkerBit) : baseRamp[i]);
  }
  return image.length();
}

uint32_t ComposeMotorTable(uint16_t r, uint32_t startLine, uint16_t roundedPeriod, uint8_t* bytes) {
  const MotorBand band = MotorBandFor(r);
  const uint16_t q = static_cast<uint16_t>(roundedPeriod >> band.shift);
  TableImage image(bytes);

  // The move to the scan start, by its length n in half lines. Computed
  // wide so that a huge start line cannot wrap into a short move.
  const uint64_t n = uint64_t{startLine} * 2;
  if (n > 104) {
    // Long move: accelerate to full speed, run a counted distance at full
    // speed, then slow down along the band's long ramp to the scan speed.
    for (uint32_t i = 0; i < kBaseRampLength; ++i) image.Append(baseRamp[i]);
    image.Append(baseRamp[kBaseRampLength - 1] | kMotorMarkerBit);
    if (band.longRamp == nullptr) {
      image.Append(static_cast<uint16_t>(startLine - 24));
    } else {
      const uint16_t* t = band.longRamp;
      image.Append(static_cast<uint16_t>(startLine - 52));
      for (uint32_t i = 0; i <= 50; ++i) image.Append(t[i]);
      const uint16_t m = ScaleFactor(q, t[kLongRampLength - 1]);
      for (uint32_t i = 51; i <= 54; ++i) image.Append(Scaled(t[i], m));
      image.Append(q);
    }
  } else if (n > 10) {
    AppendShortApproach(image, band, q);
  }

  // The closing section: the marked scan-speed entries (q, a bare marker,
  // q), then the ramp down to standstill along the short ramp read
  // backwards, its steps next to the scan speed scaled to q, the final
  // entry marked as the table's end.
  image.Append(q | kMotorMarkerBit);
  image.Append(kMotorMarkerBit);
  image.Append(q | kMotorMarkerBit);
  const uint16_t* s = band.shortRamp;
  const uint32_t length = band.shortLength;
  const uint16_t m = ScaleFactor(q, s[length - 1]);
  for (uint32_t i = length - 2; i >= length - 5; --i) image.Append(Scaled(s[i], m));
  for (uint32_t i = length - 6 + 1; i-- > 0;) image.Append(s[i]);
  image.MarkLast();

  if (image.length() < 32) image.PadTo(36);
  return image.length();
}

uint32_t LoadSlopeTable(Chip& chip) {
  auto* scratch = static_cast<uint8_t*>(platform::AllocatePages(kSlopeScratchBytes));
  if (scratch == nullptr) return 0;
  const uint32_t length = ComposeBaseSlopeTable(scratch);
  WriteTable(chip, kBaseSlopeTableAddress, scratch, length);
  platform::FreePages(scratch);
  return 1;
}

uint32_t BuildMotorTable(Chip& chip, uint16_t r, uint32_t startLine, uint16_t* period) {
  *period = RoundLinePeriod(r, *period);
  auto* scratch = static_cast<uint8_t*>(platform::AllocatePages(kSlopeScratchBytes));
  if (scratch == nullptr) return 0;
  const uint32_t length = ComposeMotorTable(r, startLine, *period, scratch);
  WriteTable(chip, kMotorTableAddress, scratch, length);
  platform::FreePages(scratch);
  return 1;
}

}  // namespace zelto
