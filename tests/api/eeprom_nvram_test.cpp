// EEPROM word operations, LD_EEPROMControl and the NVRAM window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "api/library.h"
#include "api/eeprom_nvram.h"
#include "chip/eeprom.h"
#include "devexports_support.h"
#include "sim/protocol.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace {

using zelto::simtest::AccessKind;
using zelto::simtest::SimAccessTest;
using devexports_test::ControllerAccesses;
using devexports_test::WritesTo;

// A recognisable word for every EEPROM address.
uint16_t Pattern(size_t address) { return static_cast<uint16_t>(0xA000 + address * 0x0101); }

// Starts each case from an EEPROM in which all 256 words differ. The low byte of a word is its
// address and the high byte is the address plus 0xA0 modulo 256: word 18 is 0xA000 + 0x1212 =
// 0xB212. A write to the wrong address or with its bytes swapped therefore shows up when the whole
// memory is compared.
class EepromTest : public SimAccessTest {
 protected:
  void SetUp() override {
    // The base class goes first, because seeding needs the scanner it provides.
    SimAccessTest::SetUp();
    SeedPattern();
  }
  // Stores the words straight into the simulated chip instead of going through the exports. This
  // leaves no writes to register 59 in the trace, which the exact command list in
  // ControlWritesAndReadsWords depends on.
  void SeedPattern() {
    // One lock covers the whole loop and is released on return, before the test calls an export.
    auto lock = scanner().Lock();
    for (size_t a = 0; a < 256; ++a) {
      scanner().controller().eeprom.SetWord(static_cast<uint8_t>(a), Pattern(a));
    }
  }
  // Copies all the words out under one lock, so the comparison works on a single consistent
  // snapshot.
  std::array<uint16_t, 256> Words() {
    auto lock = scanner().Lock();
    std::array<uint16_t, 256> words{};
    for (size_t a = 0; a < 256; ++a) words[a] = scanner().controller().eeprom.Word(static_cast<uint8_t>(a));
    return words;
  }
  // Number of writes the simulated chip turned down. A zero shows that each write command was
  // preceded by what the chip demands, which the stored words alone would not prove.
  uint32_t Refused() {
    auto lock = scanner().Lock();
    return scanner().controller().eeprom.RefusedWrites();
  }
  // The words expected after a change of some of them.
  static std::array<uint16_t, 256> Expected(std::vector<std::pair<uint8_t, uint16_t>> changes) {
    // Begins with the seeded pattern and overlays the changes, so an empty list means that no word
    // may have changed. If an address is listed twice, the later entry wins.
    std::array<uint16_t, 256> words{};
    for (size_t a = 0; a < 256; ++a) words[a] = Pattern(a);
    for (const auto& [address, word] : changes) words[address] = word;
    return words;
  }
};

// Direction 1 writes the word. The other values tried here, 0, 2 and 0xFFFFFFFF, all read it.
TEST_P(EepromTest, ControlWritesAndReadsWords) {
  uint16_t word = 0x1234;
  ASSERT_EQ(LD_EEPROMControl(46, &word, 1), 1);
  word = 0x0BAD;
  ASSERT_EQ(LD_EEPROMControl(47, &word, 1), 1);
  EXPECT_EQ(Words(), Expected({{46, 0x1234}, {47, 0x0BAD}}));
  EXPECT_EQ(Refused(), 0u);

  for (uint32_t direction : {0u, 2u, 0xFFFFFFFFu}) {
    // Cleared before each read, so a call that returned 1 without storing a result would fail the
    // next check.
    word = 0;
    ASSERT_EQ(LD_EEPROMControl(46, &word, direction), 1);
    EXPECT_EQ(word, 0x1234) << direction;
  }
  // Address 200 lies outside the NVRAM window of words 18 to 47, so this export is not confined to
  // that window.
  ASSERT_EQ(LD_EEPROMControl(200, &word, 2), 1);
  EXPECT_EQ(word, Pattern(200));
  EXPECT_EQ(Status(), 0u);
  // A write is prepare (3) then write (2); a read is the read command (1).
  EXPECT_EQ(WritesTo(trace(), 59), (std::vector<uint8_t>{3, 2, 3, 2, 1, 1, 1, 1}));
}

// One NVRAM write: the byte offset into the window, the bytes to store, and only those words that
// should differ from the pattern afterwards.
struct WriteCase {
  uint32_t offset;
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint8_t, uint16_t>> changes;
};

