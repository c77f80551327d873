/*
 * Reads and writes single EEPROM words through the address, data and command registers, polling
 * the command register for status between steps. A write takes two commands, prepare and write,
 * each followed by a wait; a read takes one. If a wait fails, the operation ends there with a
 * transport error raised.
 */
#include "chip/eeprom.h"

#include "chip/register_helpers.h"
#include "chip/registers.h"

namespace zelto {

namespace {

constexpr uint8_t kStatusWriteDone = 0x02;
constexpr uint8_t kStatusWriteEnded = 0x08;
constexpr uint16_t kErasedWord = 0xFFFF;

bool CommandAccepted(uint8_t status) { return status != 0; }
bool WriteFinished(uint8_t status) { return (status & (kStatusWriteDone | kStatusWriteEnded)) != 0; }

// Waits on register 59. A controller that stops answering, or a channel that
// fails, ends the wait; both count as a transport failure of the operation.
bool AwaitStatus(Transport& transport, bool (*ready)(uint8_t)) {
  if (PollRegister(transport, reg::kEepromCommand, ready)) return true;
  RaiseTransportError(transport);
  return false;
}

}  // namespace

uint32_t EepromWriteWord(Transport& transport, uint8_t address, uint16_t word) {
  WriteRegister(transport, reg::kEepromCommand, kEepromCommandPrepareWrite);
  if (!AwaitStatus(transport, CommandAccepted)) return 0;
  // Address and data are sent only after the prepare command has been answered; the write command
  // comes last, when all three registers are set.
  WriteRegister(transport, reg::kEepromAddress, address);
  WriteRegister(transport, reg::kEepromDataLow, static_cast<uint8_t>(word & 0xFF));
  WriteRegister(transport, reg::kEepromDataHigh, static_cast<uint8_t>(word >> 8));
  WriteRegister(transport, reg::kEepromCommand, kEepromCommandWrite);
  if (!AwaitStatus(transport, WriteFinished)) return 0;
  return 1;
}

uint32_t EepromReadWord(Transport& transport, uint8_t address, uint16_t* word) {
  WriteRegister(transport, reg::kEepromAddress, address);
  WriteRegister(transport, reg::kEepromCommand, kEepromCommandRead);
  if (!AwaitStatus(transport, CommandAccepted)) {
    *word = kErasedWord;
    return 0;
  }
  // The data registers are read only once the status is non-zero. High 0x12 and low 0x34 combine
  // to 0x1234.
  const uint8_t high = ReadRegister(transport, reg::kEepromDataHigh);
  const uint8_t low = ReadRegister(transport, reg::kEepromDataLow);
  *word = static_cast<uint16_t>(high * 256 + low);
  return 1;
}

}  // namespace zelto
