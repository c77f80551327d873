// The still-image endpoint: port sequences, the wake-up requirement, the
// bulk set-up block and memory transfers, driven with raw frames.
#include <gtest/gtest.h>

#include <numeric>

#include "sim/simulated_scanner.h"
#include "tests/sim/frame_client.h"

namespace {

using simtest::FrameClient;
using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;

// Drives the simulated scanner's still-image endpoint one frame at a time and compares the replies
// with what the trace and the controller recorded. A wake-up on port 0x88 comes first, since
// register access is refused until then. Registers are then reached step by step through ports
// 0x87, 0x83, 0x85 and 0x84, while bulk data needs a set-up block on port 0x82 that agrees with
// the transfer. The fixture's scanner holds the state and its client sends the frames; the
// out-of-order cases build a fresh pair instead.
class PortProtocol : public ::testing::Test {
 protected:
  // Declared before the client because members are built in this order and the client's
  // initialiser calls Connect on the scanner.
  sim::SimulatedScanner scanner;
  FrameClient client{scanner.Connect(sim::EndpointKind::StillImage)};

  // Clears the trace after waking, so that the wake-up bytes do not appear in the exact port lists
  // compared later. A failed assertion here leaves just this helper; the calling test goes on.
  void WakeAndClear() {
    ASSERT_TRUE(client.Wake());
    scanner.trace().Clear();
  }
  size_t Violations(sim::ViolationKind kind) { return scanner.trace().ViolationCount(kind); }
};

TEST_F(PortProtocol, RegisterWriteAndReadUseTheDocumentedPortSequences) {
  WakeAndClear();
  ASSERT_TRUE(client.WriteRegister(7, 0x5A));
  // Control byte 0x14 goes out before the address and again after it. The second one confirms
  // register 7, and without it port 0x85 refuses the data.
  EXPECT_EQ(scanner.trace().PortWrites(),
            (Pairs{{0x87, 0x14}, {0x83, 0x07}, {0x87, 0x14}, {0x85, 0x5A}}));
  EXPECT_EQ(scanner.trace().RegisterWrites(), (Pairs{{7, 0x5A}}));

  scanner.trace().Clear();
  ASSERT_EQ(client.ReadRegister(7), 0x5A);
  // A read shares the first three writes, then 0x34 opens the read phase and one more 0x14
  // follows. Port reads sit in a separate list, so this comparison does not show where the read of
  // 0x84 falls among the writes.
  EXPECT_EQ(scanner.trace().PortWrites(),
            (Pairs{{0x87, 0x14}, {0x83, 0x07}, {0x87, 0x14}, {0x87, 0x34}, {0x87, 0x14}}));
  EXPECT_EQ(scanner.trace().PortReads(), std::vector<uint8_t>{0x84});
  EXPECT_EQ(scanner.trace().RegisterReads(), (Pairs{{7, 0x5A}}));
  EXPECT_EQ(scanner.trace().ViolationCount(), 0u) << scanner.trace().Dump();
}

TEST_F(PortProtocol, RegisterAccessBeforeTheWakeUpSequenceIsRefused) {
  auto r = client.PortWriteCall(0x87, {0x14});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, sim::kErrorNotReady);
  auto read = client.PortReadCall(0x84);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->ok);
  // One for the refused write and one for the refused read.
  EXPECT_EQ(Violations(sim::ViolationKind::NotAwake), 2u);

  // Eleven of the twelve bytes, or the twelve with one wrong, do not wake it.
  for (size_t i = 0; i + 1 < 12; ++i) ASSERT_TRUE(client.PortWrite(0x88, {simtest::kWakeBytes[i]}));
  // Stands in for the twelfth byte; the loop has sent indexes 0 to 10.
  ASSERT_TRUE(client.PortWrite(0x88, {0x00}));
  EXPECT_FALSE(client.WriteRegister(1, 0x0B));
  // The refused write must leave the register at 0, its value before any write.
  EXPECT_EQ(scanner.controller().Stored(1), 0);

  // The whole sequence, even right after a broken one, does.
  ASSERT_TRUE(client.Wake());
  EXPECT_TRUE(client.WriteRegister(1, 0x0B));
  EXPECT_EQ(scanner.controller().Stored(1), 0x0B);
}

