// The relay on the wire: each device call the library makes on the relay's
// handle, against an emulated USB device, checked at the URBs the device
// receives (set-up packets, bulk lengths) and at what the caller gets back;
// the faults a USB device has (stall, timeout, unplug), closing while a call
// is in flight, several devices at once, and the ways opening one fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/in_process_device.h"
#include "platform/platform.h"
#include "tests/usb/usb_testbed.h"
#include "tools/hostlib/scan_session.h"
#include "tools/usb/usb_relay.h"

namespace {

using usbtest::EmulatedBus;
using usbtest::Record;
using usbtest::SetupPacket;

constexpr uint32_t kWriteRegisters = platform::kIoctlWriteRegisters;
constexpr uint32_t kReadRegisters = platform::kIoctlReadRegisters;
constexpr uint16_t kVendor = 0x1234, kProduct = 0x5678;
constexpr uint8_t kBus = 1, kAddress = 5;

// A device that answers every request: register reads with 0xA0, 0xA1, ...,
// bulk reads with up to `bulkInLimit` bytes of a counting pattern.
class ScriptedModel : public usbtest::DeviceModel {
 public:
  Completion Control(const SetupPacket& setup, const uint8_t*, uint8_t* data) override {
    if (setup.requestType & 0x80) {
      for (unsigned i = 0; i < setup.length; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return {false, setup.length};
  }
  Completion Bulk(uint8_t endpoint, uint8_t* data, size_t length) override {
    std::lock_guard lock(mutex_);
    if (endpoint & 0x80) {
      const size_t n = std::min(length, bulkInLimit_);
      for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7);
      return {false, n};
    }
    bulkOut_.assign(data, data + length);
    return {false, length};
  }
  void LimitBulkIn(size_t n) {
    std::lock_guard lock(mutex_);
    bulkInLimit_ = n;
  }
  std::vector<uint8_t> BulkOut() {
    std::lock_guard lock(mutex_);
    return bulkOut_;
  }

 private:
  std::mutex mutex_;
  size_t bulkInLimit_ = SIZE_MAX;
  std::vector<uint8_t> bulkOut_;
};

// What a device call gave its caller.
struct Answer {
  bool ok = false;
  uint32_t error = 0;            // the last error after a failed call
  std::vector<uint8_t> output;   // the bytes reported as returned or read
};

Answer Outcome(bool ok, const uint8_t* output, uint32_t reported) {
  Answer a;
  a.ok = ok;
  a.error = ok ? 0 : platform::LastError();
  if (ok && output != nullptr) a.output.assign(output, output + reported);
  return a;
}

// A register request as the library makes it (an IO_BLOCK).
Answer Registers(std::uintptr_t device, uint32_t code, uint32_t offset, uint32_t length, uint32_t index,
                 std::vector<uint8_t> data = {}) {
  const bool read = code == kReadRegisters;
  std::vector<uint8_t> output(read ? length : 0);
  if (!read) data.resize(std::max<size_t>(data.size(), 1));
  platform::IoBlock block{offset, length, read ? nullptr : data.data(), index, 0};
  uint32_t returned = 0;
  const bool ok = platform::StillImageRegisters(device, code, &block, output.data(),
                                                static_cast<uint32_t>(output.size()), &returned);
  return Outcome(ok, output.data(), returned);
}

// A raw control call: `input` travels as the request's payload.
Answer Control(std::uintptr_t device, uint32_t code, std::vector<uint8_t> input, uint32_t outputLength) {
  std::vector<uint8_t> output(outputLength);
  uint32_t returned = 0;
  const bool ok = platform::DeviceControl(device, code, input.data(), static_cast<uint32_t>(input.size()),
                                          output.data(), outputLength, &returned);
  return Outcome(ok, output.data(), returned);
}

Answer Read(std::uintptr_t device, uint32_t length) {
  std::vector<uint8_t> buffer(length);
  uint32_t got = 0;
  const bool ok = platform::ReadDevice(device, buffer.data(), length, &got);
  return Outcome(ok, buffer.data(), got);
}

Answer Write(std::uintptr_t device, const std::vector<uint8_t>& data) {
  uint32_t written = 0;
  const bool ok = platform::WriteDevice(device, data.data(), static_cast<uint32_t>(data.size()), &written);
  Answer a = Outcome(ok, nullptr, 0);
  if (ok && written != data.size()) a.error = written;  // shows as a mismatch
  return a;
}

// A flattened IO_BLOCK, as the platform layer hands a register request over.
std::vector<uint8_t> Block(uint32_t offset, uint32_t length, uint32_t index,
                           const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> p;
  for (uint32_t v : {offset, length, index}) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

usb::Selector At(uint8_t bus, uint8_t address) {
  usb::Selector selector;
  selector.bus = bus;
  selector.address = address;
  return selector;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EmulatedBus::Available()) << "run under umockdev-wrapper";
    bus_ = std::make_unique<EmulatedBus>();
    bus_->AddDevice(kBus, kAddress, EmulatedBus::ScannerDescriptors(kVendor, kProduct), &model_);
    // One open and close first: umockdev's worker keeps a few descriptors
    // from its first client on.
    std::string error;
    ASSERT_EQ(usb::FindDevices({{kVendor, kProduct}}, &error).size(), 1u) << error;
    descriptors_ = EmulatedBus::OpenDescriptors();
  }
  void TearDown() override {
    relay_.reset();
    if (bus_) {
      EXPECT_TRUE(EmulatedBus::DescriptorsBackTo(descriptors_)) << "descriptors left open";
    }
  }

