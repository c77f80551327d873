// Replaying the committed recordings of the simulated scanner: each gives
// its recorded page byte for byte (or its recorded failure), and a change in
// the library's register programming, planted by editing one recorded
// request, is caught at that request with the register and both values.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "trace_support.h"
#include "tools/trace/replay.h"
#include "tools/trace/session_decoder.h"

namespace tracetest {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FixtureTest : public ::testing::TestWithParam<Fixture> {};

// With ZELTO_UPDATE_GOLDEN set, records the fixtures afresh (review the
// .expect diff); otherwise replays them.
TEST_P(FixtureTest, ReplayGivesTheRecordedPage) {
  const Fixture& f = GetParam();
  if (std::getenv("ZELTO_UPDATE_GOLDEN") != nullptr) {
    const std::string plain = TempPath(std::string(f.name) + ".pcapng");
    const Outcome recorded = RunScan(f, "embedded", plain);
    const std::vector<uint8_t> bytes = ReadFile(plain);
    std::remove(plain.c_str());
    gzFile out = gzopen(FixturePath(f).c_str(), "wb9");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    gzclose(out);
    std::ofstream(ExpectPath(f)) << OutcomeText(recorded);
    return;
  }
  const std::string expected = ReadText(ExpectPath(f));
  ASSERT_FALSE(expected.empty()) << "missing " << ExpectPath(f) << "; run with ZELTO_UPDATE_GOLDEN=1";
  std::string summary;
  std::vector<std::string> differences;
  const Outcome replayed = RunScan(f, "replay:" + FixturePath(f), "", &summary, &differences);
  EXPECT_EQ(OutcomeText(replayed), expected);
  EXPECT_TRUE(differences.empty()) << summary;
  EXPECT_EQ(summary.find("transfers more"), std::string::npos) << summary;
  EXPECT_EQ(f.deadChannel, !replayed.scanned) << replayed.error;
}

INSTANTIATE_TEST_SUITE_P(Recordings, FixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// The index in the recording (a still-image session) of the data-out byte of
// the first write to `reg` in `phase`, and the request number it is.
struct Planted {
  size_t transfer = 0;
  uint64_t request = 0;
  uint8_t value = 0;
};

Planted FindWrite(const trace::Capture& capture, trace::Phase phase, uint8_t reg) {
  const trace::DecodedSession s = trace::Decode(capture.transfers);
  for (const trace::Operation& op : s.operations) {
    if (op.phase == phase && op.kind == trace::OperationKind::RegisterWrite && op.reg == reg) {
      Planted p;
      p.transfer = op.last;
      p.value = op.value;
      for (size_t i = 0; i <= op.last; ++i) p.request += trace::IsChannelTransfer(capture.transfers[i]);
      return p;
    }
  }
  return {};
}

struct PlantedCase {
  const char* name;
  trace::Phase phase;
  uint8_t reg;
  const char* registerName;
};

class PlantedChangeTest : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedChangeTest, IsCaughtAtItsRequest) {
  const PlantedCase& c = GetParam();
  const Fixture& f = kFixtures[0];
  trace::Capture capture;
  std::string error;
  ASSERT_TRUE(trace::ReadCapture(FixturePath(f), &capture, &error)) << error;
  const Planted p = FindWrite(capture, c.phase, c.reg);
  ASSERT_NE(p.request, 0u) << "no write to " << c.registerName << " in " << trace::PhaseName(c.phase);
  // The recording now expects another value than the library writes.
  const uint8_t planted = static_cast<uint8_t>(p.value ^ 0x01);
  capture.transfers[p.transfer].out.at(0) = planted;
  const std::string edited = TempPath(std::string(c.name) + ".pcapng");
  WriteUsbmon(capture.transfers, edited);

  char values[64];
  std::snprintf(values, sizeof values, "expected write 0x%02x, actual write 0x%02x", planted, p.value);
  const std::string message = "request " + std::to_string(p.request) + " (capture frame " +
                              std::to_string(capture.transfers[p.transfer].frame) + "), phase " +
                              trace::PhaseName(c.phase) + ": register " + c.registerName + ": " + values;
  {
    std::string summary;
    std::vector<std::string> differences;
    const Outcome strict = RunScan(f, "replay:" + edited, "", &summary, &differences);
    EXPECT_FALSE(strict.scanned);
    ASSERT_EQ(differences.size(), 1u) << summary;
    EXPECT_EQ(differences[0], message);
  }
  {
    // Lenient: the one difference is listed and the page still comes.
    std::string summary;
    std::vector<std::string> differences;
    const Outcome lenient = RunScan(f, "replay-lenient:" + edited, "", &summary, &differences);
    EXPECT_EQ(OutcomeText(lenient), ReadText(ExpectPath(f)));
    ASSERT_EQ(differences.size(), 1u) << summary;
    EXPECT_EQ(differences[0], message + " (answered as recorded)");
  }
  std::remove(edited.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Registers, PlantedChangeTest,
    ::testing::Values(PlantedCase{"LinePeriod", trace::Phase::ScanStart, 8, "linePeriod.lo (8)"},
                      PlantedCase{"FrontEndGain", trace::Phase::FrontEndCalibration, 38, "frontEndData (38)"},
                      PlantedCase{"ReferenceResolution", trace::Phase::ReferenceCalibration, 12, "resolution.lo (12)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A session that takes another path than the recording (another
// resolution) ends at its first difference strictly, and leniently goes on
// while the recorded answers still fit.
TEST(Replay, AnotherRequestEndsStrictlyAndIsListedLeniently) {
  Fixture other = kFixtures[1];
  other.resolution = 300;
  std::vector<std::string> strict, lenient;
  std::string summary;
  EXPECT_FALSE(RunScan(other, "replay:" + FixturePath(kFixtures[1]), "", &summary, &strict).scanned);
  ASSERT_EQ(strict.size(), 1u) << summary;
  // The first change is the motor table for the other resolution.
  EXPECT_NE(strict[0].find("phase scan start: bulk write of 232 bytes (motor table): first difference at byte"),
            std::string::npos)
      << strict[0];
  RunScan(other, "replay-lenient:" + FixturePath(kFixtures[1]), "", &summary, &lenient);
  EXPECT_GT(lenient.size(), 1u) << summary;
  EXPECT_EQ(lenient[0], strict[0] + " (answered as recorded)");
}

// A trace that reaches its limit ends with a note; the scan goes on, and a
// replay of it says where the recording stops.
TEST(Recorder, SizeLimitEndsTheTraceWithANoteAndTheScanGoesOn) {
  const Fixture& f = kFixtures[1];
  const std::string path = TempPath("limited.pcapng");
  const Outcome recorded = RunScan(f, "embedded", path, nullptr, nullptr, 200 * 1024);
  EXPECT_TRUE(recorded.scanned) << recorded.error;
  EXPECT_TRUE(recorded.limitReached);
  EXPECT_EQ(OutcomeText(recorded), ReadText(ExpectPath(f)));
  EXPECT_LE(ReadFile(path).size(), 200u * 1024);

  trace::Capture capture;
  std::string error;
  ASSERT_TRUE(trace::ReadCapture(path, &capture, &error)) << error;
  EXPECT_TRUE(capture.cutShort);
  std::vector<std::string> differences;
  std::string summary;
  EXPECT_FALSE(RunScan(f, "replay:" + path, "", &summary, &differences).scanned);
  ASSERT_EQ(differences.size(), 1u) << summary;
  EXPECT_NE(differences[0].find("the recording ends here (its size limit cut it short)"), std::string::npos)
      << differences[0];
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tracetest
