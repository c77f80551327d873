// Image transfers that fail or come up short in the middle of a page: the
// read that met them fails, and nothing wrong is handed over as an image.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/test_seams.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace zelto::reliability {
namespace {

using simtest::AccessKind;

ScanParameterBlock GreyInch() {
  ScanParameterBlock b;
  std::memset(&b, 0, sizeof b);
  b.PixelLeft = 300;
  b.PixelTop = 300;
  b.PixelWidth = 300;
  b.PixelHeight = 900;
  b.BytesPerLine = 150;
  b.ScanMode = 2;
  b.ScanResol = 150;
  for (int i = 0; i < 256; ++i) b.RedTable[i] = b.GreenTable[i] = b.BlueTable[i] = static_cast<uint8_t>(i);
  b.GrayChnel = 1;
  return b;
}

constexpr uint32_t kLines = 450;  // three blocks of the driver's largest transfer
constexpr uint32_t kChunk = 50;

// Lamp, calibration and the scan set up; false with a message otherwise.
::testing::AssertionResult PrepareScan() {
  if (LD_LampOn() != 1) return ::testing::AssertionFailure() << "lamp, code " << simtest::SimFixture::Status();
  if (LD_DeviceInit() != 1) return ::testing::AssertionFailure() << "calibration, code " << simtest::SimFixture::Status();
  ScanParameterBlock block = GreyInch();
  if (LD_SetScanParameter(&block) != 1) return ::testing::AssertionFailure() << "scan parameters";
  return ::testing::AssertionSuccess();
}

sim::SimulatedScanner::Options Quiet() {
  sim::SimulatedScanner::Options options;
  options.noise = false;
  return options;
}

// A failed bulk read of the VxD in the middle of a page fails the read that
// met it; the next page is whole again.
TEST(VxdTransfer, FailedDriverCallFailsTheRead) {
  simtest::SimFixture fixture;
  fixture.Start(AccessKind::Vxd);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(PrepareScan());
  std::vector<uint8_t> lines(size_t{kChunk} * 150);
  ASSERT_EQ(LD_ReadScan(lines.data(), kChunk), 1);
  fixture.faults().FailControlCode(0x8004);  // the VxD's bulk read
  EXPECT_EQ(LD_ReadScan(lines.data(), kChunk), 0) << "a failed driver call reported as success";
  EXPECT_NE(simtest::SimFixture::Status(), 0u);
  fixture.faults().Clear();
  LD_StopScan();
  ASSERT_TRUE(PrepareScan());
  EXPECT_EQ(LD_ReadScan(lines.data(), kChunk), 1) << simtest::SimFixture::Status();
}

// A still-image handle served in this process through a real connection to
// a simulated scanner, that can shorten one ReadFile: either the rest of that
// block is lost, or it comes with the next read of the same block.
class ShortReads {
 public:
  explicit ShortReads(sim::SimulatedScanner& scanner) : fd_(scanner.Connect(sim::EndpointKind::StillImage)) {
    handle_ = platform::test::InstallInProcessDevice(&ShortReads::Serve, this);
  }
  ~ShortReads() {
    platform::test::RemoveInProcessDevice(handle_);
    ::close(fd_);
  }
  platform::Handle handle() const { return static_cast<platform::Handle>(handle_); }
  // The `nth` ReadFile from now answers half of what the scanner gave.
  void ShortenRead(int nth, bool restFollows) {
    readsLeft_ = nth;
    restFollows_ = restFollows;
  }
  bool shortened() const { return shortened_; }

 private:
  static bool Serve(void* context, const platform::test::InProcessRequest& request,
                    platform::test::InProcessReply& reply) {
    return static_cast<ShortReads*>(context)->Forward(request, reply);
  }

  bool Forward(const platform::test::InProcessRequest& request, platform::test::InProcessReply& reply) {
    if (request.op == 2 && !rest_.empty()) {
      // The rest of the block, on the next read.
      const uint32_t n = std::min<uint32_t>(reply.outputCapacity, static_cast<uint32_t>(rest_.size()));
      std::memcpy(reply.output, rest_.data(), n);
      rest_.erase(rest_.begin(), rest_.begin() + n);
      reply.outputLength = n;
      return true;
    }
    std::vector<uint8_t> frame(13);
    const uint32_t size = 9 + request.payloadLength;
    std::memcpy(frame.data(), &size, 4);
    frame[4] = request.op;
    std::memcpy(frame.data() + 5, &request.code, 4);
    std::memcpy(frame.data() + 9, &request.capacity, 4);
    frame.insert(frame.end(), request.payload, request.payload + request.payloadLength);
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      reply.error = platform::kErrorDeviceNotConnected;
      return false;
    }
    uint8_t header[13];
    if (::recv(fd_, header, sizeof header, MSG_WAITALL) != 13) {
      reply.error = platform::kErrorDeviceNotConnected;
      return false;
    }
    uint32_t replySize, error, backLength;
    std::memcpy(&replySize, header, 4);
    std::memcpy(&error, header + 5, 4);
    std::memcpy(&backLength, header + 9, 4);
    std::vector<uint8_t> body(replySize - 9);
    if (!body.empty() && ::recv(fd_, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) {
      reply.error = platform::kErrorDeviceNotConnected;
      return false;
    }
    if (header[4] != 1) {
      reply.error = error;
      return false;
    }
    const uint32_t back = std::min<uint32_t>(backLength, reply.backCapacity);
    if (back > 0) std::memcpy(reply.back, body.data(), back);
    uint32_t output = std::min<uint32_t>(static_cast<uint32_t>(body.size()) - backLength, reply.outputCapacity);
    if (request.op == 2 && readsLeft_ > 0 && --readsLeft_ == 0 && output > 1) {
      shortened_ = true;
      const uint32_t kept = output / 2;
      if (restFollows_) rest_.assign(body.begin() + backLength + kept, body.begin() + backLength + output);
      output = kept;
    }
    if (output > 0) std::memcpy(reply.output, body.data() + backLength, output);
    reply.outputLength = output;
    return true;
  }