  void Open(usb::RelayOptions options = {}) {
    options.report = [this](const std::string& line) {
      std::lock_guard lock(reportsLock_);
      reports_.push_back(line);
    };
    std::string error;
    relay_ = usb::Relay::Open(At(kBus, kAddress), options, &error);
    ASSERT_TRUE(relay_) << error;
    device_ = relay_->Handle();
    bus_->ClearRecord(kBus, kAddress);
  }

  usbtest::Record Seen() { return bus_->Seen(kBus, kAddress); }

  ScriptedModel model_;
  std::unique_ptr<EmulatedBus> bus_;
  std::unique_ptr<usb::Relay> relay_;
  std::uintptr_t device_ = platform::kInvalidHandle;
  size_t descriptors_ = 0;
  std::mutex reportsLock_;
  std::vector<std::string> reports_;
};

TEST_F(RelayTest, RegisterRequestsBecomeTheStillImageControlTransfers) {
  Open();
  EXPECT_EQ(relay_->BulkInEndpoint(), 0x81);
  EXPECT_EQ(relay_->BulkOutEndpoint(), 0x02);
  struct Case {
    uint32_t code;
    uint32_t offset, length, index;
    std::vector<uint8_t> data;
    SetupPacket expected;
  };
  const Case cases[] = {
      {kWriteRegisters, 0x87, 1, 0, {0x14}, {0x40, 0x0C, 0x87, 0, 1}},
      {kWriteRegisters, 0x82, 8, 0, {1, 1, 0, 0, 0, 0xF0, 0, 0}, {0x40, 0x04, 0x82, 0, 8}},
      {kWriteRegisters, 0x1234, 2, 0x0301, {9, 8}, {0x40, 0x04, 0x1234, 0x0301, 2}},
      {kReadRegisters, 0x84, 1, 0, {}, {0xC0, 0x0C, 0x84, 0, 1}},
      {kReadRegisters, 0x90, 4, 7, {}, {0xC0, 0x04, 0x90, 7, 4}},
  };
  for (const Case& c : cases) {
    bus_->ClearRecord(kBus, kAddress);
    const bool read = c.code == kReadRegisters;
    Answer a = Registers(device_, c.code, c.offset, c.length, c.index, c.data);
    ASSERT_TRUE(a.ok) << std::hex << c.offset << " error " << a.error;
    Record seen = Seen();
    ASSERT_EQ(seen.setups.size(), 1u);
    EXPECT_EQ(seen.setups[0], c.expected) << std::hex << "port 0x" << c.offset;
    if (read) {
      ASSERT_EQ(a.output.size(), c.length);
      for (uint32_t i = 0; i < c.length; ++i) EXPECT_EQ(a.output[i], 0xA0 + i);
    } else {
      ASSERT_EQ(seen.controlOutData.size(), 1u);
      EXPECT_EQ(seen.controlOutData[0], c.data);
      EXPECT_TRUE(a.output.empty());
    }
  }
}

TEST_F(RelayTest, OtherRequestsFailOrStayOffTheWire) {
  Open();
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    uint32_t code, outputLength, error;
  };
  const Case cases[] = {
      // The private codes of the other access method are not still-image requests.
      {"private 0x8001", {0, 0, 0, 0}, 0x8001, 4, 1},
      {"private 0x8004", {0, 0, 0, 0}, 0x8004, 4, 1},
      {"private 0x8007", {0, 0, 0, 0}, 0x8007, 4, 1},
      // Register blocks that do not hold together.
      {"write data shorter than its length", Block(0x87, 2, 0, {1}), kWriteRegisters, 0, 87},
      {"read with no room", Block(0x84, 1, 0), kReadRegisters, 0, 87},
      {"block cut short", {0x87, 0, 0, 0, 1}, kWriteRegisters, 0, 87},
      {"port above 16 bits", Block(0x10000, 1, 0, {1}), kWriteRegisters, 0, 87},
  };
  for (const Case& c : cases) {
    Answer a = Control(device_, c.code, c.input, c.outputLength);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.error, c.error) << c.what;
  }
  // A read above what one bulk transfer can move fails before the wire.
  EXPECT_EQ(Read(device_, (16u << 20) + 1).error, 87u);
  EXPECT_TRUE(platform::FlushDevice(device_));
  EXPECT_TRUE(Seen().setups.empty());
  EXPECT_TRUE(Seen().bulkInLengths.empty());
  // The device still works.
  EXPECT_TRUE(Registers(device_, kWriteRegisters, 0x87, 1, 0, {0x14}).ok);
}

