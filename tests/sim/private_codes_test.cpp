// The private-code driver and the VxD, and the controller's register rules
// as they show through them.
#include <gtest/gtest.h>

#include "sim/simulated_scanner.h"
#include "tests/sim/frame_client.h"

namespace {

using simtest::FrameClient;

// Runs the same register, reset and bulk requests against the private-code driver and the VxD,
// then checks what sets the two apart and how the controller's registers behave. Requests go
// through Op, which sends the status query the VxD wants and then the control code; the tests read
// the reply and look into the controller behind the driver. Later tests build their own scanner to
// set a status, interleave two connections or choose a variant. Two of the register tests call the
// controller directly, with no driver between.
class PrivateCodes : public ::testing::TestWithParam<sim::EndpointKind> {
 protected:
  sim::SimulatedScanner scanner;
  FrameClient client{scanner.Connect(GetParam())};

  // The VxD expects a status query before every operation, as its callers send.
  std::optional<simtest::RawReply> Op(uint32_t code, const std::vector<uint8_t>& input,
                                      uint32_t capacity = 4) {
    // Tests whether a status reply came, not its value, so a status of 0 or 6 goes on to the
    // operation. An empty result from Op therefore means that a reply is missing, while a refusal
    // comes back as a reply with ok false.
    if (GetParam() == sim::EndpointKind::Vxd && !client.Status()) return std::nullopt;
    return client.Ioctl(code, input, capacity);
  }
};

TEST_P(PrivateCodes, RegisterWriteAndReadTravelAsWords) {
  // Code 0x8002 takes two 32-bit words, the register and its value; 0x8001 takes the register
  // alone and answers with one word, low byte first.
  auto w = Op(0x8002, FrameClient::Words({9, 0xC3}));
  ASSERT_TRUE(w && w->ok);
  EXPECT_EQ(scanner.controller().Stored(9), 0xC3);
  auto r = Op(0x8001, FrameClient::Words({9}));
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->output, (std::vector<uint8_t>{0xC3, 0, 0, 0}));
  EXPECT_TRUE(Op(0x8003, {}, 0)->ok);
  // The scanner was built for this test, so the count of 1 comes from the 0x8003 request just
  // before.
  EXPECT_EQ(scanner.device().resets, 1u);
  EXPECT_EQ(scanner.trace().ViolationCount(), 0u) << scanner.trace().Dump();
}

TEST_P(PrivateCodes, BulkReadReturnsItsDataInTheInputBuffer) {
  std::vector<uint8_t> stream = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  scanner.controller().engine.SetStreamSource(sim::StreamFromBytes(stream));
  // The size of the input buffer sets how much is read, here 6 of the 10 bytes. The filler 0xEE
  // does not occur in the stream, so a byte left unfilled would be noticed.
  auto r = Op(0x8004, std::vector<uint8_t>(6, 0xEE));
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->back, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

  // A memory write and read at the gamma-image pointer 255, 31, 0 (0x2000),
  // with no length limit on these drivers.
  ASSERT_TRUE(Op(0x8002, FrameClient::Words({33, 255}))->ok);
  ASSERT_TRUE(Op(0x8002, FrameClient::Words({34, 31}))->ok);
  ASSERT_TRUE(Op(0x8002, FrameClient::Words({35, 0}))->ok);
  // Bit 0x04 turns the bulk codes from the stream to memory; the stream still has 4 bytes left,
  // which the next read must not return.
  ASSERT_TRUE(Op(0x8002, FrameClient::Words({2, 0x04}))->ok);
  // Larger than the 61440 bytes that the still-image endpoint takes in one transfer.
  std::vector<uint8_t> image(70000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(Op(0x8005, image)->ok);
  EXPECT_EQ(scanner.controller().memory.Bytes(0x2000, image.size()), image);
  // The pointer is not written again, so the read starts where the write did.
  r = Op(0x8004, std::vector<uint8_t>(image.size()));
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->back, image);
}

