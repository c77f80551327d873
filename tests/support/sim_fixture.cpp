/*
 * Gives a test a private temporary tree and a simulated scanner, reached through the device paths
 * and library calls a host uses. SimEnvironment comes first and points environment variables at
 * the tree; SimFixture::Start then has the scanner listen there before a handle is opened. The
 * access kind picks the device path, the endpoint and the OS version. The variables and the fast
 * clock's counters belong to the whole process, so two environments or clocks alive at once would
 * overwrite each other's.
 */
#include "support/sim_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "platform/test_seams.h"
#include "zeltold.h"

namespace zelto::simtest {

namespace {

// CreateFileA arguments a host uses for a device it talks to.
constexpr uint32_t kGenericReadWrite = 0xC0000000;
constexpr uint32_t kOpenExisting = 3;

constexpr const char* kRegistryHeader = "Windows Registry Editor Version 5.00\n\n";
constexpr const char* kImageKeyLine =
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image]\n";

// The temporary directory the test process started with; TMPDIR itself is
// pointed into each environment while it lives.
const std::string& OriginalTempBase() {
  // Read once, on the first call. MakeTempRoot makes that call before the constructor changes
  // TMPDIR, so later environments and the destructor still get the starting value.
  static const std::string base = [] {
    const char* value = std::getenv("TMPDIR");
    return std::string(value != nullptr && value[0] != '\0' ? value : "/tmp");
  }();
  return base;
}

std::string MakeTempRoot() {
  std::string pattern = OriginalTempBase() + "/zelto-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return {};
  return std::string(name.data());
}

}  // namespace

const char* AccessKindName(AccessKind kind) {
  switch (kind) {
    case AccessKind::StillImage: return "StillImage";
    case AccessKind::PrivateIoctl: return "PrivateIoctl";
    case AccessKind::Vxd: return "Vxd";
  }
  return "Unknown";
}

std::string AccessKindParamName(const ::testing::TestParamInfo<AccessKind>& info) {
  return AccessKindName(info.param);
}

uint32_t ExpectedAccessMethod(AccessKind kind) {
  switch (kind) {
    case AccessKind::StillImage: return 1;
    case AccessKind::PrivateIoctl: return 2;
    case AccessKind::Vxd: return 3;
  }
  return 0;
}

const char* DevicePathOf(AccessKind kind) {
  switch (kind) {
    case AccessKind::StillImage: return "\\\\.\\ZeltoSTI";
    case AccessKind::PrivateIoctl: return "\\\\.\\ZeltoIoctl";
    case AccessKind::Vxd: return "\\\\.\\Zeltop.vxd";
  }
  return "";
}

sim::EndpointKind EndpointOf(AccessKind kind) {
  switch (kind) {
    case AccessKind::StillImage: return sim::EndpointKind::StillImage;
    case AccessKind::PrivateIoctl: return sim::EndpointKind::PrivateIoctl;
    case AccessKind::Vxd: return sim::EndpointKind::Vxd;
  }
  return sim::EndpointKind::StillImage;
}

// ---------------------------------------------------------------------------

SimEnvironment::SimEnvironment() : root_(MakeTempRoot()) {
  // An empty root means mkdtemp failed. The paths stay empty and the destructor then has no tree
  // to remove.
  if (root_.empty()) {
    ADD_FAILURE() << "cannot create a temporary directory";
    return;
  }
  deviceDirectory_ = root_ + "/devices";
  registryPath_ = root_ + "/zelto.reg";
  std::filesystem::create_directories(deviceDirectory_);
  std::filesystem::create_directories(root_ + "/tmp");
  setenv("ZELTO_DEVICE_DIR", deviceDirectory_.c_str(), 1);
  setenv("ZELTO_REGISTRY", registryPath_.c_str(), 1);
  setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  SetOsVersion("win2k");
}

