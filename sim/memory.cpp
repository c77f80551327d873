/*
 * Holds controller memory as one flat array that bulk transfers fill and read back. OnWrite
 * latches the pointer bytes, from which Write and Read derive the start address before Poke and
 * Peek do the copying, so the pointer must be set first.
 */
#include "sim/memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace sim {

// The block comes from calloc, so it must go back through free, not delete.
void Memory::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

Memory::Memory() : bytes_(static_cast<uint8_t*>(std::calloc(kSize, 1))) {
  if (!bytes_) throw std::bad_alloc();
}

bool Memory::OnWrite(uint8_t reg, uint8_t value) {
  if (reg == 2) {
    register2_ = value;  // observed only; the engine owns register 2
    return false;
  }
  if (reg >= 33 && reg <= 35) {
    pointer_[reg - 33] = value;
    return true;
  }
  return false;
}

bool Memory::OnRead(uint8_t reg, uint8_t* value) {
  if (reg >= 33 && reg <= 35) {
    *value = pointer_[reg - 33];
    return true;
  }
  return false;
}

uint32_t Memory::Pointer() const {
  return pointer_[0] | (uint32_t{pointer_[1]} << 8) | (uint32_t{pointer_[2]} << 16);
}

uint32_t Memory::TransferAddress() const { return (Pointer() + 1) % kSize; }

void Memory::Write(const uint8_t* data, size_t length) { Poke(TransferAddress(), data, length); }

void Memory::Read(uint8_t* out, size_t length) const { Peek(TransferAddress(), out, length); }

void Memory::Poke(uint32_t address, const uint8_t* data, size_t length) {
  // Counts even an empty or identical write, since contents are not compared.
  ++generation_;
  address %= kSize;
  while (length > 0) {
    // Stops at the end of memory: 5 bytes at 0xFFFFFE go as 2 there, then 3 at address 0.
    size_t n = std::min<size_t>(length, kSize - address);
    std::memcpy(bytes_.get() + address, data, n);
    data += n;
    length -= n;
    address = 0;
  }
}

void Memory::Peek(uint32_t address, uint8_t* out, size_t length) const {
  address %= kSize;
  while (length > 0) {
    // A length above kSize goes round again and repeats bytes already copied out.
    size_t n = std::min<size_t>(length, kSize - address);
    std::memcpy(out, bytes_.get() + address, n);
    out += n;
    length -= n;
    address = 0;
  }
}

std::vector<uint8_t> Memory::Bytes(uint32_t address, size_t length) const {
  std::vector<uint8_t> out(length);
  Peek(address, out.data(), length);
  return out;
}

}  // namespace sim
