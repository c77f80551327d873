#include "tools/zscan/diagnose.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/host_choices.h"
#include "platform/in_process_device.h"
#include "platform/platform.h"
#include "tools/hostlib/scan_request.h"
#include "tools/hostlib/text_format.h"
#include "zeltold.h"

namespace diagnose {

namespace {

// --- what the library sends, seen on the channel -----------------------------

// Controller registers and front-end addresses the recorder follows.
constexpr uint8_t kRegisterVariantProbe = 7;  // 28 written and read back: variant 1
constexpr uint8_t kVariantProbeValue = 28;
constexpr uint8_t kRegisterSensorOptions = 6;
constexpr uint8_t kCaptureOptionBit = 0x04;  // set for the front end's offset passes
constexpr uint8_t kRegisterLinePeriod = 8;   // 8 low, 9 high
constexpr uint8_t kRegisterFrontEndAddress = 37;
constexpr uint8_t kRegisterFrontEndData = 38;
constexpr uint8_t kFrontEndOffsetRed = 32;  // 32..34
constexpr uint8_t kFrontEndGainRed = 40;    // 40..42

// The still-image driver's ports that carry a register access.
constexpr uint32_t kAddressPort = 0x83;
constexpr uint32_t kDataInPort = 0x84;
constexpr uint32_t kDataOutPort = 0x85;
// The private control codes.
constexpr uint32_t kReadRegisterCode = 0x8001;
constexpr uint32_t kWriteRegisterCode = 0x8002;
constexpr uint32_t kBulkReadCode = 0x8004;

// A raw 600-per-inch colour line of a calibration capture: three planes of
// 5300 12-bit samples, two in three bytes.
constexpr uint32_t kPlaneBytes = kPixels * 3 / 2;
constexpr uint32_t kCaptureLineBytes = kPlaneBytes * 3;

uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Passes every call of the session on to the real device and follows the
// register writes and capture lines in it. The session runs in one thread,
// so no lock is needed.
class Recorder final : public host::ChannelTap {
 public:
  std::uintptr_t Wrap(std::uintptr_t device) override {
    inner_ = device;
    outer_ = platform::InstallInProcessDevice(&Recorder::Serve, this);
    return outer_ == platform::kInvalidHandle ? device : outer_;
  }
  void Unwrap() override {
    if (outer_ != platform::kInvalidHandle) platform::RemoveInProcessDevice(outer_);
    outer_ = platform::kInvalidHandle;
  }

  // Captures seen from now on are appended to `into` (null: not kept).
  void KeepCaptures(std::vector<Capture>* into) {
    into_ = into;
    programmed_ = true;
  }
  bool seen() const { return seen_; }
  uint32_t LinePeriod() const {
    const uint32_t written = regs_[kRegisterLinePeriod] | regs_[kRegisterLinePeriod + 1] << 8;
    // Variant 2 takes the period less one.
    return variant_ == 2 ? written + 1 : written;
  }

 private:
  static bool Serve(void* context, const platform::InProcessRequest& request, platform::InProcessReply& reply) {
    return static_cast<Recorder*>(context)->Pass(request, reply);
  }