TEST_F(PortProtocol, WakeStateBelongsToTheScannerNotTheConnection) {
  ASSERT_TRUE(client.Wake());
  // A second handle onto the same scanner, as a host lends after a failure.
  FrameClient second(scanner.Connect(sim::EndpointKind::StillImage));
  EXPECT_TRUE(second.WriteRegister(4, 55));
  EXPECT_EQ(second.ReadRegister(4), 55);
}

TEST_F(PortProtocol, OutOfOrderPortAccessIsRefusedAndRecorded) {
  struct Step {
    uint8_t port;
    uint8_t byte;
  };
  struct Case {
    const char* name;
    // Must not be empty, since the test takes back() as the step to be refused; the steps before
    // it must all be accepted.
    std::vector<Step> steps;  // the last one breaks the order
  };
  const Case cases[] = {
      {"data without the confirming control byte", {{0x87, 0x14}, {0x83, 9}, {0x85, 0x33}}},
      {"data before any address", {{0x87, 0x14}, {0x85, 0x33}}},
      {"read phase before the address is confirmed", {{0x87, 0x14}, {0x83, 9}, {0x87, 0x34}}},
      {"address during the read phase", {{0x87, 0x14}, {0x83, 9}, {0x87, 0x14}, {0x87, 0x34}, {0x83, 9}}},
      {"unknown control byte", {{0x87, 0x55}}},
      {"a port the bridge does not have", {{0x86, 0x00}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scanner per case starts with no half-finished port sequence and no violations, which
    // is why the count below can be exactly 1.
    sim::SimulatedScanner fresh;
    FrameClient raw(fresh.Connect(sim::EndpointKind::StillImage));
    ASSERT_TRUE(raw.Wake());
    // Stops one short of the end. A case with a single step skips the loop and goes straight to
    // the refused write.
    for (size_t i = 0; i + 1 < c.steps.size(); ++i)
      ASSERT_TRUE(raw.PortWrite(c.steps[i].port, {c.steps[i].byte}));
    auto r = raw.PortWriteCall(c.steps.back().port, {c.steps.back().byte});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(fresh.trace().ViolationCount(sim::ViolationKind::PortSequence), 1u);
    // Register 9 is the one addressed by the cases that send an address, so a stray 0x33 would
    // show up here.
    EXPECT_EQ(fresh.controller().Stored(9), 0);
  }
}

TEST_F(PortProtocol, DataInReadOutsideTheReadPhaseIsRefused) {
  WakeAndClear();
  ASSERT_TRUE(client.PortWrite(0x87, {0x14}));
  ASSERT_TRUE(client.PortWrite(0x83, {7}));
  ASSERT_TRUE(client.PortWrite(0x87, {0x14}));
  // The address is confirmed, but 0x34 has not been sent, so the read phase is still closed.
  auto r = client.PortReadCall(0x84);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(Violations(sim::ViolationKind::PortSequence), 1u);
  EXPECT_TRUE(scanner.trace().RegisterReads().empty());
}

TEST_F(PortProtocol, BulkReadOfTheFullLimitDeliversTheStream) {
  std::vector<uint8_t> stream(61440 + 100);
  // The values wrap at 256, and 61440 is 240 times 256, so the 100 bytes past the limit hold 0 to
  // 99.
  std::iota(stream.begin(), stream.end(), uint8_t{0});
  scanner.controller().engine.SetStreamSource(sim::StreamFromBytes(stream));
  WakeAndClear();

  ASSERT_TRUE(client.Setup(false, 61440));
  // The eight bytes of the block appear as eight writes to one port. The first two are 0 for a
  // read, and the last four are the length with the low byte first: 61440 is 0xF000, hence 0x00,
  // 0xF0, 0x00, 0x00.
  EXPECT_EQ(scanner.trace().PortWrites(),
            (Pairs{{0x82, 0x00}, {0x82, 0x00}, {0x82, 0x00}, {0x82, 0x00},
                   {0x82, 0x00}, {0x82, 0xF0}, {0x82, 0x00}, {0x82, 0x00}}));
  auto r = client.ReadFile(61440);
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->output, std::vector<uint8_t>(stream.begin(), stream.begin() + 61440));

  // The source has 100 bytes left: a short read, not a failure.
  ASSERT_TRUE(client.Setup(false, 4096));
  r = client.ReadFile(4096);
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->output, std::vector<uint8_t>(stream.end() - 100, stream.end()));
}