SimEnvironment::~SimEnvironment() {
  // These three are cleared whatever they held earlier, while TMPDIR goes back to its starting
  // value, or to /tmp if it had none.
  for (const char* name : {"ZELTO_DEVICE_DIR", "ZELTO_REGISTRY", "ZELTO_OS_VERSION"}) unsetenv(name);
  setenv("TMPDIR", OriginalTempBase().c_str(), 1);
  if (root_.empty()) return;
  // The error_code form reports a failed removal without throwing a filesystem error out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void SimEnvironment::SetOsVersion(const char* name) { setenv("ZELTO_OS_VERSION", name, 1); }

void SimEnvironment::WriteRegistryFile(const std::string& contents) {
  // Written beside and renamed into place, so a reader never sees half a file.
  const std::string partial = registryPath_ + ".partial";
  {
    // The inner block closes the stream, so the text is flushed before the rename.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  std::filesystem::rename(partial, registryPath_);
}

// Replaces the whole file. The value goes between the quotes as given: 3 yields the line
// "ImageMode"="3" under the Image key.
void SimEnvironment::WriteImageMode(const std::string& value) {
  WriteRegistryFile(std::string(kRegistryHeader) + kImageKeyLine + "\"ImageMode\"=\"" + value +
                    "\"\n");
}

void SimEnvironment::WriteImageKeyWithoutValue() {
  WriteRegistryFile(std::string(kRegistryHeader) + kImageKeyLine);
}

void SimEnvironment::RemoveRegistryFile() {
  std::error_code ignored;
  std::filesystem::remove(registryPath_, ignored);
}

// ---------------------------------------------------------------------------

SimFixture::SimFixture() = default;

// Handles are closed while the scanner is still listening. The scanner is null if Start never ran.
SimFixture::~SimFixture() {
  for (platform::Handle handle : hostHandles_) platform::CloseDevice(handle);
  if (scanner_) scanner_->Stop();
}

// A failed ASSERT leaves just this function, so a caller has to check HasFatalFailure before going
// on, as SimAccessTest::SetUp does.
void SimFixture::Start(AccessKind kind, const SimFixtureOptions& options) {
  kind_ = kind;
  scanner_ = std::make_unique<sim::SimulatedScanner>(options.scanner);
  ASSERT_TRUE(scanner_->Listen(environment_.deviceDirectory()))
      << "cannot listen in " << environment_.deviceDirectory();
  // Has to precede LD_OpenScanner below, and replaces the win2k default set by the environment.
  environment_.SetOsVersion(kind == AccessKind::Vxd ? "win95" : "win2k");
  // Vxd gets no lent handle, even when the options ask for one.
  if (kind != AccessKind::Vxd && options.lendHandle) {
    ASSERT_NE(LendHandle(), platform::kInvalidHandle);
  }
  if (options.openScanner) {
    ASSERT_EQ(LD_OpenScanner(), 1) << "status " << Status() << "\n" << trace().Dump();
    ASSERT_EQ(trace().ViolationCount(), 0u) << trace().Dump();
  }
}

// The fixture keeps each valid handle and closes it in its destructor. A failure is recorded
// without stopping the test, so callers must still check for the invalid handle.
platform::Handle SimFixture::OpenHostHandle() {
  const platform::Handle handle =
      platform::OpenDevicePath(DevicePathOf(kind_), kGenericReadWrite, 0, kOpenExisting, 0);
  EXPECT_NE(handle, platform::kInvalidHandle) << "cannot open " << DevicePathOf(kind_);
  if (handle != platform::kInvalidHandle) hostHandles_.push_back(handle);
  return handle;
}

platform::Handle SimFixture::LendHandle() {
  return LendHandle(kind_ == AccessKind::StillImage ? 1 : 2);
}

// The type is not compared with kind_, so a test can lend a handle under the other kind's number.
platform::Handle SimFixture::LendHandle(uint16_t type) {
  const platform::Handle handle = OpenHostHandle();
  if (handle == platform::kInvalidHandle) return handle;
  EXPECT_EQ(LD_SetIOHandle(reinterpret_cast<void*>(handle), type), 1);
  return handle;
}

// The sum is formed while the lock is held: after 4 counted calls it returns 5.
uint64_t SimFixture::NextCallIndex() {
  auto lock = scanner_->Lock();
  return scanner_->device().calls + 1;
}

sim::Trace& SimFixture::trace() { return scanner_->trace(); }
sim::FaultPlan& SimFixture::faults() { return scanner_->faults(); }

uint32_t SimFixture::Status() {
  // This value comes back if the library call leaves the code unwritten, since its result is not
  // looked at.
  uint32_t code = 0xFFFFFFFF;
  LD_GetScannerStatus(&code);
  return code;
}

void SimAccessTest::SetUp() {
  Start(GetParam(), Options());
  if (::testing::Test::HasFatalFailure()) return;
  // Drops the calls made while opening, so a test's trace starts with its own.
  trace().Clear();
}

// ---------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const PortAccess& access) {
  char text[32];
  std::snprintf(text, sizeof text, "%s(0x%02X, 0x%02X)", access.read ? "R" : "W", access.port,
                access.value);
  return out << text;
}

// Turns each call into one entry per data byte, in call order: a write of 07 5A to port 0x84
// becomes W(0x84, 0x07), W(0x84, 0x5A). Other endpoints and control codes are skipped.
std::vector<PortAccess> PortAccesses(const std::vector<sim::DriverCall>& calls) {
  std::vector<PortAccess> accesses;
  for (const sim::DriverCall& call : calls) {
    if (call.endpoint != sim::EndpointKind::StillImage || call.op != sim::kOpControl) continue;
    const bool read = call.code == sim::kIoctlReadRegisters;
    if (!read && call.code != sim::kIoctlWriteRegisters) continue;
    const auto port = static_cast<uint8_t>(call.port);
    // A call without data still gives one entry, with value 0.
    if (call.data.empty()) {
      accesses.push_back({read, port, 0});
      continue;
    }
    for (uint8_t byte : call.data) accesses.push_back({read, port, byte});
  }
  return accesses;
}

// ---------------------------------------------------------------------------

namespace {
// FastTick takes no argument, so its state has to live outside the FastClock object.
uint32_t g_fastClockStep = 0;
uint32_t g_fastClockNow = 0;
uint32_t g_fastClockReadings = 0;

// Time moves only when it is read, and the step is added first: a step of 10 gives 10, 20, 30.
uint32_t FastTick() {
  ++g_fastClockReadings;
  g_fastClockNow += g_fastClockStep;
  return g_fastClockNow;
}
}  // namespace

FastClock::FastClock(uint32_t step) {
  g_fastClockStep = step;
  g_fastClockNow = 0;
  g_fastClockReadings = 0;
  platform::test::SetTickSource(FastTick);
}

// The counters stay as they are, so Readings still answers until the next FastClock resets them.
FastClock::~FastClock() { platform::test::SetTickSource(nullptr); }

uint32_t FastClock::Readings() { return g_fastClockReadings; }

}  // namespace zelto::simtest