  bool Pass(const platform::InProcessRequest& request, platform::InProcessReply& reply) {
    seen_ = true;
    bool ok = false;
    uint32_t moved = 0;
    switch (request.op) {
      case 1:
        if (request.code == platform::kIoctlWriteRegisters || request.code == platform::kIoctlReadRegisters) {
          ok = PassPort(request, reply);
          return ok;
        }
        {
          // The input buffer may be written by the driver: pass a copy and
          // hand it back whole.
          std::vector<uint8_t> input(request.payloadLength);
          if (request.payloadLength > 0) std::memcpy(input.data(), request.payload, request.payloadLength);
          ok = platform::DeviceControl(inner_, request.code, input.data(), request.payloadLength, reply.output,
                                       reply.outputCapacity, &moved);
          if (!ok) break;
          const size_t back = std::min<size_t>(input.size(), reply.backCapacity);
          if (back > 0) std::memcpy(reply.back, input.data(), back);
          reply.outputLength = moved;
          if (request.code == kWriteRegisterCode && input.size() >= 8) {
            RegisterWritten(static_cast<uint8_t>(GetU32(input.data())), static_cast<uint8_t>(GetU32(input.data() + 4)));
          } else if (request.code == kReadRegisterCode && input.size() >= 4 && moved >= 1) {
            RegisterRead(static_cast<uint8_t>(GetU32(input.data())), reply.output[0]);
          } else if (request.code == kBulkReadCode) {
            BulkRead(input.data(), input.size());
          }
        }
        break;
      case 2:
        ok = platform::ReadDevice(inner_, reply.output, request.capacity, &moved);
        reply.outputLength = moved;
        if (ok) BulkRead(reply.output, moved);
        break;
      case 3:
        ok = platform::WriteDevice(inner_, request.payload, request.payloadLength, &moved);
        reply.outputLength = moved;
        break;
      case 4:
        ok = platform::FlushDevice(inner_);
        break;
      default:
        break;
    }
    if (!ok) reply.error = platform::LastError();
    return ok;
  }

  // A still-image register request, its IO_BLOCK flattened: offset, length,
  // index, then a write's data.
  bool PassPort(const platform::InProcessRequest& request, platform::InProcessReply& reply) {
    if (request.payloadLength < 12) {
      reply.error = platform::kErrorInvalidParameter;
      return false;
    }
    const uint32_t port = GetU32(request.payload);
    const uint32_t length = GetU32(request.payload + 4);
    std::vector<uint8_t> data(length);
    const bool write = request.code == platform::kIoctlWriteRegisters;
    if (write) {
      if (request.payloadLength < 12 + length) {
        reply.error = platform::kErrorInvalidParameter;
        return false;
      }
      if (length > 0) std::memcpy(data.data(), request.payload + 12, length);
    }
    platform::IoBlock block{port, length, data.data(), GetU32(request.payload + 8), 0};
    uint32_t moved = 0;
    const bool ok = platform::StillImageRegisters(inner_, request.code, &block, reply.output, reply.outputCapacity, &moved);
    if (!ok) {
      reply.error = platform::LastError();
      return false;
    }
    reply.outputLength = moved;
    if (write && length == 1) {
      if (port == kAddressPort) portAddress_ = data[0];
      if (port == kDataOutPort) RegisterWritten(portAddress_, data[0]);
    } else if (!write && port == kDataInPort && moved >= 1) {
      RegisterRead(portAddress_, reply.output[0]);
    }
    return true;
  }

  void RegisterWritten(uint8_t reg, uint8_t value) {
    regs_[reg] = value;
    if (reg == kRegisterVariantProbe) probing_ = value == kVariantProbeValue;
    if (reg == kRegisterFrontEndAddress) frontEndAddress_ = value;
    if (reg == kRegisterFrontEndData) {
      frontEnd_[frontEndAddress_] = value;
      // The blue gain is the last code of an engine programming.
      if (frontEndAddress_ == kFrontEndGainRed + 2) programmed_ = true;
    }
  }

  void RegisterRead(uint8_t reg, uint8_t value) {
    if (reg == kRegisterVariantProbe && probing_) {
      variant_ = value == kVariantProbeValue ? 1 : 2;
      probing_ = false;
    }
  }

