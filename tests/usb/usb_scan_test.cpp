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
#include "support/run_command.h"

#ifndef SCANIMAGE_PREFIX
// Text set directly in front of the scanimage path with no space added, so a prefix that is a
// command or a variable setting has to bring its own trailing space.
#define SCANIMAGE_PREFIX ""
#endif

namespace {

namespace fs = std::filesystem;
using usbtest::EmulatedBus;

// The same ids are written out as text in zelto.conf, in ZELTO_USB_IDS and in the expected udev
// rule below; change them together.
constexpr uint16_t kVendor = 0x1234, kProduct = 0x5678;

// A file that cannot be opened yields an empty string, not an error, so two missing files compare
// equal. Tests that compare pages check the size as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A simulated scanner plugged in at one bus address.
struct PluggedScanner {
  // The bus keeps the raw address of `model`, so an object of this type must stay where it was
  // built; Plug holds it through a unique_ptr. `scanner` is declared before `model` because the
  // model is built on the scanner's device.
  explicit PluggedScanner(EmulatedBus& bus, uint8_t address, bool bulk = true)
      : scanner(Options()), model(scanner.device()) {
    bus.AddDevice(1, address, EmulatedBus::ScannerDescriptors(kVendor, kProduct, bulk), &model);
  }
  static sim::SimulatedScanner::Options Options() {
    sim::SimulatedScanner::Options o;
    // Two separate scanner instances deliver the same bytes only without noise, and the page
    // comparisons depend on that.
    o.noise = false;
    return o;
  }
  sim::SimulatedScanner scanner;
  usbtest::ScannerModel model;
};

class UsbScanTest : public ::testing::Test {
 protected:
  // The environment is set before a test starts any program, because zscan and scanimage inherit
  // it as child processes. The socket scanner listens in the same directory that ZELTO_DEVICE_DIR
  // names.
  void SetUp() override {
    // The EmulatedBus constructor throws outside the wrapper; checking first gives a readable
    // failure instead.
    ASSERT_TRUE(EmulatedBus::Available()) << "run under umockdev-wrapper";
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/zelto-usb-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0777);  // the permission test scans as another user
    // SANE's dll.conf lists the backends to load, so scanimage sees this one and not those
    // installed on the machine.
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

  // The reference stays valid when more scanners are plugged in: a growing vector moves the
  // pointers, not the scanners.
  PluggedScanner& Plug(uint8_t address, bool bulk = true) {
    plugged_.push_back(std::make_unique<PluggedScanner>(*bus_, address, bulk));
    return *plugged_.back();
  }