TEST_F(RelayTest, BulkTransfersReportTheBytesThatMoved) {
  Open();
  Answer full = Read(device_, 61440);
  ASSERT_TRUE(full.ok);
  ASSERT_EQ(full.output.size(), 61440u);
  EXPECT_EQ(full.output[61439], static_cast<uint8_t>(61439 * 7));
  model_.LimitBulkIn(1000);
  Answer shortRead = Read(device_, 61440);
  ASSERT_TRUE(shortRead.ok);
  EXPECT_EQ(shortRead.output.size(), 1000u);
  EXPECT_EQ(shortRead.output[999], static_cast<uint8_t>(999 * 7));
  Record seen = Seen();
  EXPECT_EQ(seen.bulkInLengths, (std::vector<size_t>{61440, 61440}));  // one URB each
  EXPECT_EQ(seen.bulkInActual, (std::vector<size_t>{61440, 1000}));

  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Answer write = Write(device_, data);
  ASSERT_TRUE(write.ok);
  EXPECT_EQ(write.error, 0u);  // all 3000 bytes reported written
  EXPECT_EQ(model_.BulkOut(), data);
}

TEST_F(RelayTest, StalledBulkEndpointFailsTheCallAndIsCleared) {
  Open();
  usbtest::Faults faults;
  faults.stallAtBulkIn = 0;
  bus_->SetFaults(kBus, kAddress, faults);
  Answer a = Read(device_, 4096);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, 31u);
  EXPECT_EQ(Seen().clearedHalts, std::vector<uint8_t>{0x81});
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("stalled"), std::string::npos) << reports_[0];
  Answer again = Read(device_, 4096);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.output.size(), 4096u);
}

TEST_F(RelayTest, ControlTimeoutFailsTheCallAndTheNextOneWorks) {
  usb::RelayOptions options;
  options.controlTimeoutMs = 200;
  Open(options);
  usbtest::Faults faults;
  faults.holdControl = true;
  bus_->SetFaults(kBus, kAddress, faults);
  Answer a = Registers(device_, kWriteRegisters, 0x87, 1, 0, {0x14});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, 121u);  // ERROR_SEM_TIMEOUT
  EXPECT_EQ(Seen().discarded, 1);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("did not answer"), std::string::npos) << reports_[0];
  bus_->SetFaults(kBus, kAddress, {});
  EXPECT_TRUE(Registers(device_, kWriteRegisters, 0x87, 1, 0, {0x14}).ok);
}