  void BulkRead(const uint8_t* data, size_t length) {
    if (into_ == nullptr || length != kCaptureLineBytes) return;
    if (programmed_ || into_->empty()) {
      Capture c;
      for (int k = 0; k < kChannels; ++k) {
        c.offset[k] = frontEnd_[kFrontEndOffsetRed + k];
        c.gain[k] = frontEnd_[kFrontEndGainRed + k];
      }
      c.linePeriod = LinePeriod();
      c.darkPass = (regs_[kRegisterSensorOptions] & kCaptureOptionBit) != 0;
      into_->push_back(std::move(c));
      programmed_ = false;
    }
    Capture& c = into_->back();
    for (int k = 0; k < kChannels; ++k) {
      const uint8_t* plane = data + k * kPlaneBytes;
      std::vector<uint16_t>& out = c.samples[k];
      out.reserve(out.size() + kPixels);
      for (int x = 0; x < kPixels; x += 2) {
        const uint8_t* b = plane + (x / 2) * 3;
        out.push_back(static_cast<uint16_t>(b[0] << 4 | b[1] >> 4));
        out.push_back(static_cast<uint16_t>((b[1] & 0x0F) << 8 | b[2]));
      }
    }
    ++c.lines;
  }

  std::uintptr_t inner_ = platform::kInvalidHandle;
  std::uintptr_t outer_ = platform::kInvalidHandle;
  std::vector<Capture>* into_ = nullptr;
  bool seen_ = false;
  bool programmed_ = true;
  bool probing_ = false;
  int variant_ = 1;
  uint8_t regs_[256] = {};
  uint8_t frontEnd_[256] = {};
  uint8_t frontEndAddress_ = 0;
  uint8_t portAddress_ = 0;
};

// --- files ------------------------------------------------------------------

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes a private directory for the dumps; empty on failure.
std::string MakeDumpDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zscan-diagnose-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return {};
  return path;
}

// Removes the private dump directory and the files the library put in it.
void RemoveDumpDirectory(const std::string& dir) {
  for (const char* name : {"ZELTOTSD.Bmp", "ZELTOGRY.Bmp", "xPos.txt", "zelto.reg"}) {
    ::unlink((dir + "/" + name).c_str());
  }
  ::rmdir(dir.c_str());
}

// The library's dumps are switched on by the registry's LogFile value; the
// registry file and the temporary directory are the host's choice.
bool SwitchDumpsOn(const std::string& dir, std::string* registryFile) {
  *registryFile = dir + "/zelto.reg";
  std::ofstream out(*registryFile, std::ios::binary | std::ios::trunc);
  out << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image]\n"
         "\"LogFile\"=\"YES\"\n";
  out.close();
  if (!out) return false;
  platform::ChooseRegistryFile(registryFile->c_str());
  platform::ChooseTemporaryDirectory(dir.c_str());
  return true;
}

uint16_t ReadEepromWord(uint8_t address) {
  uint16_t word = 0xFFFF;
  if (!LD_EEPROMControl(address, &word, 0)) return 0xFFFF;
  return word;
}

// A scan of the top of the bed: full width, 4 mm, colour at 150 per inch.
host::ScanRequest SmallScan() {
  host::ScanRequest r;
  r.mode = host::ScanModeKind::Color;
  r.resolution = 150;
  r.leftMm = 0;
  r.topMm = 0;
  r.widthMm = host::kBedWidthMm;
  r.heightMm = 4;
  r.compression = true;
  return r;
}

// The lit reference calibration, run by the start of the small scan; the
// scan's lines are read to the end.
void LitScan(host::Session* session, Recorder* recorder, Diagnosis* d) {
  std::vector<Capture> captures;
  recorder->KeepCaptures(&captures);
  host::ScanGeometry g;
  std::string error;
  const host::ScanRequest request = SmallScan();
  const bool started = session->StartScan(request, &g, &error);
  recorder->KeepCaptures(nullptr);
  for (Capture& c : captures) {
    if (c.lines >= 35) {
      d->reference = std::move(c);
      d->haveReference = true;
    }
  }
  if (!started) {
    d->referenceError = error;
    return;
  }
  d->scanLinePeriod = recorder->LinePeriod();
  d->scanLines = g.lines;
  d->scanPixels = g.pixelsPerLine;
  std::vector<uint8_t> lines(size_t{g.bytesPerLine} * g.lines);
  if (!session->ReadLines(lines.data(), g.lines, &error)) {
    d->referenceError = error;
    session->StopScan();
    return;
  }
  session->StopScan();
  // The scan's mean level per channel, as delivered (8-bit colour).
  double sum[kChannels] = {};
  const size_t samples = size_t{g.pixelsPerLine} * g.lines;
  for (size_t i = 0; i < samples && g.channels == 3; ++i) {
    for (int k = 0; k < kChannels; ++k) sum[k] += lines[i * 3 + k];
  }
  for (int k = 0; k < kChannels && samples > 0; ++k) d->scanMean[k] = sum[k] / static_cast<double>(samples);
}

