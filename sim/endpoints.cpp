/*
 * Answers driver request frames as a simulated scanner would, turning them into register and bulk
 * accesses on one shared controller. Each request enters through Handle, which takes the device
 * lock, settles who owns the session, asks the fault plan for a verdict, and lets the endpoint's
 * own Serve run if the call is let through. Serve either reaches the controller or refuses with an
 * error and a violation in the trace; Handle then trims the output and records the call. Bridge
 * state, session owner and the open VxD pair live in Device, so they outlast a single connection.
 * The helpers touch that state without locking and rely on Handle or Disconnected holding the
 * mutex.
 */
#include "sim/endpoints.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "sim/controller.h"
#include "sim/fault_plan.h"

namespace sim {
namespace {

// Reads four bytes, lowest first: 00 02 00 00 gives 0x200, or 512. Nothing here checks the range,
// so the caller must know that at + 3 lies inside the buffer.
uint32_t GetU32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}

// The inverse of GetU32, cut to the caller's buffer: a capacity of 2 keeps the two low bytes, and
// 0 gives an empty answer. Taking the minimum keeps a large capacity from padding the result
// beyond four bytes.
std::vector<uint8_t> U32Bytes(uint32_t v, uint32_t capacity) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  out.resize(std::min<size_t>(out.size(), capacity));
  return out;
}

// Copies at most kMaxTracedBytes into the call record. Data of exactly that length counts as
// complete; one byte more sets dataTruncated.
void TraceData(DriverCall& call, const uint8_t* data, size_t length) {
  size_t n = std::min(length, Trace::kMaxTracedBytes);
  call.data.assign(data, data + n);
  call.dataTruncated = n < length;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

}  // namespace

// The counter is incremented before use, so connection numbers start at 1 and 0 stays free to mean
// "none" in sessionOwner and vxdPendingConnection.
Endpoint::Endpoint(Device& device, EndpointKind kind)
    : device_(device), kind_(kind), connection_(++device.connections) {}

// Gives up the session if this connection holds it, so that the next request from another one can
// take it. The hook runs with the device mutex held and must not lock it again.
void Endpoint::Disconnected() {
  std::lock_guard lock(device_.mutex);
  if (device_.sessionOwner == connection_) {
    device_.sessionOwner = 0;
    device_.sessionOwnerPid = 0;
    device_.sessionOwnerFd = -1;
  }
  OnDisconnected();
}