// Byte offset n belongs to word 18 + n / 2, with even offsets in the low byte and odd ones in the
// high byte. Offset 56 gives word 46, so the bytes 0x34, 0x12 become 0x1234. Where a request
// covers only half a word, the other half must keep its value: 0xAB at offset 0 turns 0xB212 into
// 0xB2AB.
TEST_P(EepromTest, NvramWriteMapsBytesOntoWords) {
  const uint16_t w18 = Pattern(18), w20 = Pattern(20), w47 = Pattern(47);
  const std::vector<WriteCase> cases = {
      {0, {0xAB}, {{18, static_cast<uint16_t>((w18 & 0xFF00) | 0xAB)}}},
      {1, {0xAB}, {{18, static_cast<uint16_t>((w18 & 0x00FF) | 0xAB00)}}},
      {1, {0x01, 0x02, 0x03, 0x04},
       {{18, static_cast<uint16_t>((w18 & 0x00FF) | 0x0100)},
        {19, 0x0302},
        {20, static_cast<uint16_t>((w20 & 0xFF00) | 0x04)}}},
      {2, {0x11, 0x22}, {{19, 0x2211}}},
      {4, {0x11, 0x22, 0x33}, {{20, 0x2211}, {21, static_cast<uint16_t>((Pattern(21) & 0xFF00) | 0x33)}}},
      {56, {0x34, 0x12, 0x78, 0x56}, {{46, 0x1234}, {47, 0x5678}}},
      {59, {0xEE}, {{47, static_cast<uint16_t>((w47 & 0x00FF) | 0xEE00)}}},
  };
  for (const WriteCase& c : cases) {
    // Seeded again for each case, since the expected words are built from the untouched pattern
    // and must not include changes made by the case before.
    SeedPattern();
    trace().Clear();
    // The count is passed by pointer, and after success it must still equal the number of bytes
    // requested.
    uint32_t count = static_cast<uint32_t>(c.bytes.size());
    ASSERT_EQ(WriteNVRAM(c.bytes.data(), c.offset, &count), 1) << "offset " << c.offset;
    EXPECT_EQ(count, c.bytes.size());
    EXPECT_EQ(Words(), Expected(c.changes)) << "offset " << c.offset << ", " << c.bytes.size() << " bytes";
    EXPECT_EQ(Status(), 0u);
  }
  // Checked once after all the cases, because reseeding sets the words but the refusals of every
  // case should be zero in total.
  EXPECT_EQ(Refused(), 0u);
}

// The window is 60 bytes, which is 30 words of two bytes at addresses 18 to 47. A request for all
// of it has no partial word at either end, so nothing needs to be read back and merged.
TEST_P(EepromTest, NvramWholeWindow) {
  std::vector<uint8_t> bytes(60);
  // The values run from 1 to 178 without wrapping, so all 60 bytes differ and a misplaced one is
  // noticed.
  for (size_t i = 0; i < 60; ++i) bytes[i] = static_cast<uint8_t>(i * 3 + 1);
  uint32_t count = 60;
  ASSERT_EQ(WriteNVRAM(bytes.data(), 0, &count), 1);
  std::vector<std::pair<uint8_t, uint16_t>> changes;
  for (uint8_t w = 18; w <= 47; ++w) {
    // Index of the word's low byte: word 18 starts at byte 0 and word 47 at byte 58.
    const size_t k = (w - 18) * 2u;
    changes.push_back({w, static_cast<uint16_t>(bytes[k] | (bytes[k + 1] << 8))});
  }
  EXPECT_EQ(Words(), Expected(changes));
  // Whole words only: 30 prepares and 30 writes, no read.
  EXPECT_EQ(WritesTo(trace(), 59).size(), 60u);

  trace().Clear();
  // Four bytes longer than the request. The 0xEE at index 60 shows whether the read stores past
  // the count it was given.
  std::vector<uint8_t> back(64, 0xEE);
  count = 60;
  ASSERT_EQ(ReadNVRAM(back.data(), 0, &count), 1);
  EXPECT_EQ(count, 60u);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 60), bytes);
  EXPECT_EQ(back[60], 0xEE);
  // One read command for each of the 30 words, with no prepare or write among them.
  EXPECT_EQ(WritesTo(trace(), 59), std::vector<uint8_t>(30, 1));
  // Register 56 takes the word address, so the transfer starts at the first word of the window and
  // ends at the last.
  EXPECT_EQ(WritesTo(trace(), 56).front(), 18);
  EXPECT_EQ(WritesTo(trace(), 56).back(), 47);
}