  // Runs a command line; its standard error in `err`, standard output in `out`.
  int Run(const std::string& command, std::string* out = nullptr, std::string* err = nullptr) {
    // One file serves all runs and is overwritten by the next command, so a caller that needs the
    // text takes it through `err` from the run itself.
    const std::string errFile = dir_ + "/stderr.txt";
    std::string text;
    const int status = test::RunCommand(command + " 2>" + errFile, &text);
    if (out != nullptr) *out = text;
    if (err != nullptr) *err = ReadFile(errFile);
    return status;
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
  // A second device on the same bus whose id is not in ZELTO_USB_IDS; it has to stay out of the
  // listings.
  std::vector<uint8_t> other = EmulatedBus::ScannerDescriptors(0xabcd, 0x0001);
  usbtest::ScannerModel unused(reference_->device());
  bus_->AddDevice(1, 9, other, &unused);
  std::string out, err;
  ASSERT_EQ(Zscan("-L", &out, &err), 0) << err;
  EXPECT_NE(out.find("device `usb:001:004' is a Gryphon USB scanner"), std::string::npos) << out;
  EXPECT_EQ(out.find("usb:001:009"), std::string::npos) << out;
  // Only configured ids are looked for; none is built in.
  ::setenv("ZELTO_USB_IDS", "0x1234:0x9999", 1);
  // Finding no device still counts as success: the exit status stays 0 and the listing just has no
  // usb: entry.
  ASSERT_EQ(Zscan("-L", &out, &err), 0) << err;
  EXPECT_EQ(out.find("usb:"), std::string::npos) << out;
  ::unsetenv("ZELTO_USB_IDS");
  ASSERT_EQ(Zscan("-L", &out, &err), 0) << err;
  EXPECT_EQ(out.find("usb:"), std::string::npos) << out;
#ifdef SCANIMAGE_PATH
  // ZELTO_USB_IDS is unset by now, so the backend can know the id only from the `usb` line in
  // zelto.conf.
  ASSERT_EQ(Run(std::string(SCANIMAGE_PREFIX) + SCANIMAGE_PATH + " -L", &out, &err), 0) << err;
  EXPECT_NE(out.find("`zelto:usb:001:004'"), std::string::npos) << out;
  EXPECT_EQ(out.find("usb:001:009"), std::string::npos) << out;
#endif
}

struct Page {
  const char* args;
};

// Both zscan and scanimage get these options word for word, so an entry has to be valid for both
// programs.
const Page kPages[] = {
    {"--mode Color --resolution 300"},
    {"--mode Gray --resolution 600"},
};

TEST_F(UsbScanTest, ZscanThroughUsbMatchesTheSocketPath) {
  Plug(4);
  const std::string usb = "-d usb:001:004", socket = "-d still-image:" + dir_ + "/devices";
  std::string out, err, ref;
  // Both scanners are brought to the same lamp state first, so that the two status texts can be
  // compared as a whole.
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
    // Guards the comparison below, which two empty pages would pass.
    EXPECT_GT(viaUsb.size(), 1000000u) << page.args;
    // Compared inside EXPECT_TRUE so that a mismatch prints a short message and not megabytes of
    // binary image data.
    EXPECT_TRUE(viaUsb == viaSocket) << page.args << ": the USB page differs";
  }
}

#ifdef SCANIMAGE_PATH
TEST_F(UsbScanTest, ScanimageThroughUsbMatchesTheSocketPath) {
  Plug(4);
  const std::string scanimage = std::string(SCANIMAGE_PREFIX) + SCANIMAGE_PATH + " --format=pnm ";
  for (const Page& page : kPages) {
    std::string viaUsb, viaSocket, err;
    // Without an output option scanimage writes the page to standard output, so the captured text
    // is the image itself.
    ASSERT_EQ(Run(scanimage + "-d zelto:usb:001:004 " + page.args, &viaUsb, &err), 0) << err;
    ASSERT_EQ(Run(scanimage + "-d zelto:still-image:" + dir_ + "/devices " + page.args, &viaSocket, &err), 0)
        << err;
    EXPECT_GT(viaUsb.size(), 1000000u) << page.args;
    EXPECT_TRUE(viaUsb == viaSocket) << page.args << ": the USB page differs";
  }
}
#endif

// A band across the bed, enough for several bulk transfers.
host::ScanRequest Band() {
  host::ScanRequest r;
  r.mode = host::ScanModeKind::Color;
  r.resolution = 300;
  // 30 mm at 300 dpi is 30 / 25.4 * 300, about 354 lines, which keeps the run short while passing
  // well beyond the sixth bulk IN transfer the faults aim at.
  r.heightMm = 30;
  return r;
}

// Scans `request` through a session to its end; false with the message.
bool ScanAll(host::Session& session, const host::ScanRequest& request, std::vector<uint8_t>* image,
             std::string* error) {
  host::ScanGeometry g;
  if (!session.StartScan(request, &g, error)) return false;
  // The width is widened to size_t before the multiplication, so that a large page does not
  // overflow 32 bits.
  image->assign(size_t{g.bytesPerLine} * g.lines, 0);
  const uint32_t chunk = 32;
  for (uint32_t y = 0; y < g.lines; y += chunk) {
    // The last chunk takes what is left: 100 lines are read as 32, 32, 32 and 4.
    const uint32_t n = std::min(chunk, g.lines - y);
    if (!session.ReadLines(image->data() + size_t{y} * g.bytesPerLine, n, error)) return false;
  }
  session.StopScan();
  return true;
}

TEST_F(UsbScanTest, FaultsEndTheScanClearlyAndTheNextScanWorks) {
  // Taken over the socket with the same request and without a Calibrate call, just like the scan
  // after each fault, so the two images can be compared byte for byte.
  std::vector<uint8_t> reference;
  {
    host::Session session;
    std::string error;
    host::DeviceAddress socket{host::DeviceKind::StillImage, dir_ + "/devices"};
    ASSERT_TRUE(session.Open(socket, &error)) << error;
    ASSERT_TRUE(ScanAll(session, Band(), &reference, &error)) << error;
  }
  struct Case {
    const char* name;
    usbtest::Faults faults;
    bool armBeforeCalibration;
    bool replug;  // the device comes back at a new address
    const char* message;
  };
  usbtest::Faults unplug, stall, hold;
  // The count is of URBs let through first: five bulk IN URBs are served and the sixth finds the
  // device gone. The stall below counts the same way.
  unplug.unplugAtBulkIn = 5;
  stall.stallAtBulkIn = 5;
  hold.holdControl = true;
  const Case cases[] = {
      {"unplugged mid-page", unplug, false, true, "was unplugged"},
      {"stalled bulk endpoint", stall, false, false, "stalled a bulk transfer; the halt was cleared"},
      {"control timeout", hold, true, false, "did not answer within 5 s"},
  };
  // No address is used twice. The first case takes 20 and replugs at 21, the stall case gets 22
  // and the control timeout 23.
  uint8_t address = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t current = address++;
    Plug(current);
    char name[16];
    std::snprintf(name, sizeof name, "001:%03u", current);
    std::string listError;
    usb::FindDevices({{kVendor, kProduct}}, &listError);  // umockdev's first-client descriptors
    // The baseline is taken after one listing, so that descriptors opened on first use and then
    // kept are not counted as a leak of the session.
    const size_t descriptors = EmulatedBus::OpenDescriptors();
    {
      host::Session session;
      std::string error;
      ASSERT_TRUE(session.Open({host::DeviceKind::Usb, "", name}, &error)) << error;
      // A held control transfer is meant to fail the calibration. The bulk faults wait until
      // calibration has succeeded, so that its own bulk transfers do not use up the countdown.
      if (c.armBeforeCalibration) bus_->SetFaults(1, current, c.faults);
      // The session runs inside this process, so its message is caught here. `error` is merely
      // checked for being filled; the wording is looked for in standard error.
      testing::internal::CaptureStderr();
      bool ok = session.Calibrate(&error);
      if (ok) {
        bus_->SetFaults(1, current, c.faults);
        std::vector<uint8_t> image;
        ok = ScanAll(session, Band(), &image, &error);
      }
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(ok);
      EXPECT_FALSE(error.empty());
      EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
    // Checked after the block has destroyed the session, since that is what has to close the
    // device.
    EXPECT_TRUE(EmulatedBus::DescriptorsBackTo(descriptors)) << "descriptors left open";
    // The removed device keeps its unplugged state, so the scanner returns as a new device at the
    // next address. Otherwise the same device goes on with its faults cleared.
    if (c.replug) {
      bus_->RemoveDevice(1, current);
      current = address++;
      Plug(current);
      std::snprintf(name, sizeof name, "001:%03u", current);
    } else {
      bus_->SetFaults(1, current, {});
    }
    host::Session session;
    std::string error;
    std::vector<uint8_t> image;
    ASSERT_TRUE(session.Open({host::DeviceKind::Usb, "", name}, &error)) << error;
    ASSERT_TRUE(ScanAll(session, Band(), &image, &error)) << error;
    EXPECT_TRUE(image == reference) << "the scan after the fault differs";
  }
}

TEST_F(UsbScanTest, DevicesThatCannotServeAreRefusedClearly) {
  Plug(4);
  Plug(7, /*bulk=*/false);
  Plug(8);
  usbtest::Faults busy;
  busy.claimErrno = EBUSY;
  // Claiming the interface fails with EBUSY, which is what the kernel reports when another program
  // holds it.
  bus_->SetFaults(1, 8, busy);
  struct Case {
    const char* device;
    const char* message;
    int status;  // zscan's exit status: the SANE status, as scanimage's
  };
  // 9 is SANE_STATUS_IO_ERROR and 3 is SANE_STATUS_DEVICE_BUSY. The second case names its device
  // by vendor and product id, the others by bus and address.
  const Case cases[] = {
      {"usb:001:007", "has no interface with one bulk IN and one bulk OUT endpoint", 9},
      {"usb:1234:9999", "no USB device with id 0x1234:0x9999 attached", 9},
      {"usb:001:008", "usb:001:008 is in use by another program", 3},
  };
  for (const Case& c : cases) {
    const std::string out = dir_ + "/page.pnm";
    std::string err;
    EXPECT_EQ(Zscan(std::string("-d ") + c.device + " --resolution 75 -o " + out, nullptr, &err), c.status);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.device << ": " << err;
    // The cases share one output path, so a file left behind by one would fail the later ones too.
    EXPECT_FALSE(fs::exists(out)) << c.device;
  }
  // The healthy device next to them scans.
  std::string err;
  EXPECT_EQ(Zscan("-d usb:001:004 --resolution 75 -y 20 -o " + dir_ + "/page.pnm", nullptr, &err), 0) << err;
}

// A device node the user may not open: zscan -L, zscan and the SANE backend
// name the node and the fix. As root, the programs run as nobody.
TEST_F(UsbScanTest, NoPermissionNamesTheNodeAndTheFix) {
  Plug(4);
  // Stays empty for an ordinary user, whom the node's mode already stops. Root passes any mode
  // check, so the programs have to drop to another user.
  std::string as;
  const std::string node = bus_->RootDir() + "/dev/bus/usb/001/004";
  if (::geteuid() == 0) {
    // The test bed itself (sysfs, umockdev's sockets) stays usable by
    // everyone; only the device node is root's, as without a udev rule.
    for (const auto& entry : fs::recursive_directory_iterator(bus_->RootDir())) {
      if (entry.path() != node) {
        fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
      }
    }
    // The recursive walk yields what is inside the directory but not the directory itself.
    fs::permissions(bus_->RootDir(), fs::perms::all, fs::perm_options::add);
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  ::chmod(node.c_str(), ::geteuid() == 0 ? 0644 : 0444);
  // Programs under the wrapper know the node by its usual /dev path, not by its place below the
  // test bed's root, so the message must name that one.
  const std::string advice = "no permission to open /dev/bus/usb/001/004: install the udev rule";
  std::string out, err;
  // The device is still listed and the exit status is 0; the missing permission shows up as advice
  // on standard error.
  ASSERT_EQ(Run(as + ZSCAN_PATH + " -L", &out, &err), 0) << err;
  EXPECT_NE(out.find("usb:001:004"), std::string::npos) << out;
  EXPECT_NE(err.find(advice), std::string::npos) << err;
  const std::string page = dir_ + "/page.pnm";
  EXPECT_EQ(Run(as + ZSCAN_PATH + " -d usb:001:004 --resolution 75 -o " + page, &out, &err), 11);  // access denied
  EXPECT_NE(err.find(advice), std::string::npos) << err;
  EXPECT_NE(err.find("ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"5678\""), std::string::npos) << err;
  // The directory is open to everyone, so the page is missing because zscan made none, not because
  // the other user could not write there.
  EXPECT_FALSE(fs::exists(page));
#ifdef SCANIMAGE_PATH
  // setpriv starts a program and does not understand NAME=value words; env in between lets a
  // prefix made of such settings work.
  const std::string scanimage = as + "env " + SCANIMAGE_PREFIX + SCANIMAGE_PATH;
  Run(scanimage + " -L", &out, &err);
  EXPECT_NE(err.find(advice), std::string::npos) << err;
  EXPECT_NE(Run(scanimage + " -d zelto:usb:001:004 --resolution 75 --format=pnm", &out, &err), 0);
  EXPECT_NE(err.find(advice), std::string::npos) << err;
#endif
}

}  // namespace
