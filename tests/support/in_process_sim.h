// A simulated scanner's driver endpoint behind an in-process device handle:
// the library's device calls reach the endpoint as the device channel's
// requests, with no socket and no serving thread.
//
//   sim::SimulatedScanner scanner;
//   zelto::simtest::InProcessEndpoint device(scanner, sim::EndpointKind::StillImage);
//   LD_SetIOHandle(reinterpret_cast<void*>(device.handle()), 1);
//
// Header only and free of the test framework, so benchmarks use it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/test_seams.h"
#include "sim/endpoints.h"
#include "sim/protocol.h"
#include "sim/simulated_scanner.h"

namespace zelto::simtest {

class InProcessEndpoint {
 public:
  InProcessEndpoint(sim::SimulatedScanner& scanner, sim::EndpointKind kind)
      : endpoint_(sim::MakeEndpoint(scanner.device(), kind)),
        handle_(platform::test::InstallInProcessDevice(&Serve, this)) {}
  ~InProcessEndpoint() {
    platform::test::RemoveInProcessDevice(handle_);
    if (endpoint_) endpoint_->Disconnected();
  }
  InProcessEndpoint(const InProcessEndpoint&) = delete;
  InProcessEndpoint& operator=(const InProcessEndpoint&) = delete;

  std::uintptr_t handle() const { return handle_; }
  uint64_t requests() const { return requests_; }

 private:
  static bool Serve(void* context, const platform::test::InProcessRequest& in,
                    platform::test::InProcessReply& out) {
    auto& self = *static_cast<InProcessEndpoint*>(context);
    ++self.requests_;
    // The request is rebuilt in place, so its payload keeps its capacity.
    self.request_.op = in.op;
    self.request_.code = in.code;
    self.request_.capacity = in.capacity;
    self.request_.payload.assign(in.payload, in.payload + in.payloadLength);
    sim::Reply reply = self.endpoint_->Handle(self.request_);
    if (reply.drop) {
      out.error = sim::kErrorDeviceNotConnected;
      return false;
    }
    if (!reply.ok) {
      out.error = reply.error;
      return false;
    }
    const size_t back = std::min<size_t>(reply.back.size(), out.backCapacity);
    if (back > 0) std::memcpy(out.back, reply.back.data(), back);
    const size_t output = std::min<size_t>(reply.output.size(), out.outputCapacity);
    if (output > 0) std::memcpy(out.output, reply.output.data(), output);
    out.outputLength = static_cast<uint32_t>(output);
    return true;
  }

  std::unique_ptr<sim::Endpoint> endpoint_;
  std::uintptr_t handle_;
  sim::Request request_;
  uint64_t requests_ = 0;
};

}  // namespace zelto::simtest
