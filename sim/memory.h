// The controller's memory: motor and slope tables, the gamma and shading
// image and whatever else the library writes with a memory transfer.
//
// Addressing rule of this simulator: registers 33, 34 and 35 form a 24-bit
// memory pointer, low byte first, that holds the address of the byte BEFORE
// the first byte of the next transfer; every transfer starts at pointer + 1
// (modulo 2^24) and does not move the pointer, so two transfers without a new
// pointer hit the same bytes (the self-test writes then reads 4096 bytes that
// way). With that rule the library's three tables land apart from each other:
// 255,255,255 (base slope table) starts at 0, 255,3,0 (motor table) at 0x400,
// 255,31,0 (gamma and shading image) at 0x2000. The address space is 16 MiB;
// a transfer that runs past its end wraps to address 0.
//
// A bulk transfer is a memory transfer while register 2 bit 0x04 is set; this
// unit watches register 2 for that bit but leaves the register to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class Memory {
 public:
  static constexpr uint32_t kSize = 1u << 24;
  static constexpr uint8_t kTransferBit = 0x04;  // register 2

  Memory();

  bool OnWrite(uint8_t reg, uint8_t value);
  bool OnRead(uint8_t reg, uint8_t* value);

  bool TransferSelected() const { return (register2_ & kTransferBit) != 0; }
  uint32_t Pointer() const;          // registers 33..35
  uint32_t TransferAddress() const;  // Pointer() + 1, wrapped

  // Transfers at TransferAddress().
  void Write(const uint8_t* data, size_t length);
  void Read(uint8_t* out, size_t length) const;

  // Direct access for tests and for the other units.
  void Poke(uint32_t address, const uint8_t* data, size_t length);
  void Peek(uint32_t address, uint8_t* out, size_t length) const;
  std::vector<uint8_t> Bytes(uint32_t address, size_t length) const;
  // Counts the writes: a unit that keeps tables made from memory remakes
  // them when this moved.
  uint64_t generation() const { return generation_; }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  // calloc'd so that untouched pages cost nothing.
  std::unique_ptr<uint8_t, FreeDeleter> bytes_;
  uint8_t pointer_[3] = {0, 0, 0};
  uint8_t register2_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace sim