TEST_P(PrivateCodes, RequestsWithWrongBuffersAreRefused) {
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t capacity;
    uint32_t error;
  };
  // The first two cases miss a full 4-byte word, one on the input side and one on the output side.
  // The next two have well-formed words whose numbers do not fit in a byte.
  const Case cases[] = {
      {"read register with a short input", 0x8001, {7, 0}, 4, sim::kErrorInvalidParameter},
      {"read register without an output word", 0x8001, FrameClient::Words({7}), 2, sim::kErrorInvalidParameter},
      {"register number above 255", 0x8002, FrameClient::Words({300, 1}), 4, sim::kErrorInvalidParameter},
      {"value above 255", 0x8002, FrameClient::Words({7, 256}), 4, sim::kErrorInvalidParameter},
      {"unknown code", 0x8006, {}, 4, sim::kErrorInvalidFunction},
      {"a still-image request", 0x80002010, FrameClient::Words({0x87, 1, 0}), 1, sim::kErrorInvalidFunction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Op(c.code, c.input, c.capacity);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, c.error);
  }
  // Every case must be recorded exactly once, whichever of the two error codes it returned.
  EXPECT_EQ(scanner.trace().ViolationCount(sim::ViolationKind::BadRequest), std::size(cases));
  EXPECT_EQ(scanner.controller().Stored(7), 0);
  // ReadFile is not how these drivers move data.
  EXPECT_FALSE(client.ReadFile(16)->ok);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, PrivateCodes,
                         ::testing::Values(sim::EndpointKind::PrivateIoctl, sim::EndpointKind::Vxd),
                         [](const auto& info) {
                           // The name becomes part of the test name, where the framework accepts
                           // letters, digits and underscores.
                           return std::string(info.param == sim::EndpointKind::Vxd ? "Vxd" : "Ioctl");
                         });

