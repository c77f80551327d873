// What the USB relay costs the host, measured over the emulated USB bus
// (umockdev) with the simulated scanner or a device that answers at once.
// The relay serves the library's device calls in the calling thread (an
// in-process device of the platform layer), so every figure is the calling
// thread's:
//   - BM_UsbControlRequest / BM_UsbBulkRead: one-byte register writes and
//     61440-byte bulk reads made as the library makes them (the platform's
//     device calls on the relay's handle), over the emulation;
//   - BM_UsbControlDirect / BM_UsbBulkReadDirect: the same transfers
//     straight through libusb, what any libusb program pays here;
//   - BM_RelayOwnCost: what the relay itself adds to a transfer. The relay
//     runs its filled transfers on an instant device (its runTransfer hook)
//     and each call is timed against the same work done directly (filling
//     the same libusb transfer and running it on the same instant device),
//     interleaved in batches; added_ns is the difference: the platform's
//     dispatch, the relay's lock, the still-image mapping, the copy of a
//     register read. libusb's own submit and reap, and the kernel's (here
//     the emulation's) part, are what any libusb program pays;
//   - BM_RelayVsLibusb: the cross-check over the emulation, relay calls and
//     plain libusb calls interleaved on two devices of one bus: the relay's
//     use of libusb (asynchronous submit, event loop) against libusb's
//     synchronous calls. The emulation's round trips (about 0.5 ms here)
//     make this difference noisy, a few microseconds either way;
//   - BM_InProcessHop: the platform's dispatch alone, a device call to a
//     handler that answers at once;
//   - BM_UsbPage: a letter page in colour at 300 per inch from the simulated
//     scanner (lamp, calibration, scan), counting the page's control and
//     bulk transfers. usb2_page_s is the time a USB 2.0 device needs for
//     them at best (each control transfer at least one 125 us microframe
//     round, bulk data at 40 MB/s, what a high-speed bulk pipe moves in
//     practice); relay_added_s is the relay's own cost per transfer
//     (measured as BM_RelayOwnCost does, during the run) times the page's
//     transfers, and host_share_percent is that against usb2_page_s.
//   - BM_EsclUsbPage: the same counts for the request the network server
//     makes for an eSCL client's whole page (compressed: 1 when it asks for
//     the compressed stream).
// The emulation answers each usbdevfs call over a socket where the kernel
// answers in a system call, so the absolute control and bulk figures bound
// the host's real cost from above. Run it under umockdev-wrapper (it
// re-executes itself under it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/in_process_device.h"
#include "platform/platform.h"
#include "sim/simulated_scanner.h"
#include "tests/usb/usb_testbed.h"
#include "tools/hostlib/scan_session.h"
#include "tools/usb/usb_relay.h"
#ifdef ZELTO_HAVE_ESCL
#include "tools/zelto-escl/escl_settings.h"
#endif
#include "zeltold.h"

#include <libusb.h>

