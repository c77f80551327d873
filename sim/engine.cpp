#include "sim/engine.h"

#include <algorithm>
#include <memory>

namespace sim {

StreamSource StreamFromBytes(std::vector<uint8_t> bytes) {
  struct State {
    std::vector<uint8_t> bytes;
    size_t position = 0;
  };
  auto state = std::make_shared<State>();
  state->bytes = std::move(bytes);
  StreamSource source;
  source.read = [state](uint8_t* out, size_t length) {
    size_t n = std::min(length, state->bytes.size() - state->position);
    std::copy_n(state->bytes.data() + state->position, n, out);
    state->position += n;
    return n;
  };
  source.available = [state] { return state->bytes.size() - state->position; };
  return source;
}

bool Engine::OnWrite(uint8_t reg, uint8_t value) {
  switch (reg) {
    case kControlRegister:
      control_ = value;
      return true;
    case kStatusRegister:
      status_ = value;
      // The start bit starts the engine, the stop bit stops it.
      if (value & kStopBit) started_ = false;
      else if (value & kStartBit) started_ = true;
      return true;
    case kBufferedLinesRegister:
      return true;  // read-only: writes are ignored
    default:
      return false;
  }
}

bool Engine::OnRead(uint8_t reg, uint8_t* value) {
  switch (reg) {
    case kControlRegister:
      *value = control_;
      return true;
    case kStatusRegister:
      *value = static_cast<uint8_t>((status_ & ~kReadyBit) | (ready_ ? kReadyBit : 0));
      return true;
    case kBufferedLinesRegister:
      *value = BufferedLines();
      return true;
    default:
      return false;
  }
}

uint8_t Engine::BufferedLines() const {
  if (!source_.read) return 0;
  if (!source_.available) return 16;
  size_t bytes = source_.available();
  if (lineBytes_ == 0) return bytes > 0 ? 16 : 0;
  return static_cast<uint8_t>(std::min<size_t>(bytes / lineBytes_, 255));
}

size_t Engine::StreamRead(uint8_t* out, size_t length) {
  if (!source_.read) return 0;
  return std::min(source_.read(out, length), length);
}

void Engine::SinkWrite(const uint8_t* data, size_t length) {
  if (sink_) sink_(data, length);
}

}  // namespace sim