TEST_F(RelayTest, UnpluggedDeviceIsNotConnectedFromThenOn) {
  Open();
  usbtest::Faults faults;
  faults.unplugAtBulkIn = 1;
  bus_->SetFaults(kBus, kAddress, faults);
  EXPECT_TRUE(Read(device_, 512).ok);
  Answer lost = Read(device_, 512);
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.error, 1167u);
  // Every later request fails at once, without touching the bus.
  bus_->ClearRecord(kBus, kAddress);
  EXPECT_EQ(Registers(device_, kWriteRegisters, 0x87, 1, 0, {0x14}).error, 1167u);
  EXPECT_EQ(Registers(device_, kReadRegisters, 0x84, 1, 0).error, 1167u);
  EXPECT_EQ(Write(device_, {1, 2, 3}).error, 1167u);
  EXPECT_EQ(Read(device_, 512).error, 1167u);
  EXPECT_TRUE(Seen().setups.empty());
  EXPECT_TRUE(Seen().bulkInLengths.empty());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("unplugged"), std::string::npos) << reports_[0];
}

TEST_F(RelayTest, CloseReleasesTheInterfaceTheDeviceNodeAndTheHandle) {
  Open();
  EXPECT_EQ(Seen().claimed, 1);
  relay_.reset();
  EXPECT_EQ(Seen().claimed, 0);
  EXPECT_TRUE(EmulatedBus::DescriptorsBackTo(descriptors_));
  // The handle is gone with the relay: a call on it fails and touches nothing.
  EXPECT_EQ(Read(device_, 512).error, platform::kErrorInvalidHandle);
  EXPECT_TRUE(Seen().bulkInLengths.empty());
}