// Both a test and a claim: when the scanner is free, a connection other than a VxD one becomes its
// owner here. The caller must hold the device mutex, or two connections could claim it at once.
std::optional<Reply> Endpoint::CheckSession() {
  if (!device_.exclusive) return std::nullopt;
  Device& d = device_;
  // Without a socket (-1) the owner cannot be probed and keeps the session until its Disconnected
  // runs.
  if (d.sessionOwner != 0 && d.sessionOwner != connection_ && d.sessionOwnerFd >= 0) {
    // An owner whose process is gone (killed) releases the scanner now,
    // even before its serving thread has seen the end of its stream.
    pollfd owner{d.sessionOwnerFd, POLLRDHUP, 0};
    // A timeout of 0 keeps the poll from blocking while the device lock is held. A poll that fails
    // or reports nothing leaves the owner in place.
    if (::poll(&owner, 1, 0) > 0 && (owner.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      d.sessionOwner = 0;
      d.sessionOwnerPid = 0;
      d.sessionOwnerFd = -1;
    }
  }
  // Runs after the probe, so the request that finds a dead owner takes over the session itself
  // instead of being told to retry.
  if (kind_ != EndpointKind::Vxd && d.sessionOwner == 0) {
    d.sessionOwner = connection_;
    d.sessionOwnerPid = peerPid_;
    d.sessionOwnerFd = peerFd_;
  }
  if (d.sessionOwner == 0 || d.sessionOwner == connection_) return std::nullopt;
  Reply busy = Fail(kErrorBusy);
  busy.output = U32Bytes(d.sessionOwnerPid, 4);
  // A refused lent handle is done, as a failed exclusive open; the VxD
  // handle lives on and is served once the session ends.
  busy.close = kind_ != EndpointKind::Vxd;
  return busy;
}

Reply Endpoint::Handle(const Request& request) {
  std::lock_guard lock(device_.mutex);
  // A session query claims the scanner just as a real call would, but returns before a call number
  // is taken, so it does not shift the numbers the fault plan sees.
  if (request.op == kOpSession) {
    Reply answer;
    if (auto refusal = CheckSession()) answer = std::move(*refusal);
    else answer.output = U32Bytes(0, 4);
    if (answer.output.size() > request.capacity) answer.output.resize(request.capacity);
    return answer;
  }
  // A busy refusal also takes no call number and leaves no trace entry.
  if (auto refusal = CheckSession()) {
    if (refusal->output.size() > request.capacity) refusal->output.resize(request.capacity);
    return *refusal;
  }
  // Set before OnCall, because Note stamps this index on the violations it records.
  callIndex_ = ++device_.calls;
  // Comes before the fault plan so that a call about to be dropped or failed still counts as
  // breaking or ending a VxD pair.
  OnCall(request);
  DriverCall call;
  call.index = callIndex_;
  call.endpoint = kind_;
  call.op = request.op;
  call.code = request.code;
  call.requestLength = static_cast<uint32_t>(request.payload.size());
  call.capacity = request.capacity;

  Reply reply;
  auto decision = device_.faults.OnCall(callIndex_, request.op, request.code);
  // A dropped or failed call skips Serve, so the controller and the bridge state stay as they
  // were; a pending set-up block, for instance, is not consumed.
  if (decision.action == FaultPlan::Action::Drop) {
    reply.drop = true;
    reply.ok = false;
    call.injected = call.dropped = true;
  } else if (decision.action == FaultPlan::Action::Fail) {
    reply = Fail(decision.error);
    call.injected = true;
  } else {
    reply = Serve(request, call);
  }
  // No driver returns more than the caller's output buffer holds.
  if (reply.output.size() > request.capacity) reply.output.resize(request.capacity);
  call.ok = reply.ok;
  call.error = reply.error;
  call.replyLength = static_cast<uint32_t>(reply.back.size() + reply.output.size());
  device_.trace.RecordCall(std::move(call));
  return reply;
}

// Unlike a bare Fail, this also leaves a violation. Busy answers and injected faults use Fail
// directly, since they are no protocol mistake by the host.
Reply Endpoint::Refuse(ViolationKind kind, uint32_t error, std::string what) {
  Note(kind, std::move(what));
  return Fail(error);
}

// Records a violation without deciding the answer, which lets the VxD endpoint note a breach and
// still serve the call.
void Endpoint::Note(ViolationKind kind, std::string what) {
  Violation v;
  v.kind = kind;
  v.endpoint = kind_;
  v.callIndex = callIndex_;
  v.what = std::move(what);
  device_.trace.RecordViolation(std::move(v));
}

Reply Endpoint::Fail(uint32_t error) {
  Reply reply;
  reply.ok = false;
  reply.error = error;
  return reply;
}

// --- still-image port protocol ---------------------------------------------

Reply StillImageEndpoint::Serve(const Request& request, DriverCall& call) {
  switch (request.op) {
    case kOpControl: {
      const auto& p = request.payload;
      if (request.code != kIoctlWriteRegisters && request.code != kIoctlReadRegisters)
        return Refuse(ViolationKind::BadRequest, kErrorInvalidFunction,
                      "unknown control code " + Hex(request.code));
      // Must precede the three reads below, which need 12 bytes, and it also keeps p.size() - 12
      // from wrapping around. One byte 05 for port 0x83 arrives as 83 00 00 00, 01 00 00 00, 00 00
      // 00 00, 05: 13 bytes with length 1.
      if (p.size() < 12)
        return Refuse(ViolationKind::BadRequest, kErrorInvalidParameter, "short IO_BLOCK");
      uint32_t port = GetU32(p, 0), length = GetU32(p, 4), index = GetU32(p, 8);
      call.port = port;
      if (index != 0)
        return Refuse(ViolationKind::BadRequest, kErrorInvalidParameter, "IO_BLOCK index not 0");
      if (request.code == kIoctlWriteRegisters) {
        if (p.size() - 12 != length)
          return Refuse(ViolationKind::BadRequest, kErrorInvalidParameter,
                        "IO_BLOCK length disagrees with its data");
        std::vector<uint8_t> bytes(p.begin() + 12, p.end());
        TraceData(call, bytes.data(), bytes.size());
        return PortWrite(port, bytes);
      }
      if (p.size() != 12 || request.capacity < length)
        return Refuse(ViolationKind::BadRequest, kErrorInvalidParameter,
                      "read request with data or a short output buffer");
      Reply reply = PortRead(port, length);
      if (reply.ok) TraceData(call, reply.output.data(), reply.output.size());
      return reply;
    }
    case kOpRead:
    case kOpWrite:
      return Transfer(request, call);
    // Succeeds whatever state the bridge is in, even before the wake-up.
    case kOpFlush:
      return {};
    default:
      return Refuse(ViolationKind::BadRequest, kErrorInvalidFunction,
                    "unknown op " + std::to_string(request.op));
  }
}

Reply StillImageEndpoint::PortWrite(uint32_t port, const std::vector<uint8_t>& bytes) {
  PortInterface& s = device_.port;
  // Handled before the awake check, since this port is how the bridge wakes. Progress is kept in
  // the shared state, so the sequence may be split over several writes.
  if (port == kWakePort) {
    for (uint8_t b : bytes) {
      if (b == kWakeSequence[s.wakeProgress]) {
        ++s.wakeProgress;
      } else {
        // The wrong byte may itself begin a new sequence, so it counts as the first match when it
        // equals the first wake-up byte.
        s.wakeProgress = b == kWakeSequence[0] ? 1 : 0;
      }
      if (s.wakeProgress == sizeof kWakeSequence) {
        s.awake = true;
        s.wakeProgress = 0;
      }
    }
    return {};
  }
  if (!s.awake)
    return Refuse(ViolationKind::NotAwake, kErrorNotReady,
                  "port " + Hex(port) + " written before the wake-up sequence");
  // Must come before the one-byte check below, because a set-up block has eight bytes.
  if (port == kSetupPort) return Setup(bytes);
  if (port != kAddressPort && port != kDataOutPort && port != kControlPort)
    return Refuse(ViolationKind::PortSequence, kErrorInvalidParameter,
                  "write to port " + Hex(port));
  if (bytes.size() != 1)
    return Refuse(ViolationKind::PortSequence, kErrorInvalidParameter,
                  "port " + Hex(port) + " takes one byte, got " + std::to_string(bytes.size()));
  uint8_t b = bytes[0];
  switch (port) {
    case kControlPort:
      if (b == kControlAddressPhase) {
        // The same control byte serves twice. The first opens the address phase, the address is
        // then latched unconfirmed, and the second one confirms it. Sent before any address is
        // latched, it merely sets the phase.
        if (s.address && !s.addressConfirmed) s.addressConfirmed = true;
        s.phase = b;
        return {};
      }
      if (b == kControlReadPhase) {
        if (!s.address || !s.addressConfirmed)
          return Refuse(ViolationKind::PortSequence, kErrorGenFailure,
                        "read phase without a confirmed address");
        s.phase = b;
        return {};
      }
      return Refuse(ViolationKind::PortSequence, kErrorGenFailure, "control byte " + Hex(b));
    case kAddressPort:
      if (s.phase != kControlAddressPhase)
        return Refuse(ViolationKind::PortSequence, kErrorGenFailure,
                      "address outside the address phase");
      s.address = b;
      // A new address cancels the earlier confirmation, so a data byte cannot reach the new
      // register until the control byte is repeated.
      s.addressConfirmed = false;
      return {};
    default:  // kDataOutPort
      if (s.phase != kControlAddressPhase || !s.address || !s.addressConfirmed)
        return Refuse(ViolationKind::PortSequence, kErrorGenFailure,
                      "data byte without a confirmed address");
      // The address stays confirmed afterwards, so further data bytes go to the same register
      // without addressing it again.
      device_.controller.WriteRegister(*s.address, b);
      return {};
  }
}

Reply StillImageEndpoint::PortRead(uint32_t port, uint32_t length) {
  PortInterface& s = device_.port;
  if (!s.awake)
    return Refuse(ViolationKind::NotAwake, kErrorNotReady,
                  "port " + Hex(port) + " read before the wake-up sequence");
  if (port != kDataInPort || length != 1)
    return Refuse(ViolationKind::PortSequence, kErrorInvalidParameter,
                  "read of " + std::to_string(length) + " bytes from port " + Hex(port));
  if (s.phase != kControlReadPhase || !s.address || !s.addressConfirmed)
    return Refuse(ViolationKind::PortSequence, kErrorGenFailure,
                  "data-in read outside the read phase");
  Reply reply;
  // Leaves the phase and address alone, so each further read asks the controller for the same
  // register again.
  reply.output.push_back(device_.controller.ReadRegister(*s.address));
  return reply;
}

Reply StillImageEndpoint::Setup(const std::vector<uint8_t>& block) {
  PortInterface& s = device_.port;
  // Cleared before any check, so a malformed block also cancels the one announced earlier.
  s.pendingSetup.reset();
  if (block.size() != 8)
    return Refuse(ViolationKind::SetupBlock, kErrorInvalidParameter,
                  "set-up block of " + std::to_string(block.size()) + " bytes");
  PortInterface::Setup setup;
  if (block[0] == 1 && block[1] == 1 && block[2] == 0 && block[3] == 0) {
    setup.write = true;
  } else if (block[0] == 0 && block[1] == 0 && block[3] == 0) {
    setup.write = false;
    setup.mode = block[2];
  } else {
    return Refuse(ViolationKind::SetupBlock, kErrorGenFailure, "set-up block header not valid");
  }
  // The length is in bytes 4 to 7: 01 01 00 00 00 02 00 00 announces a write of 512 bytes. Zero
  // and the limit itself are both accepted.
  setup.length = GetU32(block, 4);
  if (setup.length > kMaxPortBulkBytes)
    return Refuse(ViolationKind::SetupBlock, kErrorGenFailure,
                  "set-up block announces " + std::to_string(setup.length) + " bytes");
  s.pendingSetup = setup;
  return {};
}

Reply StillImageEndpoint::Transfer(const Request& request, DriverCall& call) {
  PortInterface& s = device_.port;
  bool write = request.op == kOpWrite;
  // A write is measured by the data it brings, a read by the room the caller offers; either must
  // equal the announced length exactly.
  uint32_t length = write ? static_cast<uint32_t>(request.payload.size()) : request.capacity;
  if (!s.awake)
    return Refuse(ViolationKind::NotAwake, kErrorNotReady,
                  "bulk transfer before the wake-up sequence");
  // Taken and cleared before the checks, so a mismatched transfer needs a fresh set-up block
  // before it is tried again.
  auto setup = s.pendingSetup;
  s.pendingSetup.reset();
  if (!setup)
    return Refuse(ViolationKind::BulkMismatch, kErrorGenFailure,
                  std::string(write ? "WriteFile" : "ReadFile") + " without a set-up block");
  if (setup->write != write)
    return Refuse(ViolationKind::BulkMismatch, kErrorGenFailure,
                  std::string(write ? "WriteFile" : "ReadFile") +
                      " after a set-up block for the other direction");
  if (setup->length != length)
    return Refuse(ViolationKind::BulkMismatch, kErrorGenFailure,
                  "transfer of " + std::to_string(length) + " bytes after a set-up block of " +
                      std::to_string(setup->length));
  Reply reply;
  if (write) {
    TraceData(call, request.payload.data(), request.payload.size());
    device_.controller.BulkWrite(request.payload.data(), request.payload.size());
  } else {
    // The buffer first gets the full announced length for the controller to fill, then shrinks to
    // what was delivered. A short delivery is still a successful reply.
    reply.output.resize(length);
    size_t delivered = device_.controller.BulkRead(reply.output.data(), length);
    reply.output.resize(delivered);
    TraceData(call, reply.output.data(), reply.output.size());
  }
  return reply;
}

// --- private control codes ----------------------------------------------------

Reply PrivateCodeEndpoint::Serve(const Request& request, DriverCall& call) {
  if (request.op != kOpControl)
    return Refuse(ViolationKind::BadRequest, kErrorInvalidFunction,
                  "op " + std::to_string(request.op) + " on a private-code driver");
  const auto& p = request.payload;
  uint32_t code = request.code;
  // Answered ahead of BeforeOperation, which would otherwise treat the query as the operation that
  // uses up the status.
  if (code == kStatusIoctl) {
    if (p.size() != 4 || request.capacity < 4)
      return Refuse(ViolationKind::BadRequest, kErrorInvalidParameter, "status query buffers");
    Reply reply;
    reply.output = U32Bytes(Status(), request.capacity);
    TraceData(call, reply.output.data(), reply.output.size());
    return reply;
  }
  // The range test relies on the five operation codes being consecutive, and it leaves bulk write
  // as the sole code for the default case.
  if (code < kReadRegisterIoctl || code > kBulkWriteIoctl)
    return Refuse(ViolationKind::BadRequest, kErrorInvalidFunction,
                  "unknown control code " + Hex(code));
  // Runs before the buffer checks, so even a malformed operation uses up the preceding status
  // answer.
  if (auto refusal = BeforeOperation(code)) return *refusal;

  Controller& controller = device_.controller;
  Reply reply;
  switch (code) {
    case kReadRegisterIoctl: {
      if (p.size() != 4 || request.capacity < 4)
        return Refuse(ViolationKind::BadRequest, kErrorInvalidParameter, "read register buffers");
      uint32_t reg = GetU32(p, 0);
      if (reg > 255)
        return Refuse(ViolationKind::BadRequest, kErrorInvalidParameter,
                      "register " + std::to_string(reg));
      call.port = reg;
      // The register value fills the low byte and the other three are zero, which is why just one
      // byte is traced.
      reply.output = U32Bytes(controller.ReadRegister(static_cast<uint8_t>(reg)), 4);
      TraceData(call, reply.output.data(), 1);
      return reply;
    }
    case kWriteRegisterIoctl: {
      if (p.size() != 8)
        return Refuse(ViolationKind::BadRequest, kErrorInvalidParameter, "write register buffers");
      uint32_t reg = GetU32(p, 0), value = GetU32(p, 4);
      if (reg > 255 || value > 255)
        return Refuse(ViolationKind::BadRequest, kErrorInvalidParameter,
                      "register " + std::to_string(reg) + " value " + std::to_string(value));
      call.port = reg;
      uint8_t v = static_cast<uint8_t>(value);
      TraceData(call, &v, 1);
      controller.WriteRegister(static_cast<uint8_t>(reg), v);
      reply.output = U32Bytes(0, request.capacity);
      return reply;
    }
    case kResetIoctl:
      ++device_.resets;
      return reply;
    case kBulkReadIoctl: {
      // The payload's size is the length asked for; its contents are not used.
      reply.back.resize(p.size());
      size_t delivered = controller.BulkRead(reply.back.data(), p.size());
      // The fault plan decides how many bytes come back, while output still reports the
      // controller's count. If 512 were delivered and the plan answered 100, the caller would get
      // 100 bytes and the number 512.
      reply.back.resize(device_.faults.BulkReadWriteBack(delivered));
      TraceData(call, reply.back.data(), reply.back.size());
      reply.output = U32Bytes(static_cast<uint32_t>(delivered), request.capacity);
      return reply;
    }
    default: {  // kBulkWriteIoctl
      TraceData(call, p.data(), p.size());
      controller.BulkWrite(p.data(), p.size());
      reply.output = U32Bytes(static_cast<uint32_t>(p.size()), request.capacity);
      return reply;
    }
  }
}

// Pairs are tracked across connections here, while lastStatus_ tracks them within one. If
// connection 1 queries and connection 2 then calls, one Interleaved violation is recorded and the
// pair is cleared; connection 1's operation still finds its own status and draws no second
// violation.
void VxdEndpoint::OnCall(const Request& request) {
  uint64_t& pending = device_.vxdPendingConnection;
  if (pending != 0 && pending != connection_) {
    Note(ViolationKind::Interleaved,
         "VxD connection " + std::to_string(connection_) + " called between connection " +
             std::to_string(pending) + "'s status query and its operation");
    pending = 0;
  }
  // This call either is a status query, which opens a pair below, or ends ours.
  if (pending == connection_ && !(request.op == kOpControl && request.code == kStatusIoctl))
    pending = 0;
}

void VxdEndpoint::OnDisconnected() {
  // Without this, the next VxD call would be reported as interleaved with a connection that no
  // longer exists.
  if (device_.vxdPendingConnection == connection_) device_.vxdPendingConnection = 0;
}

uint32_t VxdEndpoint::Status() {
  // Remembered even for a skip answer, since BeforeOperation needs it to refuse an operation sent
  // regardless.
  lastStatus_ = device_.faults.VxdStatus();
  // A skip answer ends the pair: the library sends no operation after it.
  device_.vxdPendingConnection = *lastStatus_ == kStatusSkip ? 0 : connection_;
  return *lastStatus_;
}

std::optional<Reply> VxdEndpoint::BeforeOperation(uint32_t code) {
  auto status = lastStatus_;
  // One status answer covers one operation. After a query and two reads, the second read finds no
  // status, is noted and is still served.
  lastStatus_.reset();
  if (!status) {
    Note(ViolationKind::NoStatusQuery,
         "VxD operation " + Hex(code) + " without a status query before it");
    return std::nullopt;
  }
  // Just the skip value blocks the operation; any other status lets it through.
  if (*status == kStatusSkip)
    return Refuse(ViolationKind::SkippedOperation, kErrorBusy,
                  "VxD operation " + Hex(code) + " after status 6");
  return std::nullopt;
}

// Needs no device lock, as construction changes nothing shared but the atomic connection counter.
// The endpoint keeps a reference to the device, which must outlive it. A kind outside the
// enumeration gives a null pointer.
std::unique_ptr<Endpoint> MakeEndpoint(Device& device, EndpointKind kind) {
  switch (kind) {
    case EndpointKind::StillImage: return std::make_unique<StillImageEndpoint>(device);
    case EndpointKind::PrivateIoctl:
      return std::make_unique<PrivateCodeEndpoint>(device, EndpointKind::PrivateIoctl);
    case EndpointKind::Vxd: return std::make_unique<VxdEndpoint>(device);
  }
  return nullptr;
}

}  // namespace sim