// Reads use the same mapping as writes and may start or stop in the middle of a word. Three bytes
// from offset 1 are the high byte of word 18 and both bytes of word 19: 0xB2, 0x13, 0xB3.
TEST_P(EepromTest, NvramReadMapsWordsOntoBytes) {
  struct Case {
    uint32_t offset;
    std::vector<uint8_t> expected;
  };
  auto lo = [](size_t w) { return static_cast<uint8_t>(Pattern(w) & 0xFF); };
  auto hi = [](size_t w) { return static_cast<uint8_t>(Pattern(w) >> 8); };
  const std::vector<Case> cases = {
      {0, {lo(18)}},
      {1, {hi(18)}},
      {1, {hi(18), lo(19), hi(19)}},
      {1, {hi(18), lo(19), hi(19), lo(20)}},
      {2, {lo(19), hi(19)}},
      {58, {lo(47), hi(47)}},
      {59, {hi(47)}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> back(c.expected.size() + 1, 0xEE);
    uint32_t count = static_cast<uint32_t>(c.expected.size());
    ASSERT_EQ(ReadNVRAM(back.data(), c.offset, &count), 1);
    EXPECT_EQ(count, c.expected.size());
    back.pop_back();
    EXPECT_EQ(back, c.expected) << "offset " << c.offset << ", " << c.expected.size() << " bytes";
  }
  // Reading must leave all the words as they were, including those of which only one byte was
  // asked for.
  EXPECT_EQ(Words(), Expected({}));
}

// A refused request returns 0 and leaves the count, the buffer, the last error code and the device
// alone. The pair 0xFFFFFFFF and 1 matters because its 32-bit sum wraps to 0, so comparing the sum
// with 60 would not be enough. Offsets 59, 50, 1 and 30 are paired with counts that each end at
// 61, one byte too far.
TEST_P(EepromTest, BadNvramRequestsAreRefusedWithoutTouchingCodeOrDevice) {
  struct Case {
    uint32_t offset;
    uint32_t count;
  };
  // Count outside 1..60, offset past 59, and requests that run past the
  // window's last byte.
  const Case cases[] = {{0, 0},  {0, 61},  {0, 0xFFFFFFFF}, {0, 0x80000000}, {60, 1},
                        {0xFFFFFFFF, 1}, {59, 2}, {50, 11}, {1, 60},   {30, 31}};
  std::vector<uint8_t> data(128, 0x5A);
  // A preset code that would be lost if a refusal either cleared the status or set a code of its
  // own.
  zelto::g_library.driver.lastErrorCode = 7;
  for (const Case& c : cases) {
    uint32_t count = c.count;
    EXPECT_EQ(WriteNVRAM(data.data(), c.offset, &count), 0) << c.offset << "+" << c.count;
    EXPECT_EQ(count, c.count);
    // Restored so that the read is tried with the same count even if the write changed it.
    count = c.count;
    EXPECT_EQ(ReadNVRAM(data.data(), c.offset, &count), 0) << c.offset << "+" << c.count;
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(Status(), 7u);
  }
  EXPECT_EQ(ControllerAccesses(trace()), 0u);
  EXPECT_EQ(data, std::vector<uint8_t>(128, 0x5A));
  EXPECT_EQ(Words(), Expected({}));

  // The largest requests that fit are served.
  uint32_t count = 1;
  // 59 + 1 and 50 + 10 both end at exactly 60, the closest accepted neighbours of the refused 59 +
  // 2 and 50 + 11.
  EXPECT_EQ(ReadNVRAM(data.data(), 59, &count), 1);
  count = 10;
  EXPECT_EQ(ReadNVRAM(data.data(), 50, &count), 1);
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(EepromTest);

// On a closed scanner the exports return 0 and set code 1, unlike a bad range, which keeps the
// earlier code. The caller's word, count and data stay untouched and the controller sees no
// access.
TEST(EepromClosed, ExportsNeedAnOpenScanner) {
  zelto::simtest::SimFixture fixture;
  zelto::simtest::SimFixtureOptions options;
  options.openScanner = false;
  fixture.Start(AccessKind::StillImage, options);
  fixture.trace().Clear();
  uint16_t word = 0x4444;
  std::vector<uint8_t> data(4, 0x77);
  uint32_t count = 4;
  // Set to 5 before each call, because a 1 left by the previous export would hide one that failed
  // to set the code.
  zelto::g_library.driver.lastErrorCode = 5;
  EXPECT_EQ(LD_EEPROMControl(46, &word, 2), 0);
  EXPECT_EQ(zelto::simtest::SimFixture::Status(), 1u);
  zelto::g_library.driver.lastErrorCode = 5;
  EXPECT_EQ(ReadNVRAM(data.data(), 0, &count), 0);
  EXPECT_EQ(zelto::simtest::SimFixture::Status(), 1u);
  zelto::g_library.driver.lastErrorCode = 5;
  EXPECT_EQ(WriteNVRAM(data.data(), 1, &count), 0);
  EXPECT_EQ(zelto::simtest::SimFixture::Status(), 1u);
  EXPECT_EQ(word, 0x4444);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(data, std::vector<uint8_t>(4, 0x77));
  EXPECT_EQ(ControllerAccesses(fixture.trace()), 0u);
}

// No pattern is seeded here, so the words come from a new simulated EEPROM, where an unwritten
// word reads 0xFFFF.
TEST(EepromNewScanner, ReferenceWordsStartErased) {
  zelto::simtest::SimFixture fixture;
  fixture.Start(AccessKind::PrivateIoctl);
  uint16_t word = 0;
  ASSERT_EQ(LD_EEPROMControl(46, &word, 2), 1);
  EXPECT_EQ(word, 0xFFFF);
  ASSERT_EQ(LD_EEPROMControl(47, &word, 2), 1);
  EXPECT_EQ(word, 0xFFFF);
}

// A controller whose EEPROM status never answers: every wait on register 59
// ends at its bound, and the operation reports a transport failure.
class EepromDeadTest : public SimAccessTest {};

TEST_P(EepromDeadTest, WaitsEndAtTheBoundWithCodeOne) {
  {
    // The lock is confined to this block so that it is released before the exports run.
    auto lock = scanner().Lock();
    scanner().controller().eeprom.SetUnresponsive(true);
  }
  // Each reading moves the clock on by 1000 ms, so a 30 s wait ends after about 30 readings
  // instead of taking real time.
  zelto::simtest::FastClock clock(1000);
  uint16_t word = 0x1111;
  EXPECT_EQ(LD_EEPROMControl(46, &word, 2), 0);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(word, 0xFFFF);  // an unusable value, not a stale one
  // The export has already moved the pending error into the code, so nothing is left for the next
  // call to report.
  EXPECT_EQ(zelto::g_library.transport.pendingError, 0u);

  word = 0x2222;
  EXPECT_EQ(LD_EEPROMControl(46, &word, 1), 0);
  EXPECT_EQ(Status(), 1u);
  // Abandoned after the prepare: no address, data or write command followed.
  EXPECT_TRUE(WritesTo(trace(), 56).size() == 1);  // only the read's address

  std::vector<uint8_t> data(4, 0x33);
  uint32_t count = 4;
  EXPECT_EQ(WriteNVRAM(data.data(), 0, &count), 0);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(ReadNVRAM(data.data(), 0, &count), 0);
  EXPECT_EQ(Status(), 1u);

  // The internal operations report it too.
  EXPECT_EQ(zelto::EepromReadWord(zelto::g_library.transport, 20, &word), 0u);
  EXPECT_EQ(zelto::EepromWriteWord(zelto::g_library.transport, 20, 0x0102), 0u);
  EXPECT_EQ(zelto::g_library.transport.pendingError, 1u);
  zelto::g_library.transport.pendingError = 0;

  // The bound is 30 s of the tick counter, not a count of reads.
  EXPECT_GE(zelto::simtest::FastClock::Readings(), 30u);
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(EepromDeadTest);

// A transport failure in the middle of an NVRAM write: the words already
// stored stay, the export stops at the failed word with code 1. The VxD
// channel never reports transport failures, so only the handle methods.
class NvramTransportTest : public SimAccessTest {};

TEST_P(NvramTransportTest, StopsAtTheFailedWordAndKeepsEarlierOnes) {
  {
    auto lock = scanner().Lock();
    // Only the words around the write are seeded: the three it covers and one beyond.
    for (uint8_t a = 18; a <= 21; ++a) scanner().controller().eeprom.SetWord(a, Pattern(a));
  }
  // Count the driver calls of one word write.
  uint16_t word = Pattern(30);
  // The cost of one word is measured rather than fixed, so the test does not depend on how many
  // driver calls each access method needs.
  const size_t before = trace().CallCount();
  ASSERT_EQ(LD_EEPROMControl(30, &word, 1), 1);
  const size_t perWord = trace().CallCount() - before;

  const std::vector<uint8_t> data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  // If the last call so far was number 100 and a word takes 12 calls, the first word uses 101 to
  // 112 and the failure hits 114, the second call for word 19. Word 18 is then complete and word
  // 19 has barely begun.
  faults().FailCall(trace().Calls().back().index + perWord + 2);  // inside the second word
  uint32_t count = 6;
  EXPECT_EQ(WriteNVRAM(data.data(), 0, &count), 0);
  EXPECT_EQ(Status(), 1u);
  auto lock = scanner().Lock();
  // The bytes 0x01, 0x02 form 0x0201. Words 19 and 20 keep the pattern, so the failed word is not
  // half stored and the one after it is not attempted.
  EXPECT_EQ(scanner().controller().eeprom.Word(18), 0x0201);
  EXPECT_EQ(scanner().controller().eeprom.Word(19), Pattern(19));
  EXPECT_EQ(scanner().controller().eeprom.Word(20), Pattern(20));
}

TEST_P(NvramTransportTest, FailingChannelEndsTheStatusWaitAtOnce) {
  // With a step of 1 ms, running into the time limit would show up as a huge number of readings.
  zelto::simtest::FastClock clock(1);  // a wait to the bound would take 30000 readings
  faults().FailOp(sim::kOpControl);
  uint16_t word = 0x1111;
  EXPECT_EQ(LD_EEPROMControl(46, &word, 2), 0);
  EXPECT_EQ(Status(), 1u);
  word = 0x2222;
  EXPECT_EQ(LD_EEPROMControl(46, &word, 1), 0);
  EXPECT_EQ(Status(), 1u);
  // Covers both exports above. The wait has to notice the failed channel itself instead of polling
  // until the time is up.
  EXPECT_LT(zelto::simtest::FastClock::Readings(), 10u);
  // The internal word operations report the failure themselves, also on the
  // still-image channel, where a failed status read gives 0xFF and so looks
  // like an accepted command.
  EXPECT_EQ(zelto::EepromReadWord(zelto::g_library.transport, 46, &word), 0u);
  EXPECT_EQ(word, 0xFFFF);
  EXPECT_EQ(zelto::EepromWriteWord(zelto::g_library.transport, 46, 0x1234), 0u);
  // No export ran after the word operations, so the failure is still pending.
  EXPECT_EQ(zelto::g_library.transport.pendingError, 1u);
}

INSTANTIATE_TEST_SUITE_P(HandleMethods, NvramTransportTest,
                         ::testing::Values(AccessKind::StillImage, AccessKind::PrivateIoctl),
                         zelto::simtest::AccessKindParamName);

// The EEPROM keeps its words in a file across restarts of the simulated
// scanner.
TEST(EepromPersistence, WordsSurviveARestart) {
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps test runs that share a temporary directory from using the same file.
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/zelto-eeprom-" +
                           std::to_string(::getpid()) + ".bin";
  // A file left by an aborted run would bring old words with it, and the check that word 45 is
  // still erased depends on a fresh start.
  std::remove(path.c_str());
  {
    zelto::simtest::SimFixture fixture;
    zelto::simtest::SimFixtureOptions options;
    options.scanner.eepromPath = path;
    fixture.Start(AccessKind::StillImage, options);
    const std::vector<uint8_t> data{0x10, 0x20, 0x30, 0x40};
    uint32_t count = 4;
    // Offset 56 is the low byte of word 46, so the four bytes become 0x2010 in word 46 and 0x4030
    // in word 47.
    ASSERT_EQ(WriteNVRAM(data.data(), 56, &count), 1);
    uint16_t word = 0xCAFE;
    ASSERT_EQ(LD_EEPROMControl(100, &word, 1), 1);
    // The scanner is closed and its handle cleared while the first fixture still exists, so the
    // second block starts without an open device.
    ASSERT_EQ(LD_CloseScanner(), 1);
    ASSERT_EQ(LD_ClearIOHandle(), 1);
  }
  {
    zelto::simtest::SimFixture fixture;
    zelto::simtest::SimFixtureOptions options;
    options.scanner.eepromPath = path;
    // Opened through another access method, which shows that the words belong to the file and not
    // to the channel that wrote them.
    fixture.Start(AccessKind::PrivateIoctl, options);
    uint16_t word = 0;
    ASSERT_EQ(LD_EEPROMControl(46, &word, 2), 1);
    EXPECT_EQ(word, 0x2010);
    ASSERT_EQ(LD_EEPROMControl(47, &word, 2), 1);
    EXPECT_EQ(word, 0x4030);
    ASSERT_EQ(LD_EEPROMControl(100, &word, 2), 1);
    EXPECT_EQ(word, 0xCAFE);
    // Word 45 was not written in the first run, so the file must bring it back as erased and not
    // as zero.
    ASSERT_EQ(LD_EEPROMControl(45, &word, 2), 1);
    EXPECT_EQ(word, 0xFFFF);
  }
  std::remove(path.c_str());
}

}  // namespace
