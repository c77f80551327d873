// LD_SetScanParameter with arbitrary ScanParameterBlock bytes, then a few
// LD_ReadScan calls and LD_StopScan, against the simulated scanner. The
// input's first bytes are laid over a valid request (so short inputs vary
// its leading fields and keep its tables); the bytes after the block give
// the line counts of the reads. The caller's buffer is exactly as long as
// the lines asked for hold (lines x BytesPerLine samples), so any write past
// it is caught. A refused request must give one of the request's own codes,
// never a transport failure, and the scanner must have seen nothing it
// would refuse from a real host.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/sim_session.h"
#include "zeltold.h"

namespace {

void Check(bool condition, const char* what, zelto::fuzz::SimSession& session) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s (code %u)\n%s\n", what, zelto::fuzz::SimSession::Status(),
               session.scanner().trace().Dump().c_str());
  std::abort();
}

ScanParameterBlock DefaultRequest() {
  ScanParameterBlock b;
  std::memset(&b, 0, sizeof b);
  b.PixelWidth = 100;
  b.PixelHeight = 100;
  b.BytesPerLine = 300;
  b.ScanMode = 1;
  b.ScanResol = 300;
  for (int i = 0; i < 256; ++i) {
    b.RedTable[i] = b.GreenTable[i] = b.BlueTable[i] = static_cast<uint8_t>(i);
  }
  b.GrayChnel = 1;
  return b;
}

constexpr size_t kMaxBufferBytes = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelto::fuzz::SimSession session;
  session.scanner().trace().Clear();
  ScanParameterBlock block = DefaultRequest();
  std::memcpy(&block, data, size < sizeof block ? size : sizeof block);
  const bool sixteen = (block.ScanFunc & 0x02) != 0;
  const uint32_t bytesPerLine = block.BytesPerLine;

  const int32_t accepted = LD_SetScanParameter(&block);
  if (accepted != 1) {
    const uint32_t code = zelto::fuzz::SimSession::Status();
    Check(code == 2 || code == 3 || code == 4 || code == 5 || code == 8 || code == 9,
          "a refused request reports one of its own codes", session);
  } else {
    const uint64_t lineBytes = static_cast<uint64_t>(bytesPerLine) * (sixteen ? 2 : 1);
    const uint8_t* plan = data + sizeof block;
    size_t reads = size > sizeof block ? size - sizeof block : 1;
    if (reads > 4) reads = 4;
    for (size_t r = 0; r < reads; ++r) {
      const uint32_t lines = 1 + (size > sizeof block ? plan[r] % 8 : 0);
      if (lineBytes * lines > kMaxBufferBytes) break;
      std::vector<uint8_t> buffer(static_cast<size_t>(lineBytes * lines) + (lineBytes == 0 ? 1 : 0));
      const int32_t read = LD_ReadScan(buffer.data(), lines);
      if (read != 1) {
        Check(zelto::fuzz::SimSession::Status() == 5, "a failed read reports code 5", session);
        break;
      }
    }
  }
  Check(LD_StopScan() == 1, "LD_StopScan", session);
  Check(session.scanner().trace().ViolationCount() == 0, "the scanner saw no protocol violation", session);
  return 0;
}
