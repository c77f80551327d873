// The relay on the wire: each device-channel request against an emulated USB
// device, checked at the URBs the device receives (set-up packets, bulk
// lengths) and at the reply the library gets back; the faults a USB device
// has (stall, timeout, unplug) and the ways opening one fails.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tests/usb/usb_testbed.h"
#include "tools/hostlib/scan_session.h"
#include "tools/usb/usb_relay.h"

namespace {

using usbtest::EmulatedBus;
using usbtest::Record;
using usbtest::SetupPacket;

constexpr uint32_t kWriteRegisters = 0x80002010;
constexpr uint32_t kReadRegisters = 0x8000200C;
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

struct Answer {
  bool ok = false;
  uint32_t error = 0;
  std::vector<uint8_t> output;
  bool dropped = false;
};

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One device-channel call, as the platform layer frames it.
Answer Call(int fd, uint8_t op, uint32_t code, uint32_t capacity, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame;
  PutU32(frame, static_cast<uint32_t>(9 + payload.size()));
  frame.push_back(op);
  PutU32(frame, code);
  PutU32(frame, capacity);
  frame.insert(frame.end(), payload.begin(), payload.end());
  Answer a;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    a.dropped = true;
    return a;
  }
  uint8_t head[13];
  if (!ReadAll(fd, head, sizeof head)) {
    a.dropped = true;
    return a;
  }
  a.ok = head[4] == 1;
  a.error = GetU32(head + 5);
  const uint32_t back = GetU32(head + 9);
  std::vector<uint8_t> rest(GetU32(head) - 9);
  if (!rest.empty() && !ReadAll(fd, rest.data(), rest.size())) a.dropped = true;
  a.output.assign(rest.begin() + back, rest.end());
  return a;
}

std::vector<uint8_t> Block(uint32_t offset, uint32_t length, uint32_t index,
                           const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> p;
  PutU32(p, offset);
  PutU32(p, length);
  PutU32(p, index);
  p.insert(p.end(), data.begin(), data.end());
  return p;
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
    if (fd_ >= 0) ::close(fd_);
    relay_.reset();
    if (bus_) {
      EXPECT_TRUE(EmulatedBus::DescriptorsBackTo(descriptors_)) << "descriptors left open";
    }
  }

  void Open(usb::RelayOptions options = {}) {
    usb::Selector selector;
    selector.bus = kBus;
    selector.address = kAddress;
    options.report = [this](const std::string& line) { reports_.push_back(line); };
    std::string error;
    relay_ = usb::Relay::Open(selector, options, &error);
    ASSERT_TRUE(relay_) << error;
    fd_ = relay_->TakeChannel();
    bus_->ClearRecord(kBus, kAddress);
  }

  usbtest::Record Seen() { return bus_->Seen(kBus, kAddress); }

  ScriptedModel model_;
  std::unique_ptr<EmulatedBus> bus_;
  std::unique_ptr<usb::Relay> relay_;
  int fd_ = -1;
  size_t descriptors_ = 0;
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
    Answer a = Call(fd_, 1, c.code, read ? c.length : 0, Block(c.offset, c.length, c.index, c.data));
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
  // The private codes of the other access method are not still-image requests.
  for (uint32_t code : {0x8001u, 0x8004u, 0x8007u}) {
    Answer a = Call(fd_, 1, code, 4, {0, 0, 0, 0});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, 1u) << std::hex << code;
  }
  // A block whose data disagrees with its length, or a read with no room.
  EXPECT_EQ(Call(fd_, 1, kWriteRegisters, 0, Block(0x87, 2, 0, {1})).error, 87u);
  EXPECT_EQ(Call(fd_, 1, kReadRegisters, 0, Block(0x84, 1, 0)).error, 87u);
  EXPECT_TRUE(Call(fd_, 4, 0, 0, {}).ok);  // flush
  EXPECT_TRUE(Seen().setups.empty());
  EXPECT_TRUE(Seen().bulkInLengths.empty());
  // The channel still works.
  EXPECT_TRUE(Call(fd_, 1, kWriteRegisters, 0, Block(0x87, 1, 0, {0x14})).ok);
}

