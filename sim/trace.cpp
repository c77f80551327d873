/*
 * Records calls, controller events and violations in three lists, with running totals beside them,
 * all guarded by one mutex. Recording counts first and stores second, so the totals for calls and
 * events stay exact when entries are switched off or a list is full. The queries filter the kept
 * lists and return copies, so they see only what was stored. The mutex is not recursive: a method
 * that holds it must not call another public method of the same trace.
 */
#include "sim/trace.h"

#include <cstdio>

namespace sim {

const char* EndpointName(EndpointKind kind) {
  switch (kind) {
    case EndpointKind::StillImage: return "still-image";
    case EndpointKind::PrivateIoctl: return "private-ioctl";
    case EndpointKind::Vxd: return "vxd";
  }
  return "unknown";
}

void Trace::RecordCall(DriverCall call) {
  std::lock_guard lock(mutex_);
  ++counts_.calls;
  // Each comparison adds 0 or 1, so a call with another op raises only the total.
  counts_.controlCalls += call.op == kOpControl;
  counts_.readCalls += call.op == kOpRead;
  counts_.writeCalls += call.op == kOpWrite;
  if (call.op == kOpRead) counts_.readBytes += call.replyLength;
  if (call.op == kOpWrite) counts_.writeBytes += call.requestLength;
  if (!keepEntries_) return;
  // The limit applies to each list separately, while dropped_ is one tally for all three.
  if (calls_.size() >= limit_) {
    ++dropped_;
    return;
  }
  // A call that would pass the byte budget is still listed, but without its data. With 10 bytes
  // left, a 20-byte call loses its data and a later 10-byte call keeps its own. The flag is raised
  // only if there were bytes to lose.
  if (dataBytes_ + call.data.size() > kMaxTotalTracedBytes) {
    call.dataTruncated = call.dataTruncated || !call.data.empty();
    call.data.clear();
  }
  dataBytes_ += call.data.size();
  calls_.push_back(std::move(call));
}

void Trace::RecordEvent(const ControllerEvent& event) {
  std::lock_guard lock(mutex_);
  switch (event.kind) {
    case ControllerEventKind::RegisterWrite: ++counts_.registerWrites; break;
    case ControllerEventKind::RegisterRead: ++counts_.registerReads; break;
    case ControllerEventKind::MemoryRead:
    // Reads count what was delivered, which can be less than the length asked for.
    case ControllerEventKind::StreamRead: counts_.bulkReadBytes += event.delivered; break;
    case ControllerEventKind::MemoryWrite:
    case ControllerEventKind::SinkWrite: counts_.bulkWriteBytes += event.length; break;
  }
  if (!keepEntries_) return;
  if (events_.size() >= limit_) {
    ++dropped_;
    return;
  }
  events_.push_back(event);
}

// Violations ignore keepEntries_ and have no counter in counts_, so past the limit they show up
// only in dropped_.
void Trace::RecordViolation(Violation violation) {
  std::lock_guard lock(mutex_);
  if (violations_.size() >= limit_) {
    ++dropped_;
    return;
  }
  violations_.push_back(std::move(violation));
}

// Resets what was recorded but leaves the limit and the keep setting as they were.
void Trace::Clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  events_.clear();
  violations_.clear();
  dropped_ = 0;
  // Must go back to 0 together with calls_, or the emptied trace would still be charged for the
  // old data.
  dataBytes_ = 0;
  counts_ = {};
}

void Trace::SetKeepEntries(bool keep) {
  std::lock_guard lock(mutex_);
  keepEntries_ = keep;
}

TraceCounts Trace::Counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// A lower limit does not trim a list that is already longer; it only refuses new entries.
void Trace::SetLimit(size_t entries) {
  std::lock_guard lock(mutex_);
  limit_ = entries;
}

// The copy is made before the lock is released, so the caller can walk it while other threads go
// on recording.
std::vector<DriverCall> Trace::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ControllerEvent> Trace::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Violation> Trace::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

size_t Trace::CallCount() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

size_t Trace::ViolationCount() const {
  std::lock_guard lock(mutex_);
  return violations_.size();
}

size_t Trace::ViolationCount(ViolationKind kind) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& v : violations_) n += v.kind == kind;
  return n;
}

size_t Trace::DroppedEntries() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::vector<std::pair<uint8_t, uint8_t>> Trace::PortWrites() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<uint8_t, uint8_t>> out;
  for (const auto& c : calls_) {
    if (c.endpoint != EndpointKind::StillImage || c.op != kOpControl ||
        c.code != kIoctlWriteRegisters)
      continue;
    // A call whose data was cleared for the byte budget adds no pairs here, though it is still in
    // calls_.
    for (uint8_t b : c.data) out.emplace_back(static_cast<uint8_t>(c.port), b);
  }
  return out;
}

std::vector<uint8_t> Trace::PortReads() const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  for (const auto& c : calls_) {
    if (c.endpoint == EndpointKind::StillImage && c.op == kOpControl &&
        c.code == kIoctlReadRegisters)
      out.push_back(static_cast<uint8_t>(c.port));
  }
  return out;
}

std::vector<std::pair<uint8_t, uint8_t>> Trace::RegisterWrites() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<uint8_t, uint8_t>> out;
  for (const auto& e : events_)
    if (e.kind == ControllerEventKind::RegisterWrite) out.emplace_back(e.reg, e.value);
  return out;
}

std::vector<std::pair<uint8_t, uint8_t>> Trace::RegisterReads() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<uint8_t, uint8_t>> out;
  for (const auto& e : events_)
    if (e.kind == ControllerEventKind::RegisterRead) out.emplace_back(e.reg, e.value);
  return out;
}

std::vector<DriverCall> Trace::CallsOf(uint8_t op, uint32_t code) const {
  std::lock_guard lock(mutex_);
  std::vector<DriverCall> out;
  for (const auto& c : calls_)
    if (c.op == op && (code == 0 || c.code == code)) out.push_back(c);
  return out;
}

std::vector<ControllerEvent> Trace::EventsOf(ControllerEventKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<ControllerEvent> out;
  for (const auto& e : events_)
    if (e.kind == kind) out.push_back(e);
  return out;
}

// Lists calls and violations but not controller events, and shows at most the first 16 data bytes
// of a call.
std::string Trace::Dump() const {
  std::lock_guard lock(mutex_);
  std::string out;
  char line[160];
  for (const auto& c : calls_) {
    std::snprintf(line, sizeof line, "#%llu %s op=%u code=0x%X port=0x%X len=%u cap=%u %s err=%u%s%s [",
                  static_cast<unsigned long long>(c.index), EndpointName(c.endpoint), c.op,
                  c.code, c.port, c.requestLength, c.capacity, c.ok ? "ok" : "FAIL", c.error,
                  c.injected ? " injected" : "", c.dropped ? " dropped" : "");
    out += line;
    for (size_t i = 0; i < c.data.size() && i < 16; ++i) {
      std::snprintf(line, sizeof line, i ? " %02X" : "%02X", c.data[i]);
      out += line;
    }
    out += c.data.size() > 16 ? " ...]\n" : "]\n";
  }
  for (const auto& v : violations_) {
    std::snprintf(line, sizeof line, "violation at #%llu (%s): ",
                  static_cast<unsigned long long>(v.callIndex), EndpointName(v.endpoint));
    out += line;
    // Appended directly, so a long text is not cut to the size of the line buffer.
    out += v.what;
    out += '\n';
  }
  return out;
}

}  // namespace sim