TEST_F(PortProtocol, BulkTransfersThatDisagreeWithTheSetupBlockAreRefused) {
  // Far more data than the cases ask for, so a refused read cannot be put down to an empty source.
  scanner.controller().engine.SetStreamSource(sim::StreamFromBytes(std::vector<uint8_t>(200000, 7)));
  WakeAndClear();

  // A set-up block beyond the limit is refused itself.
  auto setup = client.PortWriteCall(0x82, {0, 0, 0, 0, 0x01, 0xF0, 0, 0});
  ASSERT_TRUE(setup);
  EXPECT_FALSE(setup->ok);
  EXPECT_EQ(Violations(sim::ViolationKind::SetupBlock), 1u);
  // A malformed header or length is refused too.
  EXPECT_FALSE(client.PortWrite(0x82, {1, 0, 0, 0, 8, 0, 0, 0}));
  // Seven bytes instead of eight. The block before it has the right size, but its first two bytes
  // differ, while accepted blocks carry 0, 0 or 1, 1.
  EXPECT_FALSE(client.PortWrite(0x82, {0, 0, 0, 0, 8, 0, 0}));
  EXPECT_EQ(Violations(sim::ViolationKind::SetupBlock), 3u);

  struct Case {
    const char* name;
    // When false, no set-up block is sent and the two announced fields are not used.
    bool announce;
    bool announceWrite;
    uint32_t announced;
    bool doWrite;
    uint32_t length;
  };
  const Case cases[] = {
      {"read without a set-up block", false, false, 0, false, 512},
      {"write without a set-up block", false, false, 0, true, 512},
      {"read longer than announced", true, false, 512, false, 513},
      {"read shorter than announced", true, false, 512, false, 511},
      {"write of another length", true, true, 96, true, 95},
      {"read after a write set-up", true, true, 512, false, 512},
      {"write after a read set-up", true, false, 512, true, 512},
      {"61441 bytes after a 61440 announcement", true, false, 61440, false, 61441},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one scanner, so its count keeps growing and each case checks for an increase
    // of one.
    size_t before = Violations(sim::ViolationKind::BulkMismatch);
    if (c.announce) {
      ASSERT_TRUE(client.Setup(c.announceWrite, c.announced));
    }
    auto r = c.doWrite ? client.WriteFile(std::vector<uint8_t>(c.length, 1)) : client.ReadFile(c.length);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->output.empty());
    EXPECT_EQ(Violations(sim::ViolationKind::BulkMismatch), before + 1);
  }

  // Each transfer consumes its set-up block: a second read needs a new one.
  ASSERT_TRUE(client.Setup(false, 64));
  ASSERT_TRUE(client.ReadFile(64)->ok);
  // The source still has data, so the refusal comes from the used-up block.
  EXPECT_FALSE(client.ReadFile(64)->ok);
}

