// A recorded session served as a device: each call of the library becomes
// the transfer it would be on the wire (tools/trace/channel_mapping.h), is
// compared with the recording's next transfer of the scanner, and is
// answered with that transfer's recorded answer. The host lends the library
// Handle() with HandleType() as it would lend a socket.
//
// Strict (the default): the first difference ends the session. That call and
// every later one fail as a disconnected device (ERROR_DEVICE_NOT_CONNECTED),
// and the report names the request's number, the capture's frame, the
// phase, the register and the expected and actual values.
// Lenient: a difference is listed and the session goes on while an answer
// can still be matched: a call of the same kind as the recorded one (a
// different value written, a different length asked) takes the recorded
// answer; a call the recording has further on (within 256 transfers) skips
// there; an OUT call found nowhere is answered as done without using up the
// recording. Only a call that cannot be matched at all ends the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/in_process_device.h"
#include "tools/trace/capture_reader.h"
#include "tools/trace/session_decoder.h"

namespace trace {

struct ReplayOptions {
  bool lenient = false;
  // Receives each difference as it is found (strict: the one that ends the
  // session); null keeps them for Differences() only.
  std::function<void(const std::string&)> report;
};

struct Difference {
  uint64_t request = 0;  // the library's call, 1-based (flushes do not count)
  uint32_t frame = 0;    // the recorded transfer's frame in the capture, 0 if none
  Phase phase = Phase::Open;
  std::string message;   // the whole line
};

class Replay {
 public:
  static std::unique_ptr<Replay> Load(const std::string& path, const ReplayOptions& options, std::string* error);
  static std::unique_ptr<Replay> FromCapture(Capture capture, const std::string& name, const ReplayOptions& options,
                                             std::string* error);
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  std::uintptr_t Handle() const { return handle_; }
  // 2 when the recording speaks the private codes, else 1 (still-image).
  uint16_t HandleType() const { return handleType_; }

  bool Ended() const;  // a difference or the recording's end stopped the session
  std::vector<Difference> Differences() const;
  uint64_t Requests() const;
  // Transfers of the recording the library has not asked for yet.
  size_t Remaining() const;
  // A few lines: how the replay went.
  std::string Summary() const;

 private:
  Replay() = default;
  static bool Serve(void* context, const platform::InProcessRequest& request, platform::InProcessReply& reply);
  bool Answer(const platform::InProcessRequest& request, platform::InProcessReply& reply);
  void Differ(size_t recorded, const std::string& what);
  std::string Explain(const Transfer& asked, size_t recorded) const;
  bool Fail(platform::InProcessReply& reply);

  std::string name_;
  ReplayOptions options_;
  Capture capture_;
  DecodedSession decoded_;
  std::vector<size_t> script_;  // the scanner's transfers, indexes into capture_.transfers
  size_t next_ = 0;             // into script_
  uint64_t requests_ = 0;
  bool ended_ = false;
  std::vector<Difference> differences_;
  uint16_t handleType_ = 1;
  std::uintptr_t handle_ = ~std::uintptr_t{0};
  mutable std::mutex mutex_;
};

}  // namespace trace