// A reference calibration with the lamp off, started by a scan that is
// stopped at once: its capture is the dark level of every pixel with the
// front end as calibrated. Without a mark in the dark the library takes the
// stored position, or gives up the scan; either way the capture was made.
void DarkCapture(host::Session* session, Recorder* recorder, Diagnosis* d) {
  host::ScanGeometry g;
  ScanParameterBlock block;
  std::string error;
  host::ScanRequest request = SmallScan();
  if (!host::BuildScanParameters(request, &block, &g, &error)) return;
  if (!LD_LampOff()) return;
  std::vector<Capture> captures;
  recorder->KeepCaptures(&captures);
  LD_SetScanParameter(&block);
  LD_StopScan();
  recorder->KeepCaptures(nullptr);
  LD_LampOn();
  (void)session;
  for (Capture& c : captures) {
    if (c.lines >= 35) {
      d->dark = std::move(c);
      d->haveDark = true;
    }
  }
}

}  // namespace

SearchLog ParseSearchLog(const std::string& text) {
  SearchLog log;
  if (text.rfind("Result of Search :", 0) != 0) return log;
  log.present = true;
  std::istringstream in(text);
  std::string line;
  enum { kRows, kHistogram, kValid } part = kRows;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int k = 0, value = 0;
    if (line.rfind("Position Histogram", 0) == 0) {
      part = kHistogram;
    } else if (line.rfind("Valid Lines", 0) == 0) {
      part = kValid;
    } else if (std::sscanf(line.c_str(), "Position Mean Value : %d", &value) == 1) {
      log.mode = value;
    } else if (std::sscanf(line.c_str(), "Begin Line : %d", &value) == 1) {
      log.beginLine = value;
    } else if (std::sscanf(line.c_str(), "Begin Pixel : %d", &value) == 1) {
      log.beginPixel = value;
      log.found = true;
    } else if (part == kRows && std::sscanf(line.c_str(), "xPos[%d]=%d", &k, &value) == 2 && k >= 0 && k < 1000) {
      if (log.rowPosition.size() <= static_cast<size_t>(k)) log.rowPosition.resize(static_cast<size_t>(k) + 1, 0);
      log.rowPosition[static_cast<size_t>(k)] = value;
    }
  }
  return log;
}

