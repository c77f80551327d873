// The front panel wired to the controller: three number buttons, the up/down
// buttons, a two-digit display and two LEDs.
//
// Register 46 (read only): number buttons, button 1 in bit 0x02, button 2 in
//   bit 0x10, button 3 in bit 0x04.
// Register 60: the display latch, two BCD digits (tens in the high nibble).
//   The display decodes each nibble on its own; a nibble above 9 shows as the
//   hexadecimal letter a seven-segment decoder draws for it.
// Register 61: written bits 0x01 (LED 1), 0x02 (LED 2) and 0x04 (up/down
//   switch) are latched and read back. Reading also gives the up/down buttons:
//   up in bit 0x20, down in bit 0x40, both together in bit 0x08 (the two bits
//   0x20 and 0x40 are not given then).
//   The rule this simulator keeps for the switch: with bit 0x04 clear the
//   controller runs the up/down buttons itself, an up press raises the
//   displayed number by one (99 goes to 0) and a down press lowers it (0 goes
//   to 99), in BCD; with bit 0x04 set the presses are only reported. Either
//   way a press shows in register 61.
//
// A press is latched until the host has read the register that reports it, so
// a short press between two polls is not lost; Hold keeps a button down until
// Release.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace sim {

class Panel {
 public:
  enum class UpDown : uint8_t { Up, Down, Both };

  static constexpr uint8_t kNumberButtonsRegister = 46;
  static constexpr uint8_t kDisplayRegister = 60;
  static constexpr uint8_t kUpDownRegister = 61;

  // Register side, as the controller offers every access: true when the
  // register is one of 46, 60 and 61. Register 46 ignores writes.
  bool OnWrite(uint8_t reg, uint8_t value);
  bool OnRead(uint8_t reg, uint8_t* value);

  // Buttons, numbered 1 to 3.
  void PressNumber(int button);
  void HoldNumber(int button);
  void ReleaseNumber(int button);
  void PressUpDown(UpDown button);
  void HoldUpDown(UpDown button);
  void ReleaseUpDown(UpDown button);
  // Raw register-46 bits held down, including bits no button drives (tests).
  void HoldNumberBits(uint8_t bits);
  // Raw register-61 button bits held down (0x08, 0x20, 0x40), tests.
  void HoldUpDownBits(uint8_t bits);

  // What the panel shows.
  uint8_t DisplayLatch() const;
  std::string DisplayText() const;  // two characters, tens first
  bool Led(int led) const;          // 1 or 2
  bool UpDownSwitch() const;        // register 61 bit 0x04
  uint8_t ControlLatch() const;     // the bits last written to register 61

 private:
  static bool Owns(uint8_t reg) {
    return reg == kNumberButtonsRegister || reg == kDisplayRegister || reg == kUpDownRegister;
  }
  uint8_t ReadRegister(uint8_t reg);
  void WriteRegister(uint8_t reg, uint8_t value);
  static uint8_t NumberBit(int button);
  static uint8_t UpDownBit(UpDown button);
  void Step(int direction);  // called with mutex_ held

  mutable std::mutex mutex_;
  uint8_t display_ = 0;
  uint8_t control_ = 0;
  uint8_t numberHeld_ = 0;
  uint8_t numberLatched_ = 0;
  uint8_t upDownHeld_ = 0;
  uint8_t upDownLatched_ = 0;
};

}  // namespace sim
