// The result of reading image lines (native, resampled or zoomed), and the
// last error code it stands for.
#pragma once

#include <cstdint>

#include "zeltold.h"

namespace zelto {

enum class [[nodiscard]] ReadResult : uint16_t {
  Done = 0,
  ReadFailed = 5,  // a raw line could not be read; lines before it stay delivered
};

// The last error code LD_ReadScan sets for a result (ZELTO_OK for Done).
constexpr uint32_t ErrorCodeFor(ReadResult result) {
  return result == ReadResult::Done ? ZELTO_OK : ZELTO_ERR_READ_FAILED;
}

}  // namespace zelto