// A relay closed while a call of another thread waits on the device: that
// call ends as "not connected" (its URB discarded), a call queued behind it
// fails too, and nothing of the relay is touched after it is gone.
TEST_F(RelayTest, ClosingWhileACallIsInFlightEndsTheCall) {
  Open();  // the control timeout is 5 s: only the close can end the call
  usbtest::Faults faults;
  faults.holdControl = true;
  bus_->SetFaults(kBus, kAddress, faults);
  Answer held, queued;
  std::thread first([&] { held = Registers(device_, kWriteRegisters, 0x87, 1, 0, {0x14}); });
  for (int i = 0; i < 500 && Seen().setups.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Seen().setups.size(), 1u);
  std::thread second([&] { queued = Read(device_, 4096); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it queue
  relay_.reset();
  first.join();
  second.join();
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(held.error, 1167u);
  EXPECT_FALSE(queued.ok);
  // Queued behind the first call it finds the device closing; arriving after
  // the close, the handle gone.
  EXPECT_TRUE(queued.error == 1167u || queued.error == platform::kErrorInvalidHandle) << queued.error;
  EXPECT_EQ(Seen().discarded, 1);
  EXPECT_TRUE(Seen().bulkInLengths.empty());
  EXPECT_EQ(Seen().claimed, 0);
  EXPECT_TRUE(reports_.empty());  // a close is no device fault
}

// Relays of two scanners in one program serve their own handles, also from
// two threads at once; when every in-process slot is taken, opening one more
// fails with a message and leaves the device unclaimed.
TEST(RelayDevicesTest, EachRelayServesItsOwnHandleUntilTheSlotsRunOut) {
  ASSERT_TRUE(EmulatedBus::Available()) << "run under umockdev-wrapper";
  EmulatedBus bus;
  ScriptedModel models[3];
  for (uint8_t a = 0; a < 3; ++a) {
    bus.AddDevice(1, static_cast<uint8_t>(5 + a), EmulatedBus::ScannerDescriptors(kVendor, kProduct), &models[a]);
  }
  std::string error;
  ASSERT_EQ(usb::FindDevices({{kVendor, kProduct}}, &error).size(), 3u) << error;
  const size_t descriptors = EmulatedBus::OpenDescriptors();
  {
    std::unique_ptr<usb::Relay> relays[2];
    for (int r = 0; r < 2; ++r) {
      relays[r] = usb::Relay::Open(At(1, static_cast<uint8_t>(5 + r)), {}, &error);
      ASSERT_TRUE(relays[r]) << error;
      bus.ClearRecord(1, static_cast<uint8_t>(5 + r));
    }
    ASSERT_NE(relays[0]->Handle(), relays[1]->Handle());
    constexpr int kCalls = 200;
    int failed[2] = {0, 0};
    std::thread threads[2];
    for (int r = 0; r < 2; ++r) {
      threads[r] = std::thread([&, r] {
        for (int i = 0; i < kCalls; ++i) {
          const uint32_t port = r == 0 ? 0x87 : 0x86;
          if (!Registers(relays[r]->Handle(), kWriteRegisters, port, 1, 0, {static_cast<uint8_t>(i)}).ok) {
            ++failed[r];
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(failed[r], 0) << r;
      const Record seen = bus.Seen(1, static_cast<uint8_t>(5 + r));
      ASSERT_EQ(seen.setups.size(), static_cast<size_t>(kCalls)) << r;
      for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(seen.setups[i].value, r == 0 ? 0x87 : 0x86) << r << " " << i;
        EXPECT_EQ(seen.controlOutData[i], std::vector<uint8_t>{static_cast<uint8_t>(i)}) << r << " " << i;
      }
    }

    // Take the remaining slots.
    auto refuse = [](void*, const platform::InProcessRequest&, platform::InProcessReply& reply) {
      reply.error = 1;
      return false;
    };
    std::vector<std::uintptr_t> taken;
    for (std::uintptr_t h; (h = platform::InstallInProcessDevice(refuse, nullptr)) != platform::kInvalidHandle;) {
      taken.push_back(h);
    }
    EXPECT_EQ(taken.size(), platform::kMaxInProcessDevices - 2);
    EXPECT_EQ(usb::Relay::Open(At(1, 7), {}, &error), nullptr);
    EXPECT_NE(error.find("devices open already"), std::string::npos) << error;
    EXPECT_EQ(bus.Seen(1, 7).claimed, 0);
    // A slot freed serves the next relay; the old handle stays dead.
    ASSERT_FALSE(taken.empty());
    platform::RemoveInProcessDevice(taken.back());
    const std::uintptr_t freed = taken.back();
    taken.pop_back();
    std::unique_ptr<usb::Relay> third = usb::Relay::Open(At(1, 7), {}, &error);
    ASSERT_TRUE(third) << error;
    EXPECT_NE(third->Handle(), freed);
    bus.ClearRecord(1, 7);
    EXPECT_EQ(Registers(freed, kWriteRegisters, 0x87, 1, 0, {1}).error, platform::kErrorInvalidHandle);
    EXPECT_TRUE(bus.Seen(1, 7).setups.empty());
    EXPECT_TRUE(Registers(third->Handle(), kWriteRegisters, 0x87, 1, 0, {1}).ok);
    for (std::uintptr_t h : taken) platform::RemoveInProcessDevice(h);
  }
  for (uint8_t a = 5; a < 8; ++a) EXPECT_EQ(bus.Seen(1, a).claimed, 0) << int{a};
  EXPECT_TRUE(EmulatedBus::DescriptorsBackTo(descriptors));
}

// Opening a device that cannot serve: each with its own message, nothing left open.
TEST(RelayOpenTest, FailuresSayWhatIsWrong) {
  ASSERT_TRUE(EmulatedBus::Available()) << "run under umockdev-wrapper";
  EmulatedBus bus;
  ScriptedModel model;
  bus.AddDevice(1, 7, EmulatedBus::ScannerDescriptors(kVendor, 0x0001, /*bulk=*/false), &model);
  bus.AddDevice(1, 8, EmulatedBus::ScannerDescriptors(kVendor, 0x0002), &model);
  usbtest::Faults busy;
  busy.claimErrno = EBUSY;
  bus.SetFaults(1, 8, busy);
  std::string error;
  ASSERT_EQ(usb::FindDevices({{kVendor, 0x0002}}, &error).size(), 1u) << error;
  const size_t descriptors = EmulatedBus::OpenDescriptors();
  struct Case {
    const char* selector;
    const char* message;
  };
  const Case cases[] = {
      {"001:009", "no USB device at usb:001:009"},
      {"1234:00ff", "no USB device with id 0x1234:0x00ff"},
      {"001:007", "no interface with one bulk IN and one bulk OUT endpoint"},
      {"001:008", "in use by another program"},
  };
  for (const Case& c : cases) {
    usb::Selector selector;
    ASSERT_TRUE(usb::ParseSelector(c.selector, &selector, &error)) << error;
    EXPECT_EQ(usb::Relay::Open(selector, {}, &error), nullptr) << c.selector;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.selector << ": " << error;
  }
  EXPECT_TRUE(EmulatedBus::DescriptorsBackTo(descriptors));
  EXPECT_EQ(bus.Seen(1, 8).claimed, 0);
}

TEST(UsbNamesTest, SelectorsAndIdLists) {
  usb::Selector s;
  std::string error;
  ASSERT_TRUE(usb::ParseSelector("001:005", &s, &error));
  EXPECT_EQ(s.kind, usb::Selector::Kind::Address);
  EXPECT_EQ(usb::SelectorText(s), "001:005");
  ASSERT_TRUE(usb::ParseSelector("3:17", &s, &error));
  EXPECT_EQ(usb::SelectorText(s), "003:017");
  ASSERT_TRUE(usb::ParseSelector("04A9:1a2b", &s, &error));
  EXPECT_EQ(s.kind, usb::Selector::Kind::Id);
  EXPECT_EQ(usb::SelectorText(s), "04a9:1a2b");
  for (const char* bad : {"", "1", "256:1", "04a9:12345", "x:y", "1:2:3"}) {
    EXPECT_FALSE(usb::ParseSelector(bad, &s, &error)) << bad;
  }
  std::vector<usb::UsbId> ids;
  ASSERT_TRUE(usb::ParseIdList("0x04a9:0x1234, 1a2b:0X00ff", &ids, &error)) << error;
  EXPECT_EQ(ids, (std::vector<usb::UsbId>{{0x04a9, 0x1234}, {0x1a2b, 0x00ff}}));
  EXPECT_FALSE(usb::ParseIdList("0x04a9", &ids, &error));
  EXPECT_FALSE(usb::ParseIdList("0x04a9:0x12345", &ids, &error));
}

TEST(UsbNamesTest, HostDeviceNamesTakeUsbAndTheBackendPrefix) {
  struct Case {
    const char* name;
    host::DeviceKind kind;
    const char* canonical;  // DeviceName of the parsed address
  };
  const Case cases[] = {
      {"usb:1:5", host::DeviceKind::Usb, "usb:001:005"},
      {"zelto:usb:04A9:1234", host::DeviceKind::Usb, "usb:04a9:1234"},
      {"zelto:embedded", host::DeviceKind::Embedded, "embedded"},
      {"zelto:still-image:/tmp/d", host::DeviceKind::StillImage, "still-image:/tmp/d"},
      {"vxd", host::DeviceKind::Vxd, "vxd"},
  };
  for (const Case& c : cases) {
    host::DeviceAddress address;
    std::string error;
    ASSERT_TRUE(host::ParseDeviceName(c.name, &address, &error)) << c.name << ": " << error;
    EXPECT_EQ(address.kind, c.kind) << c.name;
    EXPECT_EQ(host::DeviceName(address), c.canonical) << c.name;
  }
  for (const char* bad : {"usb:", "usb:scanner", "zelto:", "zelto:usb:1:2:3"}) {
    host::DeviceAddress address;
    std::string error;
    EXPECT_FALSE(host::ParseDeviceName(bad, &address, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
