/*
 * Runs the trace tests' scans in forked child processes and writes the capture files that the
 * tests read back. RunScan forks, ScanHere drives the session in the child, and the result returns
 * through a pipe as tagged text lines, so nothing the scan changes in memory reaches the test
 * process. The writers turn transfers into a usbmon capture through the recorder, or into a
 * USBPcap capture through a small pcapng builder that appends little-endian fields to one byte
 * vector. The fixture table ties scan settings to the committed recordings by name.
 */
#include "trace_support.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim/simulated_scanner.h"
#include "tools/hostlib/scan_session.h"
#include "tools/trace/recorder.h"
#include "tools/trace/replay.h"

namespace tracetest {

// Tests pick entries by index, so the order matters: the diff test, for one, needs entries 0 and 3
// to differ in resolution (300 and 150). The name is also the stem of the recording's and the
// expectation's file names.
const Fixture kFixtures[5] = {
    {"colour-300-compressed", host::ScanModeKind::Color, 300, 8, true, false},
    {"grey-600", host::ScanModeKind::Gray, 600, 8, false, false},
    {"lineart-300", host::ScanModeKind::Lineart, 300, 8, false, false},
    {"colour-150-16bit", host::ScanModeKind::Color, 150, 16, false, false},
    {"failed-calibration", host::ScanModeKind::Color, 300, 8, true, true},
};

// Recording and replay both take their window from here, so a change to these numbers calls for
// recording the fixtures again.
host::ScanRequest RequestOf(const Fixture& f) {
  host::ScanRequest r;
  r.mode = f.mode;
  r.resolution = f.resolution;
  r.depth = f.depth;
  r.compression = f.compression;
  r.leftMm = 30;
  r.topMm = 40;
  r.widthMm = 8;
  r.heightMm = 4;
  return r;
}

std::string FixturePath(const Fixture& f) {
  return std::string(ZELTO_SOURCE_DIR) + "/tests/trace/fixtures/" + f.name + ".pcapng.gz";
}
std::string ExpectPath(const Fixture& f) {
  return std::string(ZELTO_SOURCE_DIR) + "/tests/trace/fixtures/" + f.name + ".expect";
}

// This text is both the content of the .expect files and the record that RunScan parses from the
// pipe, so its format must change in all three places together. An error has to be a single line,
// since the pipe is read by lines.
std::string OutcomeText(const Outcome& o) {
  if (!o.scanned) return "error " + o.error + "\n";
  char text[64];
  std::snprintf(text, sizeof text, "page %u bytes %016llx\n", o.bytes, static_cast<unsigned long long>(o.digest));
  return text;
}

namespace {

Outcome ScanHere(const Fixture& f, const std::string& device, const std::string& tracePath,
                 std::string* replaySummary, std::vector<std::string>* differences, uint64_t traceLimit) {
  Outcome outcome;
  host::Session session;
  // The page is compared by digest, so the simulated scanner must give the same bytes on each run.
  session.SetEmbeddedNoise(false);
  if (!tracePath.empty()) {
    session.SetTrace({tracePath, traceLimit != 0 ? traceLimit : trace::kDefaultLimitBytes, "the trace tests"});
  }
  host::DeviceAddress address;
  std::string error;
  if (!host::ParseDeviceName(device, &address, &error) || !session.Open(address, &error)) {
    outcome.error = error;
    return outcome;
  }
  // Only an embedded scanner can be given the fault; in a replay the recorded answers carry it.
  // The lock lasts for this block and is released before the scan starts.
  if (f.deadChannel && session.Embedded() != nullptr) {
    auto lock = session.Embedded()->Lock();
    sim::OpticsConfig optics = session.Embedded()->controller().optics.config();
    optics.deadChannel = 2;
    session.Embedded()->controller().optics.Configure(optics);
  }
  host::ScanGeometry g;
  if (session.StartScan(RequestOf(f), &g, &error)) {
    std::vector<uint8_t> page(size_t{g.bytesPerLine} * g.lines);
    if (session.ReadLines(page.data(), g.lines, &error)) {
      outcome.scanned = true;
      outcome.bytes = static_cast<uint32_t>(page.size());
      // This is 64-bit FNV-1a: each byte is XORed in before the multiplication. Another hash or
      // order of steps would invalidate the digests in the .expect files.
      uint64_t h = 0xcbf29ce484222325ull;
      for (uint8_t b : page) h = (h ^ b) * 0x100000001b3ull;
      outcome.digest = h;
    }
    session.StopScan();
  }
  if (!outcome.scanned) outcome.error = error;
  outcome.limitReached = session.TraceRecorder() != nullptr && session.TraceRecorder()->LimitReached();
  session.Close();
  // The replay is asked after Close, so that anything closing sends is covered too.
  if (const trace::Replay* replay = session.CurrentReplay()) {
    if (replaySummary != nullptr) *replaySummary = replay->Summary();
    if (differences != nullptr) {
      for (const trace::Difference& d : replay->Differences()) differences->push_back(d.message);
    }
  }
  return outcome;
}

}  // namespace

// The summary and differences are appended to what the caller passes, not cleared first; a null
// pointer drops them.
Outcome RunScan(const Fixture& f, const std::string& device, const std::string& tracePath,
                std::string* replaySummary, std::vector<std::string>* differences, uint64_t traceLimit) {
  int pipe[2];
  if (::pipe(pipe) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    std::string summary;
    std::vector<std::string> found;
    // The session is destroyed when ScanHere returns. That matters because the child leaves
    // through _exit, which runs no static destructors or exit handlers.
    const Outcome o = ScanHere(f, device, tracePath, &summary, &found, traceLimit);
    // One record a line: O outcome, L limit, S summary line, D difference.
    std::string text = "O " + OutcomeText(o) + (o.limitReached ? "L\n" : "");
    std::istringstream lines(summary);
    for (std::string line; std::getline(lines, line);) text += "S " + line + "\n";
    for (const std::string& d : found) text += "D " + d + "\n";
    // A write to a pipe may take only part of the text, so the loop goes on from where the last
    // one stopped.
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(pipe[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[4096];
  // End of file comes only once every write end is closed, which is why the parent has closed its
  // own. Reading must come before waitpid: a child with more text than the pipe holds would block
  // in write while the parent waited for it.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  // After a failed fork child is -1, which waitpid would take to mean any child process.
  if (child > 0) ::waitpid(child, &status, 0);
  Outcome o;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("O page ", 0) == 0) {
      unsigned long long digest = 0;
      unsigned bytes = 0;
      // For example, "O page 12 bytes 00000000000000ff" gives 12 bytes and digest 255; a line cut
      // short yields fewer than two values and does not count as a scan.
      if (std::sscanf(line.c_str(), "O page %u bytes %llx", &bytes, &digest) == 2) {
        o.scanned = true;
        o.bytes = bytes;
        o.digest = digest;
      }
    } else if (line.rfind("O error ", 0) == 0) {
      o.error = line.substr(8);
    } else if (line == "L") {
      o.limitReached = true;
    } else if (line.rfind("S ", 0) == 0 && replaySummary != nullptr) {
      *replaySummary += line.substr(2) + "\n";
    } else if (line.rfind("D ", 0) == 0 && differences != nullptr) {
      differences->push_back(line.substr(2));
    }
  }
  // Reached when the fork failed or the child died before writing its O line.
  if (!o.scanned && o.error.empty()) o.error = "the scanning child process ended without a result";
  return o;
}

namespace {

// Low byte first whatever the host's byte order: 0x0102 is stored as 02 01.
void Put16(std::vector<uint8_t>* o, uint16_t v) {
  o->push_back(static_cast<uint8_t>(v));
  o->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>* o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>* o, uint64_t v) {
  Put32(o, static_cast<uint32_t>(v));
  Put32(o, static_cast<uint32_t>(v >> 32));
}

// A minimal pcapng: one section, one interface of `linkType`, packets.
struct PcapngFile {
  std::vector<uint8_t> bytes;
  // The section header takes 28 bytes and the interface block 20, and each repeats its length at
  // its end. The all-ones section length means unspecified. With no resolution option, pcapng
  // timestamps count microseconds, as Packet supplies them.
  explicit PcapngFile(uint16_t linkType) {
    Put32(&bytes, 0x0A0D0D0A);
    Put32(&bytes, 28);
    Put32(&bytes, 0x1A2B3C4D);
    Put16(&bytes, 1);
    Put16(&bytes, 0);
    Put64(&bytes, ~uint64_t{0});
    Put32(&bytes, 28);
    Put32(&bytes, 1);
    Put32(&bytes, 20);
    Put16(&bytes, linkType);
    Put16(&bytes, 0);
    Put32(&bytes, 0);
    Put32(&bytes, 20);
  }
  void Packet(uint64_t us, const std::vector<uint8_t>& data) {
    // Blocks are aligned to four bytes, but the two data lengths keep the unpadded size. A 27-byte
    // packet is padded to 28 and makes a block of 32 + 28 = 60 bytes.
    const uint32_t padded = static_cast<uint32_t>((data.size() + 3) & ~size_t{3});
    const uint32_t length = 32 + padded;
    Put32(&bytes, 6);
    Put32(&bytes, length);
    Put32(&bytes, 0);
    Put32(&bytes, static_cast<uint32_t>(us >> 32));
    Put32(&bytes, static_cast<uint32_t>(us));
    Put32(&bytes, static_cast<uint32_t>(data.size()));
    Put32(&bytes, static_cast<uint32_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize(bytes.size() + (padded - data.size()), 0);
    Put32(&bytes, length);
  }
};

// USBPcap's packet header: length, IRP id, USBD status, URB function, info
// (bit 0: from the device), bus, device, endpoint, transfer type, data
// length; a control transfer adds its stage (0 set-up, 3 complete).
std::vector<uint8_t> UsbPcapPacket(const trace::Transfer& t, uint64_t irp, bool completion, uint8_t stage,
                                   const std::vector<uint8_t>& data) {
  const bool control = t.type == trace::TransferType::Control;
  std::vector<uint8_t> p;
  Put16(&p, control ? 28 : 27);
  Put64(&p, irp);
  // Every failure becomes the same status, so a reader can recover that a transfer failed but not
  // its original code.
  Put32(&p, completion && t.status != 0 ? 0xC0000004 : 0);
  Put16(&p, control ? 0x0008 : 0x0009);  // URB_FUNCTION_CONTROL_TRANSFER, _BULK_OR_INTERRUPT_TRANSFER
  p.push_back(completion ? 1 : 0);
  Put16(&p, 1);
  Put16(&p, 3);
  p.push_back(t.endpoint);
  // The cast relies on the enumerators having the USBPcap numbers, 2 for control and 3 for bulk.
  p.push_back(static_cast<uint8_t>(t.type));
  Put32(&p, static_cast<uint32_t>(data.size()));
  if (control) p.push_back(stage);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

}  // namespace

void WriteUsbmon(const std::vector<trace::Transfer>& transfers, const std::string& path) {
  std::string error;
  auto recorder = trace::Recorder::Create(path, {}, &error);
  if (!recorder) return;
  // The recorder is destroyed on return, before the caller opens the file.
  for (const trace::Transfer& t : transfers) recorder->Record(t);
}

void WriteUsbPcap(const std::vector<trace::Transfer>& transfers, const std::string& path) {
  PcapngFile file(249);
  uint64_t irp = 0xFFFF'A000'0000'0000ull;
  for (const trace::Transfer& t : transfers) {
    // Both packets of a transfer carry the same id and each transfer gets a new one, which lets a
    // reader pair them.
    irp += 0x40;
    if (t.type == trace::TransferType::Control) {
      // Two OUT bytes, for example, give 10 data bytes here, while the completion of an OUT
      // transfer carries none.
      std::vector<uint8_t> setup(t.setup, t.setup + 8);
      setup.insert(setup.end(), t.out.begin(), t.out.end());
      file.Packet(t.submitUs, UsbPcapPacket(t, irp, false, 0, setup));
      file.Packet(t.completeUs, UsbPcapPacket(t, irp, true, 3, t.In() ? t.in : std::vector<uint8_t>{}));
    } else {
      file.Packet(t.submitUs, UsbPcapPacket(t, irp, false, 0, t.In() ? std::vector<uint8_t>{} : t.out));
      file.Packet(t.completeUs, UsbPcapPacket(t, irp, true, 0, t.In() ? t.in : std::vector<uint8_t>{}));
    }
  }
  WriteFile(path, file.bytes);
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  // The temporary stream is closed at the end of this statement, so the data can be read back at
  // once.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

// The process id keeps test processes running in parallel apart; within one process the same name
// gives the same path.
std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zelto-trace-" + std::to_string(::getpid()) +
         "-" + name;
}

bool HaveTshark() { return std::system("command -v tshark > /dev/null 2>&1") == 0; }

}  // namespace tracetest