TEST_F(PortProtocol, BulkWriteWithFlushGoesToTheSink) {
  std::vector<uint8_t> sunk;
  scanner.controller().engine.SetStreamSink(
      [&](const uint8_t* d, size_t n) { sunk.insert(sunk.end(), d, d + n); });
  WakeAndClear();
  std::vector<uint8_t> data(96);
  std::iota(data.begin(), data.end(), uint8_t{1});
  ASSERT_TRUE(client.Setup(true, 96));
  // A write block starts with 1, 1 and gives its length as 0x60, which is 96.
  EXPECT_EQ(scanner.trace().PortWrites(),
            (Pairs{{0x82, 0x01}, {0x82, 0x01}, {0x82, 0x00}, {0x82, 0x00},
                   {0x82, 0x60}, {0x82, 0x00}, {0x82, 0x00}, {0x82, 0x00}}));
  // A flush between the set-up block and the data must not use up the block.
  ASSERT_TRUE(client.Flush()->ok);
  ASSERT_TRUE(client.WriteFile(data)->ok);
  EXPECT_EQ(sunk, data);
}

TEST_F(PortProtocol, MemoryTransfersUseTheAddressOfRegisters33To35) {
  WakeAndClear();
  // Motor-table pointer 255, 3, 0: the transfer starts at 0x400.
  ASSERT_TRUE(client.WriteRegister(33, 255));
  ASSERT_TRUE(client.WriteRegister(34, 3));
  ASSERT_TRUE(client.WriteRegister(35, 0));
  ASSERT_TRUE(client.WriteRegister(2, 0xA4));
  ASSERT_TRUE(client.PortWrite(0x87, {0x14}));
  // Register 36 is selected but not confirmed; the set-up block must be accepted in this state
  // too.
  ASSERT_TRUE(client.PortWrite(0x83, {36}));
  std::vector<uint8_t> table(232);
  std::iota(table.begin(), table.end(), uint8_t{3});
  ASSERT_TRUE(client.Setup(true, 232));
  ASSERT_TRUE(client.Flush()->ok);
  ASSERT_TRUE(client.WriteFile(table)->ok);
  EXPECT_EQ(scanner.controller().memory.Bytes(0x400, table.size()), table);
  // The table's first byte is 3, so a transfer that began one byte early would change this 0.
  EXPECT_EQ(scanner.controller().memory.Bytes(0x3FF, 1)[0], 0);

  // Reading back at the same pointer returns the same bytes.
  ASSERT_TRUE(client.Setup(false, 232));
  auto r = client.ReadFile(232);
  ASSERT_TRUE(r && r->ok);
  // The pointer registers were not written again, so the write must not have moved the starting
  // point.
  EXPECT_EQ(r->output, table);

  // With the memory bit cleared the same read is a stream read (no source: nothing).
  ASSERT_TRUE(client.WriteRegister(2, 0xA0));
  ASSERT_TRUE(client.Setup(false, 232));
  r = client.ReadFile(232);
  ASSERT_TRUE(r && r->ok);
  EXPECT_TRUE(r->output.empty());

  // Without this flag the loop would pass on a trace that holds no memory write at all.
  bool sawMemoryWrite = false;
  for (const auto& e : scanner.trace().Events()) {
    if (e.kind != sim::ControllerEventKind::MemoryWrite) continue;
    sawMemoryWrite = true;
    EXPECT_EQ(e.address, 0x400u);
    EXPECT_EQ(e.length, 232u);
  }
  EXPECT_TRUE(sawMemoryWrite);
}

TEST_F(PortProtocol, SelfTestPatternReadsBackWithoutSettingAnAddress) {
  WakeAndClear();
  ASSERT_TRUE(client.WriteRegister(2, 0xA4));
  // Registers 33 to 35 keep their initial values, so the write and the read must start at the same
  // default place.
  ASSERT_TRUE(client.Setup(true, 4096));
  ASSERT_TRUE(client.WriteFile(std::vector<uint8_t>(4096, 0x55))->ok);
  ASSERT_TRUE(client.Setup(false, 4096));
  auto r = client.ReadFile(4096);
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->output, std::vector<uint8_t>(4096, 0x55));
}

}  // namespace
