/*
 * Turns register accesses and button calls into one shared panel state, guarded by a single mutex.
 * Button calls set held or latched bits and, for up and down, may also change the display number;
 * register reads merge those bits and clear the latches. The display and LED getters only look, so
 * they never use up a pending press.
 */
#include "sim/panel.h"

namespace sim {

namespace {
constexpr uint8_t kLedOne = 0x01;
constexpr uint8_t kLedTwo = 0x02;
constexpr uint8_t kSwitch = 0x04;
constexpr uint8_t kControlBits = kLedOne | kLedTwo | kSwitch;
constexpr uint8_t kUp = 0x20;
constexpr uint8_t kDown = 0x40;
constexpr uint8_t kBoth = 0x08;
constexpr uint8_t kUpDownBits = kUp | kDown | kBoth;

char Digit(uint8_t nibble) { return "0123456789AbCdEF"[nibble & 0x0F]; }
}  // namespace

uint8_t Panel::NumberBit(int button) {
  switch (button) {
    case 1: return 0x02;
    case 2: return 0x10;
    case 3: return 0x04;
    // An unknown number gives an empty mask, so pressing, holding or releasing it changes nothing.
    default: return 0;
  }
}

uint8_t Panel::UpDownBit(UpDown button) {
  switch (button) {
    case UpDown::Up: return kUp;
    case UpDown::Down: return kDown;
    case UpDown::Both: return kBoth;
  }
  return 0;
}

bool Panel::OnWrite(uint8_t reg, uint8_t value) {
  if (!Owns(reg)) return false;
  WriteRegister(reg, value);
  return true;
}

bool Panel::OnRead(uint8_t reg, uint8_t* value) {
  if (!Owns(reg)) return false;
  *value = ReadRegister(reg);
  return true;
}

uint8_t Panel::ReadRegister(uint8_t reg) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (reg) {
    case 46: {
      // A held bit survives this read, while a latched one is reported once and then cleared under
      // the same lock.
      const uint8_t value = static_cast<uint8_t>(numberHeld_ | numberLatched_);
      numberLatched_ = 0;
      return value;
    }
    case 60:
      return display_;
    case 61: {
      const uint8_t value = static_cast<uint8_t>(control_ | upDownHeld_ | upDownLatched_);
      upDownLatched_ = 0;
      return value;
    }
    default:
      return 0;
  }
}

void Panel::WriteRegister(uint8_t reg, uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reg == 60) display_ = value;
  // Masking keeps button bits out of the latch, so a host that writes back 0x21 stores 0x01 and no
  // button sticks.
  if (reg == 61) control_ = value & kControlBits;
}

// Takes no lock itself: std::mutex is not recursive, so locking here would deadlock the callers.
void Panel::Step(int direction) {
  if ((control_ & kSwitch) != 0) return;
  uint32_t tens = display_ >> 4;
  uint32_t units = display_ & 0x0F;
  // A latch that is not valid BCD counts as 0: 0x1A steps up to 0x01 or down to 0x99.
  uint32_t number = (tens > 9 || units > 9) ? 0 : tens * 10 + units;
  // Adding 100 first keeps a down step from 0 in range: 0 + 100 - 1 is 99, even though -1 wraps as
  // unsigned.
  number = (number + 100 + static_cast<uint32_t>(direction)) % 100;
  display_ = static_cast<uint8_t>(((number / 10) << 4) | (number % 10));
}

void Panel::PressNumber(int button) {
  std::lock_guard<std::mutex> lock(mutex_);
  numberLatched_ |= NumberBit(button);
}

void Panel::HoldNumber(int button) {
  std::lock_guard<std::mutex> lock(mutex_);
  numberHeld_ |= NumberBit(button);
}

void Panel::ReleaseNumber(int button) {
  std::lock_guard<std::mutex> lock(mutex_);
  numberHeld_ = static_cast<uint8_t>(numberHeld_ & ~NumberBit(button));
}

void Panel::PressUpDown(UpDown button) {
  std::lock_guard<std::mutex> lock(mutex_);
  upDownLatched_ |= UpDownBit(button);
  if (button == UpDown::Up) Step(1);
  if (button == UpDown::Down) Step(-1);
}

void Panel::HoldUpDown(UpDown button) {
  std::lock_guard<std::mutex> lock(mutex_);
  upDownHeld_ |= UpDownBit(button);
  // Steps once per call; holding does not repeat the count.
  if (button == UpDown::Up) Step(1);
  if (button == UpDown::Down) Step(-1);
}

void Panel::ReleaseUpDown(UpDown button) {
  std::lock_guard<std::mutex> lock(mutex_);
  upDownHeld_ = static_cast<uint8_t>(upDownHeld_ & ~UpDownBit(button));
}

void Panel::HoldNumberBits(uint8_t bits) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole held set, including bits from HoldNumber; latched presses stay.
  numberHeld_ = bits;
}

void Panel::HoldUpDownBits(uint8_t bits) {
  std::lock_guard<std::mutex> lock(mutex_);
  upDownHeld_ = bits & kUpDownBits;
}

uint8_t Panel::DisplayLatch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return display_;
}

std::string Panel::DisplayText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string{Digit(display_ >> 4), Digit(display_)};
}

bool Panel::Led(int led) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Any number other than 1 selects LED 2.
  return (control_ & (led == 1 ? kLedOne : kLedTwo)) != 0;
}

bool Panel::UpDownSwitch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (control_ & kSwitch) != 0;
}

uint8_t Panel::ControlLatch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return control_;
}

}  // namespace sim
