// The scanner's serial EEPROM: 256 words of 16 bits behind registers 56 to 59.
//
// Register 56 latches the word address, 57 and 58 the data's low and high
// byte. Register 59 takes a command when written and gives the status when
// read:
//   3  prepare a write: after a short busy time the status reads 0x01
//      (accepted); only then does a write command store anything.
//   2  write: stores the data latches at the latched address; after the busy
//      time the status reads 0x03 (bit 0x02, done) once, then 0 again.
//   1  read: after a short busy time the status reads 0x01 and the data
//      latches hold the word at the latched address.
// Busy means the status reads 0. A write command that was not prepared is
// refused: nothing is stored, the status reads 0x08 (bit 0x08, error, which
// also ends a waiting host's loop) and the refusal is counted.
// An erased cell, and so every word of a new scanner, reads 0xFFFF.
//
// With a file (PersistIn) the words persist: they are loaded from it at once
// and the file is rewritten after every stored word (512 bytes, word 0 first,
// each word low byte first). A missing file is a new scanner.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace sim {

class Eeprom {
 public:
  static constexpr size_t kWords = 256;
  static constexpr uint16_t kErased = 0xFFFF;

  static constexpr uint8_t kAddressRegister = 56;
  static constexpr uint8_t kLowRegister = 57;
  static constexpr uint8_t kHighRegister = 58;
  static constexpr uint8_t kCommandRegister = 59;

  Eeprom();

  // Register side, as the controller offers every access: true when the
  // register is one of 56 to 59.
  bool OnWrite(uint8_t reg, uint8_t value);
  bool OnRead(uint8_t reg, uint8_t* value);

  // Keeps the words in `path` from now on, loading what it holds. Returns
  // false when an existing file cannot be read (the words are then erased).
  bool PersistIn(std::string path);

  // Test and tool side.
  uint16_t Word(uint8_t address) const;
  void SetWord(uint8_t address, uint16_t word);  // persisted like a stored word
  // Status reads that stay busy after each command (default 2).
  void SetBusyReads(uint32_t reads);
  // A controller whose EEPROM never answers: the status reads 0 for ever.
  void SetUnresponsive(bool unresponsive);
  // Write commands refused because no prepare came before them.
  uint32_t RefusedWrites() const;
  // Words stored by write commands since the EEPROM was made.
  uint32_t StoredWrites() const;
  const std::string& Path() const { return path_; }

 private:
  enum class Phase : uint8_t { Idle, Preparing, Prepared, Writing, Reading, Refused };

  uint8_t ReadRegister(uint8_t reg);
  void WriteRegister(uint8_t reg, uint8_t value);
  bool Load();
  void Save() const;  // called with mutex_ held
  void Store(uint8_t address, uint16_t word);

  mutable std::mutex mutex_;
  std::string path_;
  std::array<uint16_t, kWords> words_;
  uint8_t address_ = 0;
  uint8_t low_ = 0;
  uint8_t high_ = 0;
  Phase phase_ = Phase::Idle;
  uint32_t busyLeft_ = 0;
  uint32_t busyReads_ = 2;
  bool unresponsive_ = false;
  uint32_t refused_ = 0;
  uint32_t stored_ = 0;
};

}  // namespace sim
