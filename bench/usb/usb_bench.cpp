// What the USB relay costs the host, measured over the emulated USB bus
// (umockdev) with the simulated scanner or a device that answers at once:
//   - BM_UsbControlRequest: one-byte register writes, as the library sends
//     them, frame to reply; relay_cpu_us is the relay thread's CPU time per
//     request (libusb, the submit and reap calls, the channel hop);
//   - BM_UsbBulkRead: 61440-byte bulk reads; bytes_per_second over the
//     emulation, relay_cpu_ms_per_MB;
//   - BM_UsbPage: a letter page in colour at 300 per inch from the simulated
//     scanner (lamp, calibration, scan), counting the page's control and
//     bulk transfers. usb2_page_s is the time a USB 2.0 device needs for
//     them at best (each control transfer at least one 125 us microframe
//     round, bulk data at 40 MB/s, what a high-speed bulk pipe moves in
//     practice); relay_added_s is one channel hop (BM_ChannelHop) per
//     transfer, the relay's own part of the host's work, and
//     host_share_percent is that against usb2_page_s. relay_thread_cpu_s,
//     the relay thread's CPU time, also holds the emulation's side of every
//     usbdevfs call.
//   - BM_ChannelHop: the device channel alone, a frame to a thread that
//     answers at once, as the relay does around each transfer;
// The emulation answers each usbdevfs call over a socket where the kernel
// answers in a system call, so these figures bound the host's real cost from
// above. Run it under umockdev-wrapper (it re-executes itself under it).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <chrono>
#include <vector>

#include "sim/simulated_scanner.h"
#include "tests/usb/usb_testbed.h"
#include "tools/hostlib/scan_session.h"
#include "tools/usb/usb_relay.h"
#include "zeltold.h"

#include <libusb.h>

