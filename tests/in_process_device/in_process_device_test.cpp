// The platform's in-process device seam: device calls on its handle reach a
// function of this process as device channel requests, and the library runs
// over it as over a socket.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/scan_builders.h"
#include "api/library.h"
#include "chip/scan_engine.h"
#include "chip/scan_settings.h"
#include "platform/platform.h"
#include "platform/test_seams.h"
#include "scan/data_block.h"
#include "scan/scan_state.h"
#include "sim/engine.h"
#include "sim/simulated_scanner.h"
#include "support/in_process_sim.h"
#include "zeltold.h"

namespace {

using platform::test::InProcessReply;
using platform::test::InProcessRequest;

// Records the last request and answers as told.
struct ScriptedDriver {
  InProcessRequest last{};
  std::vector<uint8_t> payload;
  bool succeed = true;
  uint32_t error = 0;
  std::vector<uint8_t> back, output;

  static bool Serve(void* context, const InProcessRequest& request, InProcessReply& reply) {
    auto& self = *static_cast<ScriptedDriver*>(context);
    self.last = request;
    self.payload.assign(request.payload, request.payload + request.payloadLength);
    if (!self.succeed) {
      reply.error = self.error;
      return false;
    }
    const size_t back = std::min<size_t>(self.back.size(), reply.backCapacity);
    if (back > 0) std::memcpy(reply.back, self.back.data(), back);
    const size_t output = std::min<size_t>(self.output.size(), reply.outputCapacity);
    if (output > 0) std::memcpy(reply.output, self.output.data(), output);
    reply.outputLength = static_cast<uint32_t>(self.output.size());
    return true;
  }
};

TEST(InProcessDevice, CallsArriveAsChannelRequestsAndRepliesFillTheCallersBuffers) {
  ScriptedDriver driver;
  const platform::Handle handle = platform::test::InstallInProcessDevice(&ScriptedDriver::Serve, &driver);
  ASSERT_NE(handle, platform::kInvalidHandle);

  // A control call: input travels as the payload, back and output return.
  uint8_t input[4] = {1, 2, 3, 4};
  uint8_t output[3] = {0, 0, 0};
  uint32_t returned = 99;
  driver.back = {9, 8};
  driver.output = {7, 6, 5, 4, 3};  // more than fits: clipped to the buffer
  ASSERT_TRUE(platform::DeviceControl(handle, 0x8004, input, 4, output, 3, &returned));
  EXPECT_EQ(driver.last.op, 1);
  EXPECT_EQ(driver.last.code, 0x8004u);
  EXPECT_EQ(driver.last.capacity, 3u);
  EXPECT_EQ(driver.payload, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(input, input + 4), (std::vector<uint8_t>{9, 8, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(output, output + 3), (std::vector<uint8_t>{7, 6, 5}));
  EXPECT_EQ(returned, 3u);

  // A still-image register write travels flattened: offset, length, index, data.
  uint8_t data[2] = {0xAB, 0xCD};
  platform::IoBlock block{0x85, 2, data, 0, 0};
  ASSERT_TRUE(platform::StillImageRegisters(handle, platform::kIoctlWriteRegisters, &block, data, 2, nullptr));
  EXPECT_EQ(driver.payload, (std::vector<uint8_t>{0x85, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD}));

  // A read asks its length as capacity.
  uint8_t readBuffer[4] = {};
  uint32_t got = 0;
  driver.output = {0x11, 0x22};
  ASSERT_TRUE(platform::ReadDevice(handle, readBuffer, 4, &got));
  EXPECT_EQ(driver.last.op, 2);
  EXPECT_EQ(driver.last.capacity, 4u);
  EXPECT_EQ(got, 2u);

  // A failed call leaves its error as the last error and reports nothing read.
  driver.succeed = false;
  driver.error = platform::kErrorDeviceNotConnected;
  got = 77;
  EXPECT_FALSE(platform::ReadDevice(handle, readBuffer, 4, &got));
  EXPECT_EQ(platform::LastError(), platform::kErrorDeviceNotConnected);
  EXPECT_EQ(got, 0u);

  // Closing removes the device: its handle is then invalid, and no descriptor was touched.
  EXPECT_TRUE(platform::CloseDevice(handle));
  EXPECT_FALSE(platform::FlushDevice(handle));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
}

// A handler that holds its first call until released, as a device waiting
// on its bus does, and answers later ones at once.
struct HeldDriver {
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false, released = false;
  static bool Serve(void* context, const InProcessRequest&, InProcessReply&) {
    auto& self = *static_cast<HeldDriver*>(context);
    std::unique_lock hold(self.lock);
    if (self.inside) return true;
    self.inside = true;
    self.changed.notify_all();
    self.changed.wait(hold, [&] { return self.released; });
    return true;
  }
};

// Removing a device waits for a call of another thread inside its handler,
// so the handler's context can be freed right after; a removed handle stays
// dead when its slot serves a new device; a handler may remove its own
// device without waiting for itself.
TEST(InProcessDevice, RemovalWaitsForCallsInsideAndHandlesAreNeverReused) {
  HeldDriver held;
  const platform::Handle handle = platform::InstallInProcessDevice(&HeldDriver::Serve, &held);
  ASSERT_NE(handle, platform::kInvalidHandle);
  std::thread caller([&] { platform::FlushDevice(handle); });
  {
    std::unique_lock hold(held.lock);
    held.changed.wait(hold, [&] { return held.inside; });
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    platform::RemoveInProcessDevice(handle);
    removed = true;
  });
  // New calls fail at once while the held one is still inside.
  for (int i = 0; i < 200 && platform::FlushDevice(handle); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed) << "removal returned while a call was inside the handler";
  {
    std::lock_guard hold(held.lock);
    held.released = true;
  }
  held.changed.notify_all();
  caller.join();
  remover.join();
  EXPECT_TRUE(removed);

  // Every slot refilled: none of the new handles is the removed one, which
  // reaches none of them.
  ScriptedDriver fresh;
  std::vector<platform::Handle> handles;
  for (platform::Handle h; (h = platform::InstallInProcessDevice(&ScriptedDriver::Serve, &fresh)) !=
                           platform::kInvalidHandle;) {
    handles.push_back(h);
  }
  EXPECT_EQ(handles.size(), platform::kMaxInProcessDevices);
  for (platform::Handle h : handles) EXPECT_NE(h, handle);
  fresh.last.op = 0;
  EXPECT_FALSE(platform::FlushDevice(handle));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
  EXPECT_EQ(fresh.last.op, 0);
  for (platform::Handle h : handles) platform::RemoveInProcessDevice(h);

  // A handler that closes its own handle returns, and the handle is gone.
  struct SelfClosing {
    platform::Handle handle = platform::kInvalidHandle;
    static bool Serve(void* context, const InProcessRequest&, InProcessReply&) {
      platform::CloseDevice(static_cast<SelfClosing*>(context)->handle);
      return true;
    }
  } closing;
  closing.handle = platform::InstallInProcessDevice(&SelfClosing::Serve, &closing);
  ASSERT_NE(closing.handle, platform::kInvalidHandle);
  EXPECT_TRUE(platform::FlushDevice(closing.handle));
  EXPECT_FALSE(platform::FlushDevice(closing.handle));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
}

// The library opened over the simulated still-image driver behind an
// in-process handle reads a scan's lines from the controller's stream.
TEST(InProcessDevice, TheLibraryScansOverTheSimulatedDriver) {
  setenv("ZELTO_OS_VERSION", "win2k", 1);
  setenv("ZELTO_REGISTRY", "/nonexistent/zelto-test.reg", 1);
  sim::SimulatedScanner scanner;
  zelto::simtest::InProcessEndpoint device(scanner, sim::EndpointKind::StillImage);
  const uint32_t pixels = 8;
  std::vector<uint8_t> stream;
  for (uint8_t line = 0; line < 3; ++line)
    for (uint32_t p = 0; p < pixels; ++p) stream.push_back(static_cast<uint8_t>(line * 16 + p));
  // The sensor goes on delivering after the lines used: the still-image
  // driver's block is filled whole (a short block is a failed transfer).
  stream.resize(61440);
  scanner.controller().engine.SetStreamSource(sim::StreamFromBytes(stream));

  ASSERT_EQ(LD_SetIOHandle(reinterpret_cast<void*>(device.handle()), 1), 1);
  ASSERT_EQ(LD_OpenScanner(), 1);
  using namespace zelto;
  g_library.chip.settings = test::LineSettings(kColourCodeGrey, pixels);
  g_library.chip.settings.resolution = 300;
  test::SetIdentityTables(g_library.scan.tables);
  g_library.scan.job.jobMode = kModeGrey;
  g_library.scan.job.jobPixels = pixels;
  g_library.scan.reading.scanResolution = 300;
  g_library.scan.reading.outputPixels = pixels;
  g_library.scan.reading.scanRunning = 1;
  ASSERT_EQ(AllocateDataBlock(g_library.scan.stream, pixels, pixels, 0), 1u);

  std::vector<uint8_t> out(pixels * 3);
  const uint64_t before = device.requests();
  ASSERT_EQ(LD_ReadScan(out.data(), 3), 1);
  for (uint32_t line = 0; line < 3; ++line)
    for (uint32_t p = 0; p < pixels; ++p) EXPECT_EQ(out[line * pixels + p], line * 16 + (pixels - 1 - p));
  EXPECT_GT(device.requests(), before);
  EXPECT_EQ(scanner.trace().ViolationCount(), 0u);
  EXPECT_EQ(LD_StopScan(), 1);
  EXPECT_EQ(LD_CloseScanner(), 1);
  LD_ClearIOHandle();
}

}  // namespace