  int fd_;
  std::uintptr_t handle_;
  int readsLeft_ = 0;
  bool restFollows_ = false;
  bool shortened_ = false;
  std::vector<uint8_t> rest_;
};

// The whole page through a lent still-image handle, one read shortened in
// the middle of it when `shorten` says so.
struct Page {
  std::vector<uint8_t> bytes;
  int32_t failedRead = 0;  // 1-based chunk whose read failed, 0 none
  uint32_t code = 0;
  bool shortened = false;
};

Page ScanThroughProxy(bool shorten, bool restFollows) {
  simtest::SimEnvironment environment;
  environment.SetOsVersion("win2k");
  sim::SimulatedScanner scanner(Quiet());
  ShortReads proxy(scanner);
  Page page;
  LD_ClearIOHandle();
  EXPECT_EQ(LD_SetIOHandle(reinterpret_cast<void*>(proxy.handle()), 1), 1);
  EXPECT_EQ(LD_OpenScanner(), 1);
  EXPECT_EQ(LD_LampOn(), 1);
  EXPECT_EQ(LD_DeviceInit(), 1);
  ScanParameterBlock block = GreyInch();
  EXPECT_EQ(LD_SetScanParameter(&block), 1);
  // The next image block: the first came while the scan started.
  if (shorten) proxy.ShortenRead(1, restFollows);
  page.bytes.assign(size_t{kLines} * 150, 0);
  for (uint32_t chunk = 0; chunk * kChunk < kLines; ++chunk) {
    if (LD_ReadScan(page.bytes.data() + size_t{chunk} * kChunk * 150, kChunk) != 1) {
      page.failedRead = static_cast<int32_t>(chunk + 1);
      page.code = simtest::SimFixture::Status();
      break;
    }
  }
  page.shortened = proxy.shortened();
  LD_StopScan();
  LD_CloseScanner();
  LD_ClearIOHandle();
  return page;
}

TEST(StillImageTransfer, ShortBulkReadIsAFailedTransfer) {
  const Page page = ScanThroughProxy(true, false);
  ASSERT_TRUE(page.shortened);
  EXPECT_GT(page.failedRead, 0) << "a short block was taken as whole";
  EXPECT_EQ(page.code, 5u);
}

TEST(StillImageTransfer, RestOfTheBlockInFurtherReadsGivesTheWholePage) {
  const Page clean = ScanThroughProxy(false, false);
  ASSERT_EQ(clean.failedRead, 0) << clean.code;
  const Page split = ScanThroughProxy(true, true);
  ASSERT_TRUE(split.shortened);
  EXPECT_EQ(split.failedRead, 0) << split.code;
  EXPECT_TRUE(split.bytes == clean.bytes) << "the page differs from one read in whole blocks";
}

// A host that lives longer than the daemon (a SANE frontend, saned, the
// network server) on the VxD: after the daemon restarts, the next open
// reaches the new one.
TEST(VxdTransfer, NextOpenAfterADaemonRestartReachesTheNewDaemon) {
  simtest::SimEnvironment environment;
  environment.SetOsVersion("win95");
  auto daemon = std::make_unique<sim::SimulatedScanner>(Quiet());
  ASSERT_TRUE(daemon->Listen(environment.deviceDirectory()));
  ASSERT_EQ(LD_OpenScanner(), 1);
  uint32_t lamp = 7;
  ASSERT_EQ(LD_LampOn(), 1);
  ASSERT_EQ(LD_CloseScanner(), 1);

  daemon.reset();  // the daemon goes; its sockets with it
  daemon = std::make_unique<sim::SimulatedScanner>(Quiet());
  ASSERT_TRUE(daemon->Listen(environment.deviceDirectory()));
  platform::test::SetDeviceReplyTimeout(2000);  // a stale connection must not cost 30 s
  EXPECT_EQ(LD_OpenScanner(), 1) << simtest::SimFixture::Status();
  EXPECT_EQ(LD_LampOn(), 1) << simtest::SimFixture::Status();
  EXPECT_EQ(LD_GetLampStatus(&lamp), 1);
  EXPECT_EQ(lamp, 1u);
  EXPECT_EQ(LD_CloseScanner(), 1);
  platform::test::SetDeviceReplyTimeout(0);
}

}  // namespace
}  // namespace zelto::reliability
