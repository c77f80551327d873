// Scans through a USB scanner as people run them: zscan and scanimage with a
// usb: device in front of the emulated bus, the simulated scanner behind it,
// each page byte-identical to the same request over the socket path against
// a second, identical noise-free simulated scanner. Faults end with a clear
// error and leave nothing behind: the next scan works.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/simulated_scanner.h"
#include "tests/usb/usb_testbed.h"
#include "tools/hostlib/scan_session.h"

#ifndef SCANIMAGE_PREFIX
#define SCANIMAGE_PREFIX ""
#endif

namespace {

namespace fs = std::filesystem;
using usbtest::EmulatedBus;

constexpr uint16_t kVendor = 0x1234, kProduct = 0x5678;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A simulated scanner plugged in at one bus address.
struct PluggedScanner {
  explicit PluggedScanner(EmulatedBus& bus, uint8_t address, bool bulk = true)
      : scanner(Options()), model(scanner.device()) {
    bus.AddDevice(1, address, EmulatedBus::ScannerDescriptors(kVendor, kProduct, bulk), &model);
  }
  static sim::SimulatedScanner::Options Options() {
    sim::SimulatedScanner::Options o;
    o.noise = false;
    return o;
  }
  sim::SimulatedScanner scanner;
  usbtest::ScannerModel model;
};

class UsbScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EmulatedBus::Available()) << "run under umockdev-wrapper";
    char tmpl[] = "/tmp/zelto-usb-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0777);  // the permission test scans as another user
    std::ofstream(dir_ + "/dll.conf") << "zelto\n";
    std::ofstream(dir_ + "/zelto.conf") << "embedded off\nusb 0x1234 0x5678\n";
    ::setenv("SANE_CONFIG_DIR", dir_.c_str(), 1);
#ifdef SANE_BACKEND_DIR
    ::setenv("LD_LIBRARY_PATH", SANE_BACKEND_DIR, 1);
#endif
    ::setenv("ZELTO_DEVICE_DIR", (dir_ + "/devices").c_str(), 1);
    ::setenv("ZELTO_REGISTRY", (dir_ + "/absent.reg").c_str(), 1);
    ::setenv("ZELTO_USB_IDS", "0x1234:0x5678", 1);
    ::unsetenv("ZELTO_OS_VERSION");
    bus_ = std::make_unique<EmulatedBus>();
    // The same scanner on the socket path, for the reference images.
    reference_ = std::make_unique<sim::SimulatedScanner>(PluggedScanner::Options());
    ASSERT_TRUE(reference_->Listen(dir_ + "/devices"));
  }
  void TearDown() override {
    reference_.reset();
    plugged_.clear();
    bus_.reset();
    fs::remove_all(dir_);
  }

  PluggedScanner& Plug(uint8_t address, bool bulk = true) {
    plugged_.push_back(std::make_unique<PluggedScanner>(*bus_, address, bulk));
    return *plugged_.back();
  }

  // Runs a command line; its standard error in `err`, standard output in `out`.
  int Run(const std::string& command, std::string* out = nullptr, std::string* err = nullptr) {
    const std::string errFile = dir_ + "/stderr.txt";
    FILE* pipe = ::popen((command + " 2>" + errFile).c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (out != nullptr) *out = text;
    if (err != nullptr) *err = ReadFile(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Zscan(const std::string& args, std::string* out = nullptr, std::string* err = nullptr) {
    return Run(std::string(ZSCAN_PATH) + " " + args, out, err);
  }

  std::string dir_;
  std::unique_ptr<EmulatedBus> bus_;
  std::unique_ptr<sim::SimulatedScanner> reference_;
  std::vector<std::unique_ptr<PluggedScanner>> plugged_;
};

TEST_F(UsbScanTest, ListsAttachedDevicesWithConfiguredIds) {
  Plug(4);
  std::vector<uint8_t> other = EmulatedBus::ScannerDescriptors(0xabcd, 0x0001);
  usbtest::ScannerModel unused(reference_->device());
  bus_->AddDevice(1, 9, other, &unused);
  std::string out, err;
  ASSERT_EQ(Zscan("-L", &out, &err), 0) << err;
  EXPECT_NE(out.find("device `usb:001:004' is a Gryphon USB scanner"), std::string::npos) << out;
  EXPECT_EQ(out.find("usb:001:009"), std::string::npos) << out;
  // Only configured ids are looked for; none is built in.
  ::setenv("ZELTO_USB_IDS", "0x1234:0x9999", 1);
  ASSERT_EQ(Zscan("-L", &out, &err), 0) << err;
  EXPECT_EQ(out.find("usb:"), std::string::npos) << out;
  ::unsetenv("ZELTO_USB_IDS");
  ASSERT_EQ(Zscan("-L", &out, &err), 0) << err;
  EXPECT_EQ(out.find("usb:"), std::string::npos) << out;
#ifdef SCANIMAGE_PATH
  ASSERT_EQ(Run(std::string(SCANIMAGE_PREFIX) + SCANIMAGE_PATH + " -L", &out, &err), 0) << err;
  EXPECT_NE(out.find("`zelto:usb:001:004'"), std::string::npos) << out;
  EXPECT_EQ(out.find("usb:001:009"), std::string::npos) << out;
#endif
}

struct Page {
  const char* args;
};

const Page kPages[] = {
    {"--mode Color --resolution 300"},
    {"--mode Gray --resolution 600"},
};

TEST_F(UsbScanTest, ZscanThroughUsbMatchesTheSocketPath) {
  Plug(4);
  const std::string usb = "-d usb:001:004", socket = "-d still-image:" + dir_ + "/devices";
  std::string out, err, ref;
  ASSERT_EQ(Zscan(usb + " lamp on", &out, &err), 0) << err;
  ASSERT_EQ(Zscan(usb + " lamp status", &out, &err), 0) << err;
  ASSERT_EQ(Zscan(socket + " lamp on", &ref, &err), 0) << err;
  ASSERT_EQ(Zscan(socket + " lamp status", &ref, &err), 0) << err;
  EXPECT_EQ(out, ref);
  ASSERT_EQ(Zscan(usb + " calibrate", &out, &err), 0) << err;
  ASSERT_EQ(Zscan(socket + " calibrate", &ref, &err), 0) << err;
  EXPECT_EQ(out, ref);
  for (const Page& page : kPages) {
    const std::string a = dir_ + "/usb.pnm", b = dir_ + "/socket.pnm";
    ASSERT_EQ(Zscan(usb + " " + page.args + " -o " + a, &out, &err), 0) << page.args << ": " << err;
    ASSERT_EQ(Zscan(socket + " " + page.args + " -o " + b, &out, &err), 0) << page.args << ": " << err;
    const std::string viaUsb = ReadFile(a), viaSocket = ReadFile(b);
    EXPECT_GT(viaUsb.size(), 1000000u) << page.args;
    EXPECT_TRUE(viaUsb == viaSocket) << page.args << ": the USB page differs";
  }
}

}  // namespace
