// The three work arrays (red, green, blue samples) of one calibration
// capture: page allocations, freed on every path when the holder goes.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zelto {

struct ChannelArrays {
  int16_t* channel[3] = {nullptr, nullptr, nullptr};

  ChannelArrays() = default;
  ChannelArrays(const ChannelArrays&) = delete;
  ChannelArrays& operator=(const ChannelArrays&) = delete;
  ~ChannelArrays() {
    for (int16_t*& samples : channel) {
      if (samples != nullptr) platform::FreePages(samples);
      samples = nullptr;
    }
  }

  // Allocates `samples` samples a channel, red first; false when one
  // allocation fails (those made are freed with the holder).
  bool Allocate(uint32_t samples) {
    for (int16_t*& array : channel) {
      array = static_cast<int16_t*>(platform::AllocatePages(samples * sizeof(int16_t)));
      if (array == nullptr) return false;
    }
    return true;
  }
};

}  // namespace zelto
