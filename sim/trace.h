// A record of everything the simulated scanner was asked to do: every driver
// call as it arrived on an endpoint, every register and memory access the
// controller saw, and every protocol rule a client broke. Thread-safe; tests
// read it while serving threads append to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/protocol.h"

namespace sim {

// One driver call as the endpoint received and answered it.
struct DriverCall {
  uint64_t index = 0;  // 1-based, counted over all connections of one scanner
  EndpointKind endpoint = EndpointKind::StillImage;
  uint8_t op = 0;
  uint32_t code = 0;
  uint32_t port = 0;           // IO_BLOCK offset of a still-image register request
  uint32_t requestLength = 0;  // payload bytes of the request
  uint32_t capacity = 0;
  uint32_t replyLength = 0;    // back + output bytes of the reply
  std::vector<uint8_t> data;   // port bytes, ioctl input words, or the bytes moved
  bool dataTruncated = false;  // data holds only the first kMaxTracedBytes
  bool ok = false;
  uint32_t error = 0;
  bool injected = false;  // the outcome came from the fault plan
  bool dropped = false;   // the connection was dropped instead of answered
};

enum class ControllerEventKind : uint8_t {
  RegisterWrite,
  RegisterRead,
  MemoryWrite,  // address, length
  MemoryRead,   // address, length
  StreamRead,   // length asked, delivered
  SinkWrite,    // length
};

struct ControllerEvent {
  ControllerEventKind kind = ControllerEventKind::RegisterWrite;
  uint8_t reg = 0;
  uint8_t value = 0;
  uint32_t address = 0;
  uint32_t length = 0;
  uint32_t delivered = 0;
};

enum class ViolationKind : uint8_t {
  NotAwake,        // a port other than the wake port before the wake-up sequence
  PortSequence,    // port writes or reads out of the register access order
  SetupBlock,      // a malformed bulk set-up block
  BulkMismatch,    // a bulk transfer without, or disagreeing with, its set-up block
  BadRequest,      // a request whose buffers do not fit its code
  SkippedOperation,  // a VxD operation sent although the status query said skip
  NoStatusQuery,     // a VxD operation without a status query before it (served)
  Interleaved,       // another VxD connection came between a status query and its operation
};

struct Violation {
  ViolationKind kind = ViolationKind::BadRequest;
  EndpointKind endpoint = EndpointKind::StillImage;
  uint64_t callIndex = 0;
  std::string what;
};

// What a trace has counted, also when it keeps no entries.
struct TraceCounts {
  uint64_t calls = 0;            // every driver call
  uint64_t controlCalls = 0;     // DeviceIoControl
  uint64_t readCalls = 0;        // ReadFile
  uint64_t writeCalls = 0;       // WriteFile
  uint64_t readBytes = 0;        // bytes ReadFile returned
  uint64_t writeBytes = 0;       // bytes WriteFile sent
  uint64_t bulkReadBytes = 0;    // bytes the controller delivered on bulk reads
  uint64_t bulkWriteBytes = 0;   // bytes the controller took on bulk writes
  uint64_t registerWrites = 0;
  uint64_t registerReads = 0;
};

class Trace {
 public:
  static constexpr size_t kMaxTracedBytes = 65536;
  // Once the kept data bytes of all calls reach this, calls keep no data.
  static constexpr size_t kMaxTotalTracedBytes = 64u << 20;
  // Beyond this many entries of a kind, new ones are counted but not kept.
  static constexpr size_t kDefaultLimit = 1u << 20;

  void RecordCall(DriverCall call);
  void RecordEvent(const ControllerEvent& event);
  void RecordViolation(Violation violation);
  void Clear();
  void SetLimit(size_t entries);
  // Off: calls and controller events are only counted, none is kept (a host
  // that scans page after page holds no record of them); violations are
  // still kept, up to the limit. On by default.
  void SetKeepEntries(bool keep);
  TraceCounts Counts() const;

  std::vector<DriverCall> Calls() const;
  std::vector<ControllerEvent> Events() const;
  std::vector<Violation> Violations() const;
  size_t CallCount() const;
  size_t ViolationCount() const;
  size_t ViolationCount(ViolationKind kind) const;
  size_t DroppedEntries() const;

  // (port, byte) of every still-image port write request, in order, one pair
  // per data byte (the set-up block gives eight pairs on port 0x82).
  std::vector<std::pair<uint8_t, uint8_t>> PortWrites() const;
  // Ports read through the still-image read request, in order.
  std::vector<uint8_t> PortReads() const;
  // (register, value) of every register write or read the controller served.
  std::vector<std::pair<uint8_t, uint8_t>> RegisterWrites() const;
  std::vector<std::pair<uint8_t, uint8_t>> RegisterReads() const;
  // Calls of one op (and, for control calls, one code when code is nonzero).
  std::vector<DriverCall> CallsOf(uint8_t op, uint32_t code = 0) const;
  // Controller events of one kind, e.g. every memory transfer.
  std::vector<ControllerEvent> EventsOf(ControllerEventKind kind) const;

  // A readable listing of the driver calls, for test failure messages.
  std::string Dump() const;

 private:
  mutable std::mutex mutex_;
  size_t limit_ = kDefaultLimit;
  bool keepEntries_ = true;
  TraceCounts counts_;
  size_t dropped_ = 0;
  size_t dataBytes_ = 0;
  std::vector<DriverCall> calls_;
  std::vector<ControllerEvent> events_;
  std::vector<Violation> violations_;
};

}  // namespace sim