bool Run(host::Session* session, const host::DeviceAddress& address, const Settings& settings, Diagnosis* d,
         std::string* error) {
  d->deviceName = host::DeviceName(address);
  d->traceFile = settings.traceFile;
  const bool privateDumps = settings.dumpDirectory.empty();
  d->dumpDirectory = privateDumps ? MakeDumpDirectory() : settings.dumpDirectory;
  std::string registryFile;
  if (d->dumpDirectory.empty() || !SwitchDumpsOn(d->dumpDirectory, &registryFile)) {
    *error = "cannot prepare a directory for the calibration dumps";
    if (privateDumps && !d->dumpDirectory.empty()) RemoveDumpDirectory(d->dumpDirectory);
    return false;
  }

  Recorder recorder;
  session->SetChannelTap(&recorder);
  const bool opened = session->Open(address, error);
  if (!opened) {
    session->SetChannelTap(nullptr);
    platform::ChooseRegistryFile(nullptr);
    platform::ChooseTemporaryDirectory(nullptr);
    if (privateDumps) RemoveDumpDirectory(d->dumpDirectory);
    return false;
  }

  d->eepromBefore[0] = ReadEepromWord(46);
  d->eepromBefore[1] = ReadEepromWord(47);

  ScannerAbility a{};
  d->identityRead = LD_GetScannerAbility(&a) != 0;
  if (d->identityRead) {
    auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
    d->product = text(a.productText, sizeof a.productText);
    d->model = text(a.modelText, sizeof a.modelText);
    d->version = text(a.versionText, sizeof a.versionText);
    d->date = text(a.dateText, sizeof a.dateText);
    d->opticalX = a.opticalResolutionX;
    d->opticalY = a.opticalResolutionY;
    for (const uint16_t* r = a.resolutionList; r != nullptr && *r != 0 && d->resolutions.size() < 32; ++r) {
      d->resolutions.push_back(*r);
    }
    d->maxWidth = a.maxWidth;
    d->maxHeight = a.maxHeight;
  }

  uint32_t lit = 0;
  if (!LD_LampOn()) d->lampError = "switching the lamp on failed: " + host::LastLibraryError();
  else if (!LD_GetLampStatus(&lit)) d->lampError = "asking the lamp's state failed: " + host::LastLibraryError();
  d->lampLit = lit != 0;

  d->selfTestPassed = LD_DiagnosticTest() != 0;
  if (!d->selfTestPassed) {
    uint32_t code = 0;
    LD_GetScannerStatus(&code);
    d->selfTestError = code != 0 ? host::LastLibraryError() : "the controller's memory did not read back what was written";
  }

  recorder.KeepCaptures(&d->frontEndSteps);
  std::string calibrationError;
  d->calibrated = session->Calibrate(&calibrationError);
  recorder.KeepCaptures(nullptr);
  d->calibrationError = calibrationError;
  d->channelSeen = recorder.seen();

  if (d->calibrated) {
    DarkCapture(session, &recorder, d);
    LitScan(session, &recorder, d);
  } else {
    d->referenceError = "not run: the front-end calibration failed";
  }
  d->search = ParseSearchLog(ReadWholeFile(d->dumpDirectory + "/xPos.txt"));
  d->eepromAfter[0] = ReadEepromWord(46);
  d->eepromAfter[1] = ReadEepromWord(47);

  session->Close();
  session->SetChannelTap(nullptr);
  platform::ChooseRegistryFile(nullptr);
  platform::ChooseTemporaryDirectory(nullptr);
  ::unlink(registryFile.c_str());
  if (privateDumps) RemoveDumpDirectory(d->dumpDirectory);
  if (privateDumps) d->dumpDirectory.clear();
  return true;
}

// --- analysis -----------------------------------------------------------------