namespace {

using usbtest::EmulatedBus;

constexpr uint16_t kVendor = 0x1234, kRelayProduct = 0x5678, kDirectProduct = 0x5679;

class InstantModel : public usbtest::DeviceModel {
 public:
  Completion Control(const usbtest::SetupPacket& setup, const uint8_t*, uint8_t*) override {
    return {false, setup.length};
  }
  Completion Bulk(uint8_t, uint8_t*, size_t length) override { return {false, length}; }
};

double ThisThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The relay's handle on a device of `bus`.
struct RelayEnd {
  std::unique_ptr<usb::Relay> relay;
  RelayEnd(EmulatedBus& bus, uint8_t address, usbtest::DeviceModel* model, usb::RelayOptions options = {}) {
    bus.AddDevice(1, address, EmulatedBus::ScannerDescriptors(kVendor, kRelayProduct), model);
    usb::Selector s;
    s.bus = 1;
    s.address = address;
    std::string error;
    relay = usb::Relay::Open(s, options, &error);
    if (!relay) std::fprintf(stderr, "relay: %s\n", error.c_str());
  }
  bool Ready() const { return relay != nullptr; }
  // One transfer as the library asks for it: a one-byte register write, or
  // a bulk read of `readLength` bytes.
  bool Call(uint32_t readLength, uint8_t* buffer) const {
    if (readLength == 0) {
      uint8_t value = 0x14;
      platform::IoBlock block{0x87, 1, &value, 0, 0};
      return platform::StillImageRegisters(relay->Handle(), platform::kIoctlWriteRegisters, &block, nullptr,
                                           0, nullptr);
    }
    uint32_t got = 0;
    return platform::ReadDevice(relay->Handle(), buffer, readLength, &got) && got == readLength;
  }
};

// The same transfers straight through libusb, on a device of its own.
struct DirectEnd {
  libusb_context* context = nullptr;
  libusb_device_handle* handle = nullptr;
  DirectEnd(EmulatedBus& bus, uint8_t address, usbtest::DeviceModel* model) {
    bus.AddDevice(1, address, EmulatedBus::ScannerDescriptors(kVendor, kDirectProduct), model);
    if (libusb_init(&context) != 0) return;
    handle = libusb_open_device_with_vid_pid(context, kVendor, kDirectProduct);
    if (handle != nullptr && libusb_claim_interface(handle, 0) != 0) {
      libusb_close(handle);
      handle = nullptr;
    }
  }
  bool Ready() const { return handle != nullptr; }
  ~DirectEnd() {
    if (handle != nullptr) {
      libusb_release_interface(handle, 0);
      libusb_close(handle);
    }
    if (context != nullptr) libusb_exit(context);
  }
  bool Call(uint32_t readLength, uint8_t* buffer) const {
    if (readLength == 0) {
      uint8_t value = 0x14;
      return libusb_control_transfer(handle, 0x40, 0x0C, 0x87, 0, &value, 1, 5000) == 1;
    }
    int got = 0;
    return libusb_bulk_transfer(handle, 0x81, buffer, static_cast<int>(readLength), &got, 30000) == 0 &&
           got == static_cast<int>(readLength);
  }
};

// A relay and a direct libusb handle on two instant devices of one bus.
struct Pair {
  InstantModel relayModel, directModel;
  RelayEnd relay;
  DirectEnd direct;
  Pair(EmulatedBus& bus, uint8_t relayAddress, uint8_t directAddress)
      : relay(bus, relayAddress, &relayModel), direct(bus, directAddress, &directModel) {}
  bool Ready() const { return relay.Ready() && direct.Ready(); }
};

struct Added {
  double relayWall = 0, directWall = 0, relayCpu = 0, directCpu = 0;  // seconds, totals
  double calls = 0;
  bool ok = true;
  double WallUs() const { return (relayWall - directWall) * 1e6 / calls; }
  double CpuUs() const { return (relayCpu - directCpu) * 1e6 / calls; }
};

// One round: kBatch transfers through the relay, then kBatch straight
// through libusb, each timed by the wall clock and the thread's CPU clock.
void Round(const Pair& pair, uint32_t readLength, uint8_t* buffer, Added* added) {
  constexpr int kBatch = 8;
  double wall = Now(), cpu = ThisThreadCpu();
  for (int i = 0; i < kBatch; ++i) added->ok = pair.relay.Call(readLength, buffer) && added->ok;
  double wall2 = Now(), cpu2 = ThisThreadCpu();
  added->relayWall += wall2 - wall;
  added->relayCpu += cpu2 - cpu;
  for (int i = 0; i < kBatch; ++i) added->ok = pair.direct.Call(readLength, buffer) && added->ok;
  added->directWall += Now() - wall2;
  added->directCpu += ThisThreadCpu() - cpu2;
  added->calls += kBatch;
}


// An instant device for filled transfers: everything asked for moves.
int InstantTransfer(libusb_transfer* t) {
  t->actual_length = t->type == LIBUSB_TRANSFER_TYPE_CONTROL
                         ? libusb_le16_to_cpu(libusb_control_transfer_get_setup(t)->wLength)
                         : t->length;
  t->status = LIBUSB_TRANSFER_COMPLETED;
  return LIBUSB_SUCCESS;
}

// The work the relay's call stands for, done directly: fill the transfer as
// the relay does and run it on the instant device.
struct DirectWork {
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  std::vector<uint8_t> control = std::vector<uint8_t>(LIBUSB_CONTROL_SETUP_SIZE + 0xFFFF);
  ~DirectWork() { libusb_free_transfer(transfer); }
  bool Call(uint32_t readLength, uint8_t* buffer) {
    if (readLength == 0) {
      const uint8_t value = 0x14;
      libusb_fill_control_setup(control.data(), 0x40, 0x0C, 0x87, 0, 1);
      std::memcpy(control.data() + LIBUSB_CONTROL_SETUP_SIZE, &value, 1);
      libusb_fill_control_transfer(transfer, nullptr, control.data(), nullptr, nullptr, 5000);
    } else {
      libusb_fill_bulk_transfer(transfer, nullptr, 0x81, buffer, static_cast<int>(readLength), nullptr, nullptr,
                                30000);
    }
    benchmark::DoNotOptimize(transfer);
    return InstantTransfer(transfer) == LIBUSB_SUCCESS &&
           transfer->actual_length == static_cast<int>(readLength == 0 ? 1 : readLength);
  }
};

// A relay whose transfers go to the instant device, and the direct work.
struct OwnCost {
  InstantModel model;
  RelayEnd relay;
  DirectWork direct;
  OwnCost(EmulatedBus& bus, uint8_t address) : relay(bus, address, &model, Instant()) {}
  static usb::RelayOptions Instant() {
    usb::RelayOptions options;
    options.runTransfer = InstantTransfer;
    return options;
  }
};

// One round: kBatch calls through the relay's handle, then kBatch of the
// direct work, each batch timed.
void OwnRound(OwnCost& own, uint32_t readLength, uint8_t* buffer, Added* added) {
  constexpr int kBatch = 64;
  const double start = Now();
  for (int i = 0; i < kBatch; ++i) added->ok = own.relay.Call(readLength, buffer) && added->ok;
  const double middle = Now();
  for (int i = 0; i < kBatch; ++i) added->ok = own.direct.Call(readLength, buffer) && added->ok;
  added->relayWall += middle - start;
  added->directWall += Now() - middle;
  added->calls += kBatch;
}

Added MeasureOwnCost(OwnCost& own, uint32_t readLength, int rounds) {
  std::vector<uint8_t> buffer(readLength);
  Added added;
  for (int r = 0; r < rounds && added.ok; ++r) OwnRound(own, readLength, buffer.data(), &added);
  return added;
}

// Each iteration is one round of 64 calls each way.
void BM_RelayOwnCost(benchmark::State& state) {
  EmulatedBus bus;
  OwnCost own(bus, 2);
  if (!own.relay.relay) return state.SkipWithError("cannot open the emulated device");
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buffer(length);
  Added added;
  for (auto _ : state) {
    OwnRound(own, length, buffer.data(), &added);
    if (!added.ok) return state.SkipWithError("call failed");
  }
  state.counters["relay_ns"] = added.relayWall * 1e9 / added.calls;
  state.counters["direct_ns"] = added.directWall * 1e9 / added.calls;
  state.counters["added_ns"] = added.WallUs() * 1e3;
}
BENCHMARK(BM_RelayOwnCost)->Arg(0)->Arg(61440)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Register writes (length 0) or bulk reads of `length` bytes over the
// emulation, through the relay (RelayEnd) or straight through libusb
// (DirectEnd); host_cpu_us is this thread's CPU time a transfer.
template <typename End>
void Transfers(benchmark::State& state, uint8_t address, uint32_t length) {
  EmulatedBus bus;
  InstantModel model;
  End end(bus, address, &model);
  if (!end.Ready()) return state.SkipWithError("cannot open the emulated device");
  std::vector<uint8_t> buffer(length);
  const double cpu0 = ThisThreadCpu();
  for (auto _ : state) {
    if (!end.Call(length, buffer.data())) return state.SkipWithError("transfer failed");
  }
  state.counters["host_cpu_us"] = (ThisThreadCpu() - cpu0) * 1e6 / static_cast<double>(state.iterations());
  if (length > 0) state.SetBytesProcessed(static_cast<int64_t>(length) * state.iterations());
}

void BM_UsbControlRequest(benchmark::State& state) { Transfers<RelayEnd>(state, 2, 0); }
void BM_UsbControlDirect(benchmark::State& state) { Transfers<DirectEnd>(state, 3, 0); }
void BM_UsbBulkRead(benchmark::State& state) {
  Transfers<RelayEnd>(state, 2, static_cast<uint32_t>(state.range(0)));
}
void BM_UsbBulkReadDirect(benchmark::State& state) {
  Transfers<DirectEnd>(state, 3, static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_UsbControlRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsbControlDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsbBulkRead)->Arg(61440)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsbBulkReadDirect)->Arg(61440)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each iteration is one round of 8 transfers each way.
void BM_RelayVsLibusb(benchmark::State& state) {
  EmulatedBus bus;
  Pair pair(bus, 2, 3);
  if (!pair.Ready()) return state.SkipWithError("cannot open the emulated devices");
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buffer(length);
  Added added;
  for (auto _ : state) {
    Round(pair, length, buffer.data(), &added);
    if (!added.ok) return state.SkipWithError("transfer failed");
  }
  state.counters["relay_us"] = added.relayWall * 1e6 / added.calls;
  state.counters["direct_us"] = added.directWall * 1e6 / added.calls;
  state.counters["added_us"] = added.WallUs();
  state.counters["added_cpu_us"] = added.CpuUs();
}
BENCHMARK(BM_RelayVsLibusb)->Arg(0)->Arg(61440)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The platform's dispatch to an in-process device whose handler answers at
// once (a read reports its whole length without touching the buffer): what
// any device call on the relay's handle pays before the relay's own code.
bool AnswerAtOnce(void*, const platform::InProcessRequest& request, platform::InProcessReply& reply) {
  if (request.op == 2) reply.outputLength = request.capacity;
  return true;
}

void BM_InProcessHop(benchmark::State& state) {
  const platform::Handle handle = platform::InstallInProcessDevice(&AnswerAtOnce, nullptr);
  if (handle == platform::kInvalidHandle) return state.SkipWithError("no in-process slot");
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buffer(length);
  uint8_t value = 0x14;
  for (auto _ : state) {
    bool ok;
    if (length == 0) {
      platform::IoBlock block{0x87, 1, &value, 0, 0};
      ok = platform::StillImageRegisters(handle, platform::kIoctlWriteRegisters, &block, nullptr, 0, nullptr);
    } else {
      uint32_t got = 0;
      ok = platform::ReadDevice(handle, buffer.data(), length, &got);
    }
    if (!ok) {
      platform::RemoveInProcessDevice(handle);
      return state.SkipWithError("call failed");
    }
  }
  platform::RemoveInProcessDevice(handle);
}
BENCHMARK(BM_InProcessHop)->Arg(0)->Arg(61440)->Unit(benchmark::kNanosecond);

// One page of `request` over the emulated bus, its transfers counted.
void RunPage(benchmark::State& state, const host::ScanRequest& request) {
  sim::SimulatedScanner::Options options;
  options.noise = false;
  for (auto _ : state) {
    EmulatedBus bus;
    sim::SimulatedScanner scanner(options);
    usbtest::ScannerModel model(scanner.device());
    RelayEnd end(bus, 2, &model);
    OwnCost own(bus, 4);
    if (!end.relay || !own.relay.relay) return state.SkipWithError("cannot open the emulated devices");
    LD_ClearIOHandle();
    LD_SetIOHandle(reinterpret_cast<void*>(end.relay->Handle()), 1);
    ScanParameterBlock block;
    host::ScanGeometry g;
    std::string error;
    if (!host::BuildScanParameters(request, &block, &g, &error)) return state.SkipWithError(error.c_str());
    const double cpu0 = ThisThreadCpu();
    bool ok = LD_OpenScanner() && LD_LampOn() && LD_DeviceInit() && LD_SetScanParameter(&block);
    std::vector<uint8_t> lines(size_t{g.bytesPerLine} * 64);
    for (uint32_t y = 0; ok && y < g.lines; y += 64) ok = LD_ReadScan(lines.data(), std::min(64u, g.lines - y));
    LD_StopScan();
    LD_CloseScanner();
    LD_ClearIOHandle();
    const double cpu = ThisThreadCpu() - cpu0;
    if (!ok) return state.SkipWithError("the page failed");
    const usbtest::Record seen = bus.Seen(1, 2);
    double bulkBytes = 0;
    for (size_t n : seen.bulkInActual) bulkBytes += static_cast<double>(n);
    const double controls = static_cast<double>(seen.setups.size());
    const double bulks = static_cast<double>(seen.bulkInLengths.size());
    const double usb2 = controls * 125e-6 + bulkBytes / 40e6;
    state.counters["control_transfers"] = controls;
    state.counters["bulk_in_transfers"] = bulks;
    state.counters["bulk_in_MB"] = bulkBytes / 1e6;
    // The calling thread's CPU time for the page: the library, the relay,
    // libusb and the emulation's client side of every usbdevfs call.
    state.counters["page_host_cpu_s"] = cpu;
    // What the relay's own code adds to each transfer, measured now on the
    // same machine.
    const Added control = MeasureOwnCost(own, 0, 400), bulk = MeasureOwnCost(own, 61440, 400);
    if (!control.ok || !bulk.ok) return state.SkipWithError("call failed");
    const double added = (controls * control.WallUs() + bulks * bulk.WallUs()) * 1e-6;
    state.counters["added_control_ns"] = control.WallUs() * 1e3;
    state.counters["added_bulk_ns"] = bulk.WallUs() * 1e3;
    state.counters["usb2_page_s"] = usb2;
    state.counters["relay_added_s"] = added;
    state.counters["host_share_percent"] = 100.0 * added / usb2;
  }
}

void BM_UsbPage(benchmark::State& state) {
  RunPage(state, host::ScanRequest());  // the whole bed, colour, 300 per inch
}
BENCHMARK(BM_UsbPage)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

#ifdef ZELTO_HAVE_ESCL
// The request the network server makes of the scanner for an eSCL client's
// whole page (airscan's default: colour, 300 per inch, PNG).
void BM_EsclUsbPage(benchmark::State& state) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><scan:ScanSettings "
      "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
      "<pwg:Version>2.63</pwg:Version><pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>"
      "escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:Height>3510</pwg:Height><pwg:Width>2550</pwg:Width>"
      "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>"
      "<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
      "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"
      "<pwg:DocumentFormat>image/png</pwg:DocumentFormat></scan:ScanSettings>";
  escl::ScanSettings settings;
  escl::Capabilities caps;  // the simulated scanner's, as the server reads them
  caps.resolutions = {300, 25, 50, 75, 100, 150, 175, 600, 1200};
  escl::JobRequest job;
  std::string error;
  if (!escl::ParseScanSettings(xml.data(), xml.size(), &settings, &error) ||
      !escl::ResolveSettings(settings, caps, &job, &error)) {
    return state.SkipWithError(error.c_str());
  }
  state.counters["compressed"] = job.scan.compression ? 1 : 0;
  RunPage(state, job.scan);
}
BENCHMARK(BM_EsclUsbPage)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
#endif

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