TEST_F(RelayTest, BulkTransfersReportTheBytesThatMoved) {
  Open();
  Answer full = Call(fd_, 2, 0, 61440, {});
  ASSERT_TRUE(full.ok);
  ASSERT_EQ(full.output.size(), 61440u);
  EXPECT_EQ(full.output[61439], static_cast<uint8_t>(61439 * 7));
  model_.LimitBulkIn(1000);
  Answer shortRead = Call(fd_, 2, 0, 61440, {});
  ASSERT_TRUE(shortRead.ok);
  EXPECT_EQ(shortRead.output.size(), 1000u);
  Record seen = Seen();
  EXPECT_EQ(seen.bulkInLengths, (std::vector<size_t>{61440, 61440}));  // one URB each
  EXPECT_EQ(seen.bulkInActual, (std::vector<size_t>{61440, 1000}));

  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Answer write = Call(fd_, 3, 0, 0, data);
  ASSERT_TRUE(write.ok);
  EXPECT_EQ(model_.BulkOut(), data);
}

TEST_F(RelayTest, StalledBulkEndpointFailsTheCallAndIsCleared) {
  Open();
  usbtest::Faults faults;
  faults.stallAtBulkIn = 0;
  bus_->SetFaults(kBus, kAddress, faults);
  Answer a = Call(fd_, 2, 0, 4096, {});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, 31u);
  EXPECT_EQ(Seen().clearedHalts, std::vector<uint8_t>{0x81});
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("stalled"), std::string::npos) << reports_[0];
  Answer again = Call(fd_, 2, 0, 4096, {});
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
  Answer a = Call(fd_, 1, kWriteRegisters, 0, Block(0x87, 1, 0, {0x14}));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, 121u);  // ERROR_SEM_TIMEOUT
  EXPECT_EQ(Seen().discarded, 1);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("did not answer"), std::string::npos) << reports_[0];
  bus_->SetFaults(kBus, kAddress, {});
  EXPECT_TRUE(Call(fd_, 1, kWriteRegisters, 0, Block(0x87, 1, 0, {0x14})).ok);
}

TEST_F(RelayTest, UnpluggedDeviceIsNotConnectedFromThenOn) {
  Open();
  usbtest::Faults faults;
  faults.unplugAtBulkIn = 1;
  bus_->SetFaults(kBus, kAddress, faults);
  EXPECT_TRUE(Call(fd_, 2, 0, 512, {}).ok);
  Answer lost = Call(fd_, 2, 0, 512, {});
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.error, 1167u);
  // Every later request fails at once, without touching the bus.
  EXPECT_EQ(Call(fd_, 1, kWriteRegisters, 0, Block(0x87, 1, 0, {0x14})).error, 1167u);
  EXPECT_EQ(Call(fd_, 3, 0, 0, {1, 2, 3}).error, 1167u);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("unplugged"), std::string::npos) << reports_[0];
}

TEST_F(RelayTest, MalformedFrameEndsTheChannel) {
  Open();
  const uint8_t garbage[] = {3, 0, 0, 0, 1, 2, 3};  // size below the header
  ASSERT_EQ(::send(fd_, garbage, sizeof garbage, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof garbage));
  uint8_t byte;
  EXPECT_EQ(::recv(fd_, &byte, 1, 0), 0);
}

TEST_F(RelayTest, CloseReleasesTheInterfaceAndTheDeviceNode) {
  Open();
  EXPECT_EQ(Seen().claimed, 1);
  ::close(fd_);
  fd_ = -1;
  relay_.reset();
  EXPECT_EQ(Seen().claimed, 0);
  EXPECT_TRUE(EmulatedBus::DescriptorsBackTo(descriptors_));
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
