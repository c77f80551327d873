// The result of a calibration step and of scan start, and the last error
// code each result stands for.
#pragma once

#include <cstdint>

#include "zeltold.h"

namespace zelto {

enum class [[nodiscard]] StartResult : uint16_t {
  Done = 0,
  NoMemory = 1,
  NotReady = 2,
  ReadFailed = 5,
  NoWhite = 7,
  NoReferencePixel = 8,
  NoReferenceLine = 9,
};

// The last error code an export sets for a result (ZELTO_OK for Done).
constexpr uint32_t ErrorCodeFor(StartResult result) {
  switch (result) {
    case StartResult::Done: return ZELTO_OK;
    case StartResult::NoMemory: return ZELTO_ERR_NO_MEMORY;
    case StartResult::NotReady: return ZELTO_ERR_NOT_READY;
    case StartResult::ReadFailed: return ZELTO_ERR_READ_FAILED;
    case StartResult::NoWhite: return ZELTO_ERR_NO_WHITE;
    case StartResult::NoReferencePixel: return ZELTO_ERR_NO_REFERENCE_X;
    case StartResult::NoReferenceLine: return ZELTO_ERR_NO_REFERENCE_Y;
  }
  return ZELTO_ERR_READ_FAILED;
}

}  // namespace zelto
