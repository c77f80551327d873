// The three kernel drivers in front of the controller, as endpoints that
// answer one request frame at a time.
//
// Still-image endpoint (port protocol). The bridge in front of the
// controller has a port state machine, one per scanner (a handle lent anew
// after a failure reaches the same bridge without a second wake-up):
// - Until the twelve wake-up bytes have reached port 0x88 in order, every
//   other port access and every bulk transfer is refused (ERROR_NOT_READY)
//   and recorded. A wrong byte restarts the sequence.
// - Register access: control 0x14, address (port 0x83), control 0x14
//   confirms the address; then either a data byte on port 0x85 writes the
//   register, or control 0x34 opens the read phase and a read of port 0x84
//   returns the register. An address outside the 0x14 phase, data without a
//   confirmed address, a read of 0x84 outside the read phase, an unknown
//   control byte or a port the bridge does not have is refused
//   (ERROR_GEN_FAILURE, or ERROR_INVALID_PARAMETER for bad buffers) and
//   recorded.
// - Bulk: an 8-byte set-up block on port 0x82 (01 01 00 00 len for a write,
//   00 00 mode 00 len for a read, len 0..61440 little-endian) announces the
//   next ReadFile or WriteFile. A transfer without a set-up block, in the
//   other direction or of another length is refused and recorded; every
//   transfer, refused or done, consumes the set-up block.
//
// Private-code endpoints (the driver behind the host's handle, and the
// VxD): 0x8001 read register, 0x8002 write register, 0x8003 reset (no effect
// on the controller), 0x8004 bulk read (the data comes back in the input
// buffer), 0x8005 bulk write, 0x8007 status. The VxD's status answer comes
// from the fault plan (0 by default); an operation sent right after a status
// of 6 is refused (ERROR_BUSY) and recorded, and an operation not preceded by
// a status query is recorded (the VxD still serves it). A status query and
// the operation after it form one unit that the library guards with its
// named mutex: a call of another VxD connection between them is recorded as
// interleaved (and served).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/protocol.h"
#include "sim/trace.h"

namespace sim {

class Controller;
class FaultPlan;

struct Request {
  uint8_t op = 0;
  uint32_t code = 0;
  uint32_t capacity = 0;
  std::vector<uint8_t> payload;
};

struct Reply {
  bool ok = true;
  uint32_t error = 0;
  std::vector<uint8_t> back;
  std::vector<uint8_t> output;
  bool drop = false;   // close the connection instead of answering
  bool close = false;  // close the connection after this answer
};

// The still-image bridge's state, shared by every connection of a scanner.
struct PortInterface {
  size_t wakeProgress = 0;
  bool awake = false;
  uint8_t phase = 0;  // last control byte accepted
  std::optional<uint8_t> address;
  bool addressConfirmed = false;
  struct Setup {
    bool write = false;
    uint32_t length = 0;
    uint8_t mode = 0;
  };
  std::optional<Setup> pendingSetup;
};

// What all endpoints of one scanner share. `mutex` serialises every request
// against the one controller.
struct Device {
  Device(Controller& c, Trace& t, FaultPlan& f) : controller(c), trace(t), faults(f) {}
  std::mutex mutex;
  Controller& controller;
  Trace& trace;
  FaultPlan& faults;
  PortInterface port;
  uint64_t calls = 0;
  uint64_t resets = 0;
  std::atomic<uint64_t> connections{0};  // atomic: endpoints are made without the lock
  // The VxD connection whose status query awaits its operation, 0 if none.
  uint64_t vxdPendingConnection = 0;
  // One host session at a time (the daemon sets this): the first
  // still-image or private-code connection that makes a request owns the
  // scanner until it closes; a request of any other such connection is
  // refused with ERROR_BUSY and its connection closed, and VxD calls are
  // refused (connection kept) while an owner exists. Off, every connection
  // shares the scanner (in-process tests that lend several handles).
  bool exclusive = false;
  uint64_t sessionOwner = 0;     // connection, 0 if none
  uint32_t sessionOwnerPid = 0;  // its peer's PID where known, else 0
  int sessionOwnerFd = -1;       // its socket where known, else -1
};

class Endpoint {
 public:
  Endpoint(Device& device, EndpointKind kind);
  virtual ~Endpoint() = default;
  EndpointKind kind() const { return kind_; }
  uint64_t connection() const { return connection_; }

  // Called once when the connection ends. Thread-safe.
  void Disconnected();
  // The connection's socket and the PID of the process on its other end,
  // where the transport knows them (-1 and 0 otherwise). The socket must
  // stay open until Disconnected() has returned.
  void SetPeer(int fd, uint32_t pid) {
    peerFd_ = fd;
    peerPid_ = pid;
  }

  // Serves one request under the device lock, applies the fault plan and
  // records the call. Thread-safe. A session query (op 5) is answered here,
  // never reaching the driver or the trace: ok with a u32 0 when this
  // connection may use the scanner (it then owns it, except on the VxD);
  // else ERROR_BUSY with the owner's PID (0 if unknown) as output.
  Reply Handle(const Request& request);

 protected:
  // Serves a request the fault plan lets through; fills `call`'s port and data.
  virtual Reply Serve(const Request& request, DriverCall& call) = 0;
  // Sees every call before the fault plan, under the device lock.
  virtual void OnCall(const Request&) {}
  virtual void OnDisconnected() {}
  Reply Refuse(ViolationKind kind, uint32_t error, std::string what);
  void Note(ViolationKind kind, std::string what);
  static Reply Fail(uint32_t error);
  // The refusal for a call of a connection that does not hold the
  // scanner's session; nothing when it may go on (taking the session).
  std::optional<Reply> CheckSession();

  Device& device_;
  int peerFd_ = -1;
  uint32_t peerPid_ = 0;
  EndpointKind kind_;
  uint64_t connection_;
  uint64_t callIndex_ = 0;
};

class StillImageEndpoint : public Endpoint {
 public:
  explicit StillImageEndpoint(Device& device) : Endpoint(device, EndpointKind::StillImage) {}

 protected:
  Reply Serve(const Request& request, DriverCall& call) override;

 private:
  Reply PortWrite(uint32_t port, const std::vector<uint8_t>& bytes);
  Reply PortRead(uint32_t port, uint32_t length);
  Reply Setup(const std::vector<uint8_t>& block);
  Reply Transfer(const Request& request, DriverCall& call);
};

class PrivateCodeEndpoint : public Endpoint {
 public:
  PrivateCodeEndpoint(Device& device, EndpointKind kind) : Endpoint(device, kind) {}

 protected:
  Reply Serve(const Request& request, DriverCall& call) override;
  virtual uint32_t Status() { return 0; }
  // Returns a refusal when the operation must not run (VxD rules).
  virtual std::optional<Reply> BeforeOperation(uint32_t) { return std::nullopt; }
};

class VxdEndpoint : public PrivateCodeEndpoint {
 public:
  explicit VxdEndpoint(Device& device) : PrivateCodeEndpoint(device, EndpointKind::Vxd) {}

 protected:
  uint32_t Status() override;
  std::optional<Reply> BeforeOperation(uint32_t code) override;
  void OnCall(const Request& request) override;
  void OnDisconnected() override;

 private:
  std::optional<uint32_t> lastStatus_;
};

std::unique_ptr<Endpoint> MakeEndpoint(Device& device, EndpointKind kind);

}  // namespace sim