TEST(Vxd, StatusSixMakesTheNextOperationASkip) {
  sim::SimulatedScanner scanner;
  FrameClient client(scanner.Connect(sim::EndpointKind::Vxd));
  EXPECT_EQ(client.Status(), 0u);
  // Uses the status query of the line before; without it this write would add a NoStatusQuery
  // entry and upset the count at the end.
  ASSERT_TRUE(client.IoctlWrite(5, 0x48));

  scanner.faults().SetVxdStatus(6);
  EXPECT_EQ(client.Status(), 6u);
  auto r = client.Ioctl(0x8002, FrameClient::Words({5, 0x01}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  // The skipped write of 0x01 must leave the earlier value in place.
  EXPECT_EQ(scanner.controller().Stored(5), 0x48);
  EXPECT_EQ(scanner.trace().ViolationCount(sim::ViolationKind::SkippedOperation), 1u);

  // An operation without a status query is served but noted.
  scanner.faults().SetVxdStatus(0);
  // The refused write has used up the status query before it, so this read has none of its own.
  EXPECT_EQ(client.IoctlRead(5), 0x48);
  EXPECT_EQ(scanner.trace().ViolationCount(sim::ViolationKind::NoStatusQuery), 1u);
}

TEST(Vxd, AnotherConnectionBetweenStatusAndOperationIsRecordedAsInterleaved) {
  sim::SimulatedScanner scanner;
  FrameClient a(scanner.Connect(sim::EndpointKind::Vxd));
  FrameClient b(scanner.Connect(sim::EndpointKind::Vxd));
  // Sends the query and the write back to back on one connection; the write is left out if no
  // status reply comes.
  auto pairOn = [](FrameClient& c, uint8_t reg) { return c.Status() && c.IoctlWrite(reg, 1); };
  // Whole pairs one after another do not interleave, nor does a skip answer
  // (no operation follows it).
  ASSERT_TRUE(pairOn(a, 1));
  ASSERT_TRUE(pairOn(b, 2));
  scanner.faults().SetVxdStatus(6);
  ASSERT_EQ(a.Status(), 6u);
  scanner.faults().SetVxdStatus(0);
  ASSERT_TRUE(pairOn(b, 2));
  EXPECT_EQ(scanner.trace().ViolationCount(), 0u) << scanner.trace().Dump();

  ASSERT_TRUE(a.Status());
  ASSERT_TRUE(pairOn(b, 3));  // b between a's status and a's operation
  // The operation is still served. Interleaving is recorded in the trace and does not make the
  // call fail.
  ASSERT_TRUE(a.IoctlWrite(4, 1));
  EXPECT_EQ(scanner.trace().ViolationCount(sim::ViolationKind::Interleaved), 1u);
}

TEST(Vxd, PrivateDriverAnswersStatusZeroWhatever6IsSetForTheVxd) {
  sim::SimulatedScanner scanner;
  scanner.faults().SetVxdStatus(6);
  FrameClient client(scanner.Connect(sim::EndpointKind::PrivateIoctl));
  EXPECT_EQ(client.Status(), 0u);
  EXPECT_TRUE(client.IoctlWrite(5, 1));
}

// --- controller register rules ------------------------------------------------

TEST(ControllerRegisters, VariantProbeAndModelKind) {
  struct Case {
    int variant;
    int modelKind;
  };
  // All four combinations, to show that the variant affects register 7 and the model kind register
  // 6 independently.
  for (Case c : {Case{1, 1}, Case{1, 2}, Case{2, 1}, Case{2, 2}}) {
    SCOPED_TRACE("variant " + std::to_string(c.variant) + " model " + std::to_string(c.modelKind));
    sim::SimulatedScanner scanner({c.variant, c.modelKind});
    FrameClient client(scanner.Connect(sim::EndpointKind::PrivateIoctl));
    // The probe: keep register 7, write 28, read back, restore.
    auto kept = client.IoctlRead(7);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(client.IoctlWrite(7, 28));
    auto probed = client.IoctlRead(7);
    ASSERT_TRUE(probed);
    // Variant 1 returns the 28 unchanged and variant 2 returns something else, which is what the
    // probe relies on.
    EXPECT_EQ(*probed == 28, c.variant == 1);
    ASSERT_TRUE(client.IoctlWrite(7, *kept));
    EXPECT_EQ(client.IoctlRead(7), kept);

    // Register 6: bit 0x40 tells the model kind whatever was written.
    for (uint8_t written : {0x00, 0x40, 0xBF, 0xFF}) {
      ASSERT_TRUE(client.IoctlWrite(6, written));
      auto v = client.IoctlRead(6);
      ASSERT_TRUE(v);
      EXPECT_EQ((*v & 0x40) != 0, c.modelKind == 1);
      EXPECT_EQ(*v & ~0x40, written & ~0x40);
    }
  }
}

TEST(ControllerRegisters, StatusAndBufferedLineRegisters) {
  sim::Controller controller;
  // Register 3 holds its hardware bits; bit 0x08 is the ready status.
  controller.WriteRegister(3, 0x12);
  EXPECT_EQ(controller.ReadRegister(3), 0x12 | 0x08);
  controller.engine.SetReady(false);
  // 0x0D includes bit 0x08, but the engine is not ready, so the read gives 0x05: a written ready
  // bit has no effect.
  controller.WriteRegister(3, 0x0D);
  EXPECT_EQ(controller.ReadRegister(3), 0x05);
  EXPECT_TRUE(controller.optics.lampOn());
  EXPECT_TRUE(controller.engine.started());
  // 0x10 shares no bit with 0x0D, so both the lamp and the engine must go off.
  controller.WriteRegister(3, 0x10);
  EXPECT_FALSE(controller.engine.started());
  EXPECT_FALSE(controller.optics.lampOn());

  // Register 32: nothing buffered without data; at least 2 with data; whole
  // lines once the line length is known.
  EXPECT_EQ(controller.ReadRegister(32), 0);
  controller.engine.SetStreamSource(sim::StreamFromBytes(std::vector<uint8_t>(1000)));
  EXPECT_GE(controller.ReadRegister(32), 4);
  controller.engine.SetStreamLineBytes(300);
  // 1000 bytes hold three whole lines of 300; the remaining 100 are not counted. After the read of
  // 700, exactly 300 are left, which makes one line.
  EXPECT_EQ(controller.ReadRegister(32), 3);
  uint8_t sink[700];
  EXPECT_EQ(controller.BulkRead(sink, sizeof sink), 700u);
  EXPECT_EQ(controller.ReadRegister(32), 1);
  controller.WriteRegister(32, 200);  // read-only
  EXPECT_EQ(controller.ReadRegister(32), 1);
}

TEST(ControllerRegisters, StuckRegistersReadTheirFixedValue) {
  sim::SimulatedScanner scanner;
  auto& c = scanner.controller();
  c.engine.SetStreamSource(sim::StreamFromBytes(std::vector<uint8_t>(100)));
  scanner.faults().StickRegister(32, 0);
  scanner.faults().StickRegister(59, 0);
  scanner.faults().StickRegister(3, 0x00);
  // The write still reaches the EEPROM while the register is stuck, because sticking changes what
  // is read. The answer after UnstickRegister depends on this.
  c.WriteRegister(59, 3);
  c.WriteRegister(3, 0x01);
  EXPECT_EQ(c.ReadRegister(32), 0);
  EXPECT_EQ(c.ReadRegister(59), 0);
  EXPECT_EQ(c.ReadRegister(3), 0);  // never ready
  scanner.faults().UnstickRegister(59);
  // Unstuck, the EEPROM answers the prepare command once its busy time is over.
  uint8_t status = 0;
  // A busy EEPROM reads as 0. Ten reads are the limit, so a missing answer fails the check below
  // instead of looping forever.
  for (int i = 0; i < 10 && status == 0; ++i) status = c.ReadRegister(59);
  EXPECT_EQ(status, 0x01);
}

}  // namespace
