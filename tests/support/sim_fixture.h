// End-to-end test fixture: a simulated scanner served in this process, a
// private device directory, OS version and registry file for the platform
// layer, and a scanner opened through the exports over one access method.
//
//   class MyTest : public zelto::simtest::SimAccessTest {};
//   TEST_P(MyTest, Something) { ... scanner is open over GetParam() ... }
//   ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(MyTest);
//
// Each test runs in a process of its own, so the library's state starts as
// at load in every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/simulated_scanner.h"
#include "zeltold.h"

namespace zelto::simtest {

// The three ways the library reaches the scanner.
enum class AccessKind {
  StillImage,    // Windows 2000, the host lends a still-image handle (type 1)
  PrivateIoctl,  // Windows 2000, the host lends a private-code handle (type 2)
  Vxd,           // Windows 95, the library opens its own VxD
};

const char* AccessKindName(AccessKind kind);
std::string AccessKindParamName(const ::testing::TestParamInfo<AccessKind>& info);
// The AccessMethod value the library chooses for a kind.
uint32_t ExpectedAccessMethod(AccessKind kind);
// The device socket name of a kind, as "\\.\NAME" opens it.
const char* DevicePathOf(AccessKind kind);
// The simulated driver behind a kind.
sim::EndpointKind EndpointOf(AccessKind kind);

// A private temporary directory with the platform's environment pointing
// into it: ZELTO_DEVICE_DIR (devices/), ZELTO_REGISTRY (zelto.reg, absent
// until written), TMPDIR, and ZELTO_OS_VERSION (win2k until changed).
class SimEnvironment {
 public:
  SimEnvironment();
  ~SimEnvironment();
  SimEnvironment(const SimEnvironment&) = delete;
  SimEnvironment& operator=(const SimEnvironment&) = delete;

  void SetOsVersion(const char* name);  // win95, win98, nt4, win2k, win10
  // Writes the registry file (in .reg export form) with these exact contents.
  void WriteRegistryFile(const std::string& contents);
  // Writes the image key with ImageMode = value.
  void WriteImageMode(const std::string& value);
  // Writes the image key without an ImageMode value.
  void WriteImageKeyWithoutValue();
  void RemoveRegistryFile();

  const std::string& root() const { return root_; }
  const std::string& deviceDirectory() const { return deviceDirectory_; }
  const std::string& registryPath() const { return registryPath_; }

 private:
  std::string root_;
  std::string deviceDirectory_;
  std::string registryPath_;
};

struct SimFixtureOptions {
  sim::SimulatedScanner::Options scanner{};
  // Lend the host's handle (the caller-handle kinds only).
  bool lendHandle = true;
  // Open the scanner with LD_OpenScanner at the end of Start.
  bool openScanner = true;
};

class SimFixture {
 public:
  SimFixture();
  ~SimFixture();

  // Starts the scanner listening in the device directory, sets the OS version
  // for `kind`, lends the handle (not for the VxD) and opens the scanner.
  void Start(AccessKind kind, const SimFixtureOptions& options = {});

  // Opens the device of the current kind as a host would and lends it with
  // the kind's type word. Returns the handle (kept and closed at teardown).
  platform::Handle LendHandle();
  platform::Handle LendHandle(uint16_t type);
  // Opens a device handle for the current kind without lending it.
  platform::Handle OpenHostHandle();

  // The index the fault plan gives the next driver call.
  uint64_t NextCallIndex();

  sim::SimulatedScanner& scanner() { return *scanner_; }
  sim::Trace& trace();
  sim::FaultPlan& faults();
  SimEnvironment& environment() { return environment_; }
  AccessKind kind() const { return kind_; }

  // The last error code as LD_GetScannerStatus reports it.
  static uint32_t Status();

 private:
  SimEnvironment environment_;
  std::unique_ptr<sim::SimulatedScanner> scanner_;
  AccessKind kind_ = AccessKind::StillImage;
  std::vector<platform::Handle> hostHandles_;
};

// A plain fixture: call Start() in the test.
class SimTest : public ::testing::Test, public SimFixture {};

// Parameterised over the access methods: the scanner is open when the test
// body starts, with the trace cleared.
class SimAccessTest : public ::testing::TestWithParam<AccessKind>, public SimFixture {
 protected:
  void SetUp() override;
  // Options for Start; override to change them.
  virtual SimFixtureOptions Options() const { return {}; }
};

}  // namespace zelto::simtest

#define ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(Suite)                                     \
  INSTANTIATE_TEST_SUITE_P(                                                              \
      AccessMethods, Suite,                                                              \
      ::testing::Values(::zelto::simtest::AccessKind::StillImage,                        \
                        ::zelto::simtest::AccessKind::PrivateIoctl,                      \
                        ::zelto::simtest::AccessKind::Vxd),                              \
      ::zelto::simtest::AccessKindParamName)

namespace zelto::simtest {

// One still-image port request as the driver saw it, in order: a write of
// `value` to `port`, or a read of `port` that answered `value`.
struct PortAccess {
  bool read;
  uint8_t port;
  uint8_t value;
  bool operator==(const PortAccess&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PortAccess& access);

inline PortAccess W(uint8_t port, uint8_t value) { return {false, port, value}; }
inline PortAccess R(uint8_t port, uint8_t value) { return {true, port, value}; }

// The port requests of the still-image calls in `calls` (other calls skipped).
std::vector<PortAccess> PortAccesses(const std::vector<sim::DriverCall>& calls);

// Replaces the tick counter for a test: each reading advances it by `step` ms.
class FastClock {
 public:
  explicit FastClock(uint32_t step);
  ~FastClock();
  static uint32_t Readings();
};

}  // namespace zelto::simtest

// The two methods on a handle the host lends, whose failures raise the
// pending transport error (the VxD method never raises it).
#define ZELTO_INSTANTIATE_OVER_HANDLE_METHODS(Suite)                                     \
  INSTANTIATE_TEST_SUITE_P(                                                              \
      HandleMethods, Suite,                                                              \
      ::testing::Values(::zelto::simtest::AccessKind::StillImage,                        \
                        ::zelto::simtest::AccessKind::PrivateIoctl),                     \
      ::zelto::simtest::AccessKindParamName)

// The two methods that wait for buffered lines before a stream read (the
// port protocol does not).
#define ZELTO_INSTANTIATE_OVER_ACCESS_METHODS_EXCEPT_STILL_IMAGE(Suite)                  \
  INSTANTIATE_TEST_SUITE_P(                                                              \
      AccessMethods, Suite,                                                              \
      ::testing::Values(::zelto::simtest::AccessKind::PrivateIoctl,                      \
                        ::zelto::simtest::AccessKind::Vxd),                              \
      ::zelto::simtest::AccessKindParamName)
