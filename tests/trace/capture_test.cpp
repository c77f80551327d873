// Reading captures: our recordings as tshark dissects them, USBPcap captures
// written from the published format, `trace show` and `trace diff`, and
// truncated or corrupt files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <sstream>

#include "support/run_command.h"
#include "trace_support.h"
#include "tools/trace/trace_report.h"

namespace tracetest {
namespace {

trace::Capture Load(const std::string& path) {
  trace::Capture capture;
  std::string error;
  EXPECT_TRUE(trace::ReadCapture(path, &capture, &error)) << error;
  return capture;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// One line per submission as tshark prints its fields, and the same from
// our reader: "type,bmRequestType,bRequest,wValue,wIndex,wLength,data" for
// control, "type,endpoint,length" for bulk.
std::vector<std::string> TsharkLines(const std::string& path, bool usbpcap) {
  const std::string filter = usbpcap ? "usb.irp_info.direction == 0" : "usb.urb_type == 83";
  const std::string command = "tshark -r '" + path + "' -Y '" + filter +
                              "' -T fields -E separator=, -e usb.transfer_type -e usb.bmRequestType "
                              "-e usb.setup.bRequest -e usb.setup.wValue -e usb.setup.wIndex -e usb.setup.wLength "
                              "-e usb.data_fragment -e usb.endpoint_address -e usb.urb_len -e usb.data_len 2>/dev/null";
  std::string out;
  EXPECT_EQ(test::RunCommand(command, &out), 0);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string OurLine(const trace::Transfer& t, bool usbpcap) {
  char text[256];
  const std::string data = Hex(t.out);
  if (t.type == trace::TransferType::Control) {
    // USBPcap has no URB length; its set-up packet's data are the set-up
    // bytes and the OUT data.
    if (usbpcap) {
      std::snprintf(text, sizeof text, "0x02,0x%02x,%u,0x%04x,%u,%u,%s,0x%02x,,%zu", t.RequestType(), t.Request(),
                    t.Value(), t.Index(), t.Length(), data.c_str(), t.endpoint, 8 + t.out.size());
    } else {
      std::snprintf(text, sizeof text, "0x02,0x%02x,%u,0x%04x,%u,%u,%s,0x%02x,%u,%zu", t.RequestType(), t.Request(),
                    t.Value(), t.Index(), t.Length(), data.c_str(), t.endpoint, t.requested, t.out.size());
    }
  } else if (usbpcap) {
    std::snprintf(text, sizeof text, "0x03,,,,,,,0x%02x,,%zu", t.endpoint, t.out.size());
  } else {
    std::snprintf(text, sizeof text, "0x03,,,,,,,0x%02x,%u,%zu", t.endpoint, t.requested, t.out.size());
  }
  return text;
}

class Decompressed : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = TempPath("colour.pcapng");
    std::vector<uint8_t> plain;
    gzFile in = gzopen(FixturePath(kFixtures[0]).c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buffer[1 << 16];
    for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) plain.insert(plain.end(), buffer, buffer + n);
    gzclose(in);
    WriteFile(path_, plain);
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

// tshark's USB dissector sees what we recorded: the set-up fields and data
// of every control transfer and the length of every bulk transfer.
TEST_F(Decompressed, TsharkDissectsTheRecording) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh)";
  const trace::Capture capture = Load(path_);
  const std::vector<std::string> dissected = TsharkLines(path_, false);
  ASSERT_EQ(dissected.size(), capture.transfers.size());
  size_t control = 0, bulk = 0;
  for (size_t i = 0; i < dissected.size(); ++i) {
    const trace::Transfer& t = capture.transfers[i];
    ASSERT_EQ(dissected[i], OurLine(t, false)) << "frame " << t.frame;
    (t.type == trace::TransferType::Control ? control : bulk)++;
  }
  EXPECT_GT(control, 1000u);
  EXPECT_GT(bulk, 10u);
}

// A USBPcap capture of the same session, written from its published
// format: tshark reads it as we wrote it, and our reader gives back the
// transfers, so show and diff work on Windows captures.
TEST_F(Decompressed, UsbPcapCaptureReadsAsTheSameSession) {
  const trace::Capture usbmon = Load(path_);
  const std::string windows = TempPath("windows.pcapng");
  WriteUsbPcap(usbmon.transfers, windows);
  const trace::Capture usbpcap = Load(windows);
  EXPECT_EQ(usbpcap.linkType, 249u);
  ASSERT_EQ(usbpcap.transfers.size(), usbmon.transfers.size());
  for (size_t i = 0; i < usbmon.transfers.size(); ++i) {
    const trace::Transfer& a = usbmon.transfers[i];
    const trace::Transfer& b = usbpcap.transfers[i];
    ASSERT_EQ(OurLine(a, true), OurLine(b, true)) << i;
    ASSERT_EQ(a.in, b.in) << i;
    ASSERT_EQ(a.status != 0, b.status != 0) << i;
  }
  if (HaveTshark()) {
    const std::vector<std::string> dissected = TsharkLines(windows, true);
    ASSERT_EQ(dissected.size(), usbpcap.transfers.size());
    for (size_t i = 0; i < dissected.size(); ++i) {
      ASSERT_EQ(dissected[i], OurLine(usbpcap.transfers[i], true)) << "packet of transfer " << i;
    }
  }
  bool differ = true;
  const std::string diff = trace::DiffCaptures(usbmon, "ours", usbpcap, "windows", {}, &differ);
  EXPECT_FALSE(differ) << diff;
  const std::string shown = trace::ShowCapture(usbpcap, "windows", {});
  EXPECT_NE(shown.find("USBPcap (link type 249)"), std::string::npos);
  EXPECT_NE(shown.find("== reference calibration"), std::string::npos);
  std::remove(windows.c_str());
}

// The phases come in the session's order, registers by name, bulk
// transfers by purpose; zscan prints the same report.
TEST_F(Decompressed, ShowNamesPhasesRegistersAndBulkPurposes) {
  const std::string shown = trace::ShowCapture(Load(path_), "colour", {});
  size_t at = 0;
  for (const char* phase : {"== open", "== lamp", "== front-end calibration", "== identity",
                            "== reference calibration", "== scan start", "== data", "== stop"}) {
    const size_t found = shown.find(phase, at);
    ASSERT_NE(found, std::string::npos) << phase << " missing or out of order in\n" << shown.substr(0, 3000);
    at = found;
  }
  for (const char* text : {"wake-up sequence a0 a8 50 58 90 98 c0 c8 90 98 e0 e8", "write linePeriod.lo (8) = 0x",
                           "(gamma and shading tables)", "(front-end calibration capture)", "(reference capture)",
                           "(image data)", "(motor table)", "read  eepromCommand (59)"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text;
  }
  std::string out;
  ASSERT_EQ(test::RunCommand(std::string(ZSCAN_PATH) + " trace show '" + FixturePath(kFixtures[0]) + "'", &out), 0);
  EXPECT_EQ(out, trace::ShowCapture(Load(FixturePath(kFixtures[0])), FixturePath(kFixtures[0]), {}));
}

// Two sessions at different resolutions differ in their scan start's
// programming, and zscan trace diff says where (exit status 1, as diff).
TEST(TraceDiff, NamesTheRegistersThatDifferByPhase) {
  std::string out;
  const std::string a = FixturePath(kFixtures[0]), b = FixturePath(kFixtures[3]);
  EXPECT_EQ(test::RunCommand(std::string(ZSCAN_PATH) + " trace diff '" + a + "' '" + b + "'", &out), 1);
  EXPECT_NE(out.find("== scan start: "), std::string::npos) << out;
  EXPECT_NE(out.find("resolution.lo (12)"), std::string::npos) << out;
  EXPECT_EQ(test::RunCommand(std::string(ZSCAN_PATH) + " trace diff '" + a + "' '" + a + "'", &out), 0);
}

// Damaged files: every cut and every corrupted length is an error with a
// message, never a crash or a capture read as whole.
TEST_F(Decompressed, TruncatedAndCorruptCapturesAreErrors) {
  const std::vector<uint8_t> good = ReadFile(path_);
  ASSERT_GT(good.size(), 4096u);
  struct Damage {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<Damage> cases;
  cases.push_back({"empty", {}, "the file is empty"});
  cases.push_back({"not a capture", std::vector<uint8_t>(100, 'x'), "not a capture"});
  cases.push_back({"cut in the section header", {good.begin(), good.begin() + 20}, "truncated pcapng section header"});
  cases.push_back({"cut in a packet", {good.begin(), good.begin() + 3001}, "the file is truncated"});
  std::vector<uint8_t> badLength = good;
  badLength.at(badLength.size() - 4) ^= 0x10;  // the last block's closing length
  cases.push_back({"block lengths disagree", badLength, "does not end with its length"});
  std::vector<uint8_t> badInterface(good.begin(), good.end());
  const size_t interface = good[4] | good[5] << 8;  // after the section header
  badInterface.at(interface + 8) = 1;  // the interface's link type becomes Ethernet
  badInterface.at(interface + 9) = 0;
  cases.push_back({"not USB", badInterface, "link type 1 is not a USB capture"});
  // Compressed, then cut.
  std::vector<uint8_t> packed = ReadFile(FixturePath(kFixtures[0]));
  packed.resize(packed.size() / 2);
  cases.push_back({"cut compressed", packed, "the compressed capture is truncated"});
  for (const Damage& d : cases) {
    trace::Capture capture;
    std::string error;
    EXPECT_FALSE(trace::ParseCapture(d.bytes.data(), d.bytes.size(), &capture, &error)) << d.what;
    EXPECT_NE(error.find(d.message), std::string::npos) << d.what << ": " << error;
  }
  // The same through zscan: a message and a usage error's status.
  const std::string cut = TempPath("cut.pcapng");
  WriteFile(cut, cases[3].bytes);
  std::string out;
  EXPECT_EQ(test::RunCommand(std::string(ZSCAN_PATH) + " trace show '" + cut + "' 2>&1", &out), 1);
  EXPECT_NE(out.find("the file is truncated"), std::string::npos) << out;
  EXPECT_NE(test::RunCommand(std::string(ZSCAN_PATH) + " -d 'replay:" + cut + "' -o /dev/null --format pnm 2>&1", &out),
            0);
  EXPECT_NE(out.find("the file is truncated"), std::string::npos) << out;
  std::remove(cut.c_str());
}

}  // namespace
}  // namespace tracetest