namespace {

// The light-sensitive part of the line the findings look at: past the
// optically black pixels, short of where the reference mark may begin.
constexpr int kFirstLitPixel = 60;
constexpr int kLastWhitePixel = 5100;  // exclusive; the mark lies from 5101 on
// The white reference is taken, as the calibration takes it, from the
// first 35 capture lines: they lie on the strip's white, above the mark.
constexpr uint32_t kWhiteLines = 35;

// The library's own rule for a pixel's white level: the mean of the samples
// at or above 95 % of the mean, repeated until it settles.
double TrimmedWhite(const Capture& c, int channel, int x) {
  const uint32_t lines = std::min(c.lines, kWhiteLines);
  uint32_t sum = 0;
  for (uint32_t l = 0; l < lines; ++l) sum += c.At(channel, l, x);
  uint32_t m = sum / lines;
  for (;;) {
    const int32_t t = static_cast<int32_t>(m - (5 * m) / 100);
    uint32_t kept = 0, keptSum = 0;
    for (uint32_t l = 0; l < lines; ++l) {
      const uint16_t s = c.At(channel, l, x);
      if (s >= t) {
        ++kept;
        keptSum += s;
      }
    }
    const uint32_t next = kept == 0 ? m : keptSum / kept;
    if (next == m) return m;
    m = next;
  }
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

double DarkLevelOf(const Capture& c, int channel) {
  double sum = 0;
  for (uint32_t l = 0; l < c.lines; ++l)
    for (int x = 30; x < 60; ++x) sum += c.At(channel, l, x);
  return c.lines == 0 ? 0 : sum / (30.0 * c.lines);
}

double PeakOf(const Capture& c, int channel) {
  double sum = 0;
  uint32_t counted = 0;
  for (uint32_t l = 10; l < 20 && l < c.lines; ++l, ++counted) {
    uint16_t most = 0;
    for (int x = 0; x < kPixels; ++x) most = std::max(most, c.At(channel, l, x));
    sum += most;
  }
  return counted == 0 ? 0 : sum / counted;
}

namespace {

double DarkOf(const Capture& c, int channel) { return DarkLevelOf(c, channel); }

const char* const kChannelNames[kChannels] = {"red", "green", "blue"};

using host::Format;

// Narrow dips in the white level. The sensor's response varies slowly along
// the line (a few per cent over hundreds of pixels) and the shading takes
// that out; what it cannot take out is a dip that comes from the strip
// rather than the sensor (dust, a smear) or a dim section of the lamp: the
// shading then brightens that part of every scan. A reference from a running
// median over 801 pixels follows the slow variation but not a dip narrower
// than about 400 pixels. A dip counts when it lies more than 15 % below
// that reference (beyond the sensor's own pixel-to-pixel spread of a few per
// cent, and a streak of that contrast is plainly visible in a scan) over at
// least 8 neighbouring pixels in some channel; shorter runs are single weak
// sensor pixels, which the shading corrects.
constexpr int kMedianHalfWindow = 400;
constexpr double kDipDepth = 0.15;
constexpr int kDipMinimumWidth = 8;
constexpr int kDipJoinGap = 4;

struct Span {
  int first;
  int last;  // inclusive
  double depth;
};

std::vector<Span> WhiteDips(const std::vector<double> white[kChannels]) {
  std::vector<bool> low(kPixels, false);
  std::vector<double> depth(kPixels, 0.0);
  for (int c = 0; c < kChannels; ++c) {
    if (white[c].size() != static_cast<size_t>(kPixels)) continue;
    // Medians of windows stepped every 16 pixels, interpolated between.
    constexpr int kStep = 16;
    std::vector<double> reference(kPixels, 0.0);
    std::vector<double> steps;
    for (int x = kFirstLitPixel; x < kLastWhitePixel + kStep; x += kStep) {
      const int from = std::max(kFirstLitPixel, x - kMedianHalfWindow);
      const int to = std::min(kLastWhitePixel, x + kMedianHalfWindow + 1);
      steps.push_back(Median(std::vector<double>(white[c].begin() + from, white[c].begin() + to)));
    }
    for (int x = kFirstLitPixel; x < kLastWhitePixel; ++x) {
      const int i = (x - kFirstLitPixel) / kStep;
      const double f = static_cast<double>((x - kFirstLitPixel) % kStep) / kStep;
      const double a = steps[static_cast<size_t>(i)];
      const double b = steps[std::min(steps.size() - 1, static_cast<size_t>(i) + 1)];
      reference[x] = a + (b - a) * f;
      if (reference[x] <= 0) continue;
      const double drop = 1.0 - white[c][static_cast<size_t>(x)] / reference[x];
      if (drop > kDipDepth) {
        low[static_cast<size_t>(x)] = true;
        depth[static_cast<size_t>(x)] = std::max(depth[static_cast<size_t>(x)], drop);
      }
    }
  }
  std::vector<Span> spans;
  for (int x = kFirstLitPixel; x < kLastWhitePixel; ++x) {
    if (!low[static_cast<size_t>(x)]) continue;
    if (!spans.empty() && x - spans.back().last <= kDipJoinGap + 1) {
      spans.back().last = x;
      spans.back().depth = std::max(spans.back().depth, depth[static_cast<size_t>(x)]);
    } else {
      spans.push_back({x, x, depth[static_cast<size_t>(x)]});
    }
  }
  std::vector<Span> wide;
  for (const Span& s : spans) {
    if (s.last - s.first + 1 >= kDipMinimumWidth) wide.push_back(s);
  }
  return wide;
}

// The lamp's light at the front end's start gain, as a share of the span
// from the dark level to full scale, in the first gain pass (before the
// calibration raised any gain). The start gain is chosen so that a new lamp
// fills most of the converter's range on the strip's white: about 0.6 to
// 0.75 on the brightest channel (the simulated scanner's green: 0.72). Below
// 0.35 the lamp gives less than half of that light, which is where lamps are
// judged worn. The calibration then makes up the rest with gain, and
// amplifies the sensor's noise by as much.
constexpr double kWeakLampShare = 0.35;
// After calibration the white should sit near full scale; below half of it
// the front end could not make up for the lamp.
constexpr double kUncompensatedWhite = 2048;

// Dark levels as the calibration wants them: 69..131.
constexpr double kDarkLow = 69, kDarkHigh = 131;

// A found mark more than this far from the stored position (in lines and
// pixels of the capture) means the strip or the carriage's home moved.
constexpr int kMarkMovedLines = 8;
constexpr int kMarkMovedPixels = 8;

}  // namespace

void Analyse(Diagnosis* d) {
  std::vector<Finding>& f = d->findings;
  f.clear();
  if (!d->lampError.empty()) f.push_back({"The lamp could not be switched on", d->lampError});
  else if (!d->lampLit) f.push_back({"The lamp does not report lit after being switched on", "Register 3 read back with the lamp bit clear."});
  if (!d->selfTestPassed) f.push_back({"The controller's memory test failed", d->selfTestError});
  if (!d->calibrated) f.push_back({"The front-end calibration failed", d->calibrationError});

  // Front end.
  const Capture* firstGain = nullptr;
  for (const Capture& c : d->frontEndSteps) {
    if (!c.darkPass && c.lines > 0) {
      firstGain = &c;
      break;
    }
  }
  const Capture* lastOffset = nullptr;
  for (const Capture& c : d->frontEndSteps) {
    if (c.darkPass && c.lines > 0) lastOffset = &c;
  }
  if (d->calibrated && lastOffset != nullptr) {
    std::string off;
    for (int c = 0; c < kChannels; ++c) {
      const double dark = DarkOf(*lastOffset, c);
      if (dark < kDarkLow || dark > kDarkHigh) off += Format("%s %.0f ", kChannelNames[c], dark);
    }
    if (!off.empty()) {
      f.push_back({"The front end's black level did not settle",
                   "Dark levels at the last offset pass: " + off + "(wanted 69 to 131): scans may show lifted or crushed shadows."});
    }
  }
  if (firstGain != nullptr) {
    double best = 0;
    std::string shares;
    for (int c = 0; c < kChannels; ++c) {
      const double dark = DarkOf(*firstGain, c);
      const double share = (PeakOf(*firstGain, c) - dark) / std::max(1.0, 4095.0 - dark);
      best = std::max(best, share);
      shares += Format("%s %.0f %%, ", kChannelNames[c], 100 * share);
    }
    if (!shares.empty()) shares.resize(shares.size() - 2);
    if (best < kWeakLampShare) {
      f.push_back({"Weak lamp: the white strip gives too little light",
                   "At the front end's start gain the strip's white filled only " + shares +
                       " of the converter's range (a new lamp fills more than half). The calibration made up for it "
                       "with gain, which amplifies noise as much; the lamp may be worn or not warmed up."});
    }
  }

  // Levels per pixel.
  for (int c = 0; c < kChannels; ++c) {
    d->white[c].clear();
    d->darkLevel[c].clear();
  }
  if (d->haveReference) {
    for (int c = 0; c < kChannels; ++c) {
      d->white[c].resize(kPixels);
      for (int x = 0; x < kPixels; ++x) d->white[c][static_cast<size_t>(x)] = TrimmedWhite(d->reference, c, x);
    }
  }
  if (d->haveDark) {
    for (int c = 0; c < kChannels; ++c) {
      d->darkLevel[c].assign(kPixels, 0.0);
      for (uint32_t l = 0; l < d->dark.lines; ++l)
        for (int x = 0; x < kPixels; ++x) d->darkLevel[c][static_cast<size_t>(x)] += d->dark.At(c, l, x);
      for (double& v : d->darkLevel[c]) v /= d->dark.lines;
    }
  }
  if (d->haveReference) {
    double lowest = 4095;
    std::string levels;
    for (int c = 0; c < kChannels; ++c) {
      const double median = Median(std::vector<double>(d->white[c].begin() + kFirstLitPixel, d->white[c].begin() + kLastWhitePixel));
      lowest = std::min(lowest, median);
      levels += Format("%s %.0f, ", kChannelNames[c], median);
    }
    levels.resize(levels.size() - 2);
    if (lowest < kUncompensatedWhite) {
      f.push_back({"White level low after calibration",
                   "The strip's white measured " + levels + " of 4095 after the front-end calibration: the lamp or sensor "
                       "gives too little light for the front end to make up for."});
    }
    for (const Span& s : WhiteDips(d->white)) {
      f.push_back({Format("White level uneven across the bed: dust on the calibration strip or a weak lamp at pixel %d\u2013%d",
                          s.first, s.last),
                   Format("Over %d pixels the white lies up to %.0f %% below its surroundings. The shading will brighten "
                          "this band of every scan; clean the white strip under the carriage's home position.",
                          s.last - s.first + 1, 100 * s.depth)});
    }
  }

  // Reference mark.
  if (d->haveReference) {
    const bool storedLine = d->eepromAfter[0] != 0xFFFF && d->eepromAfter[0] != 0;
    const bool storedPixel = d->eepromAfter[1] != 0xFFFF;
    if (!d->search.present) {
      f.push_back({"The calibration's search log is missing", "The library wrote no xPos.txt into " + d->dumpDirectory + "."});
    } else if (!d->search.found) {
      const std::string fallback =
          storedLine && storedPixel
              ? Format("Scans are placed by the position stored in EEPROM words 46/47 (line %u, pixel %u); if the strip "
                       "or the carriage moved since, they land in the wrong place.",
                       d->eepromAfter[0], d->eepromAfter[1])
              : std::string("No usable position is stored in EEPROM words 46/47 either, so scans fail.");
      f.push_back({"Reference mark not found in the calibration area",
                   "No capture row held the dark patch of at least 48 pixels from pixel 5101 on in 1 to 15 rows. " + fallback});
    } else if (d->eepromBefore[0] != 0xFFFF && d->eepromBefore[1] != 0xFFFF &&
               (std::abs(d->search.beginLine - d->eepromBefore[0]) > kMarkMovedLines ||
                std::abs(d->search.beginPixel - d->eepromBefore[1]) > kMarkMovedPixels)) {
      f.push_back({"The reference mark is not where it was",
                   Format("Found at line %d, pixel %d; the EEPROM held line %u, pixel %u from an earlier calibration.",
                          d->search.beginLine, d->search.beginPixel, d->eepromBefore[0], d->eepromBefore[1])});
    }
  }
  if (d->calibrated && !d->referenceError.empty() && !(d->search.present && !d->search.found)) {
    f.push_back({"The scan after calibration failed", d->referenceError});
  }
}

}  // namespace diagnose