namespace {

using usbtest::EmulatedBus;

class InstantModel : public usbtest::DeviceModel {
 public:
  Completion Control(const usbtest::SetupPacket& setup, const uint8_t*, uint8_t*) override {
    return {false, setup.length};
  }
  Completion Bulk(uint8_t, uint8_t*, size_t length) override { return {false, length}; }
};

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

double ThisThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One frame out, its reply in; false when the call failed.
bool Call(int fd, const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply) {
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
  uint8_t head[13];
  if (!ReadAll(fd, head, sizeof head)) return false;
  const uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24;
  reply.resize(size - 9);
  return ReadAll(fd, reply.data(), reply.size()) && head[4] == 1;
}

std::vector<uint8_t> Frame(uint8_t op, uint32_t code, uint32_t capacity, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f;
  PutU32(f, static_cast<uint32_t>(9 + payload.size()));
  f.push_back(op);
  PutU32(f, code);
  PutU32(f, capacity);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

struct Bench {
  EmulatedBus bus;
  std::unique_ptr<usb::Relay> relay;
  int fd = -1;
  explicit Bench(usbtest::DeviceModel* model) {
    bus.AddDevice(1, 2, EmulatedBus::ScannerDescriptors(0x1234, 0x5678), model);
    usb::Selector s;
    s.bus = 1;
    s.address = 2;
    std::string error;
    relay = usb::Relay::Open(s, {}, &error);
    if (relay) fd = relay->TakeChannel();
  }
  ~Bench() {
    if (fd >= 0) ::close(fd);
  }
};

void BM_UsbControlRequest(benchmark::State& state) {
  InstantModel model;
  Bench b(&model);
  if (!b.relay) return state.SkipWithError("cannot open the emulated device");
  std::vector<uint8_t> payload;
  PutU32(payload, 0x87);
  PutU32(payload, 1);
  PutU32(payload, 0);
  payload.push_back(0x14);
  const std::vector<uint8_t> frame = Frame(1, 0x80002010, 0, payload);
  std::vector<uint8_t> reply;
  const double cpu0 = b.relay->ThreadCpuSeconds(), caller0 = ThisThreadCpu();
  for (auto _ : state) {
    if (!Call(b.fd, frame, reply)) return state.SkipWithError("request failed");
  }
  const double cpu = b.relay->ThreadCpuSeconds() - cpu0, caller = ThisThreadCpu() - caller0;
  const double n = static_cast<double>(state.iterations());
  state.counters["relay_cpu_us"] = cpu * 1e6 / n;
  state.counters["host_cpu_us"] = (cpu + caller) * 1e6 / n;
}
BENCHMARK(BM_UsbControlRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same transfers straight through libusb on the relay's own thread
// model, without the device channel: what any libusb program pays on this
// emulation. The relay's own cost is the difference.
struct Direct {
  EmulatedBus bus;
  libusb_context* context = nullptr;
  libusb_device_handle* handle = nullptr;
  explicit Direct(usbtest::DeviceModel* model) {
    bus.AddDevice(1, 2, EmulatedBus::ScannerDescriptors(0x1234, 0x5678), model);
    if (libusb_init(&context) != 0) return;
    handle = libusb_open_device_with_vid_pid(context, 0x1234, 0x5678);
    if (handle != nullptr && libusb_claim_interface(handle, 0) != 0) {
      libusb_close(handle);
      handle = nullptr;
    }
  }
  ~Direct() {
    if (handle != nullptr) {
      libusb_release_interface(handle, 0);
      libusb_close(handle);
    }
    if (context != nullptr) libusb_exit(context);
  }
};

void BM_UsbControlDirect(benchmark::State& state) {
  InstantModel model;
  Direct d(&model);
  if (d.handle == nullptr) return state.SkipWithError("cannot open the emulated device");
  uint8_t value = 0x14;
  const double cpu0 = ThisThreadCpu();
  for (auto _ : state) {
    if (libusb_control_transfer(d.handle, 0x40, 0x0C, 0x87, 0, &value, 1, 5000) != 1) {
      return state.SkipWithError("transfer failed");
    }
  }
  state.counters["host_cpu_us"] = (ThisThreadCpu() - cpu0) * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UsbControlDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UsbBulkReadDirect(benchmark::State& state) {
  InstantModel model;
  Direct d(&model);
  if (d.handle == nullptr) return state.SkipWithError("cannot open the emulated device");
  const int length = static_cast<int>(state.range(0));
  std::vector<uint8_t> buffer(static_cast<size_t>(length));
  const double cpu0 = ThisThreadCpu();
  for (auto _ : state) {
    int got = 0;
    if (libusb_bulk_transfer(d.handle, 0x81, buffer.data(), length, &got, 30000) != 0 || got != length) {
      return state.SkipWithError("transfer failed");
    }
  }
  state.counters["host_cpu_us"] = (ThisThreadCpu() - cpu0) * 1e6 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(length) * state.iterations());
}
BENCHMARK(BM_UsbBulkReadDirect)->Arg(61440)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The device channel alone: the library's frame to a thread that parses it
// and answers at once with `capacity` bytes, as the relay does around each
// USB transfer. This is the relay's own share of the host's work, apart from
// libusb and the kernel (or here, the emulation).
// An echo of the relay's framing on a socket pair: parses each frame and
// answers at once, with `capacity` bytes for a read.
struct ChannelEcho {
  int pair[2] = {-1, -1};
  std::thread server;
  ChannelEcho() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    server = std::thread([fd = pair[1]] {
      for (;;) {
        uint8_t head[13];
        if (!ReadAll(fd, head, sizeof head)) break;
        const uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24;
        const uint32_t capacity = head[9] | head[10] << 8 | head[11] << 16 | uint32_t{head[12]} << 24;
        std::vector<uint8_t> payload(size - 9);
        if (!payload.empty() && !ReadAll(fd, payload.data(), payload.size())) break;
        std::vector<uint8_t> reply;
        PutU32(reply, 9 + (head[4] == 2 ? capacity : 0));
        reply.push_back(1);
        PutU32(reply, 0);
        PutU32(reply, 0);
        if (head[4] == 2) reply.resize(reply.size() + capacity);
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
      }
    });
  }
  ~ChannelEcho() {
    if (pair[0] >= 0) ::shutdown(pair[0], SHUT_RDWR);
    if (server.joinable()) server.join();
    for (int fd : pair) {
      if (fd >= 0) ::close(fd);
    }
  }
  static std::vector<uint8_t> RequestFrame(uint32_t readLength) {
    std::vector<uint8_t> payload;
    PutU32(payload, 0x87);
    PutU32(payload, 1);
    PutU32(payload, 0);
    payload.push_back(0x14);
    return readLength == 0 ? Frame(1, 0x80002010, 0, payload) : Frame(2, 0, readLength, {});
  }
  // Seconds per call, averaged over `count` calls.
  double Time(uint32_t readLength, int count) {
    const std::vector<uint8_t> frame = RequestFrame(readLength);
    std::vector<uint8_t> reply;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) Call(pair[0], frame, reply);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
  }
};

void BM_ChannelHop(benchmark::State& state) {
  ChannelEcho echo;
  if (echo.pair[0] < 0) return state.SkipWithError("socketpair");
  const std::vector<uint8_t> frame = ChannelEcho::RequestFrame(static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    if (!Call(echo.pair[0], frame, reply)) return state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_ChannelHop)->Arg(0)->Arg(61440)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UsbBulkRead(benchmark::State& state) {
  InstantModel model;
  Bench b(&model);
  if (!b.relay) return state.SkipWithError("cannot open the emulated device");
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> frame = Frame(2, 0, length, {});
  std::vector<uint8_t> reply;
  const double cpu0 = b.relay->ThreadCpuSeconds(), caller0 = ThisThreadCpu();
  for (auto _ : state) {
    if (!Call(b.fd, frame, reply) || reply.size() != length) return state.SkipWithError("read failed");
  }
  const double cpu = b.relay->ThreadCpuSeconds() - cpu0, caller = ThisThreadCpu() - caller0;
  state.counters["host_cpu_us"] = (cpu + caller) * 1e6 / static_cast<double>(state.iterations());
  const double mb = static_cast<double>(length) * static_cast<double>(state.iterations()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(length) * state.iterations());
  state.counters["relay_cpu_ms_per_MB"] = benchmark::Counter(cpu * 1e3 / mb);
}
BENCHMARK(BM_UsbBulkRead)->Arg(61440)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UsbPage(benchmark::State& state) {
  sim::SimulatedScanner::Options options;
  options.noise = false;
  for (auto _ : state) {
    sim::SimulatedScanner scanner(options);
    usbtest::ScannerModel model(scanner.device());
    Bench b(&model);
    if (!b.relay) return state.SkipWithError("cannot open the emulated device");
    LD_ClearIOHandle();
    LD_SetIOHandle(reinterpret_cast<void*>(static_cast<intptr_t>(b.fd)), 1);
    host::ScanRequest request;  // the whole bed, colour, 300 per inch
    ScanParameterBlock block;
    host::ScanGeometry g;
    std::string error;
    if (!host::BuildScanParameters(request, &block, &g, &error)) return state.SkipWithError(error.c_str());
    const double cpu0 = b.relay->ThreadCpuSeconds();
    bool ok = LD_OpenScanner() && LD_LampOn() && LD_DeviceInit() && LD_SetScanParameter(&block);
    std::vector<uint8_t> lines(size_t{g.bytesPerLine} * 64);
    for (uint32_t y = 0; ok && y < g.lines; y += 64) ok = LD_ReadScan(lines.data(), std::min(64u, g.lines - y));
    LD_StopScan();
    LD_CloseScanner();
    LD_ClearIOHandle();
    const double cpu = b.relay->ThreadCpuSeconds() - cpu0;
    if (!ok) return state.SkipWithError("the page failed");
    const usbtest::Record seen = b.bus.Seen(1, 2);
    double bulkBytes = 0;
    for (size_t n : seen.bulkInActual) bulkBytes += static_cast<double>(n);
    const double usb2 = static_cast<double>(seen.setups.size()) * 125e-6 + bulkBytes / 40e6;
    state.counters["control_transfers"] = static_cast<double>(seen.setups.size());
    state.counters["bulk_in_transfers"] = static_cast<double>(seen.bulkInLengths.size());
    state.counters["bulk_in_MB"] = bulkBytes / 1e6;
    // The relay thread's CPU time includes the emulation's side of every
    // usbdevfs call; what the relay itself adds is one channel hop per
    // transfer, timed here on the same machine.
    ChannelEcho echo;
    const double added = static_cast<double>(seen.setups.size()) * echo.Time(0, 2000) +
                         static_cast<double>(seen.bulkInLengths.size()) * echo.Time(61440, 500);
    state.counters["relay_thread_cpu_s"] = cpu;
    state.counters["usb2_page_s"] = usb2;
    state.counters["relay_added_s"] = added;
    state.counters["host_share_percent"] = 100.0 * added / usb2;
  }
}
BENCHMARK(BM_UsbPage)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (!EmulatedBus::Available()) {
    // The emulated bus needs umockdev's preload library.
    std::vector<char*> args = {const_cast<char*>("umockdev-wrapper")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    ::execvp("umockdev-wrapper", args.data());
    std::perror("umockdev-wrapper");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
