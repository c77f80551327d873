// Helpers of the trace tests: the committed recordings and how they were
// made, writing captures back out (ours and USBPcap's), a page digest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/hostlib/scan_request.h"
#include "tools/trace/capture_reader.h"

namespace tracetest {

struct Fixture {
  const char* name;
  host::ScanModeKind mode;
  unsigned resolution;
  unsigned depth;
  bool compression;
  bool deadChannel;  // the simulator's converter for blue delivers nothing: calibration fails
};

// The recorded sessions under tests/trace/fixtures, NAME.pcapng.gz, each
// with NAME.expect: "page <digest>" or "error <message>".
extern const Fixture kFixtures[5];

host::ScanRequest RequestOf(const Fixture& fixture);

struct Outcome {
  bool scanned = false;
  std::string error;     // when not scanned
  uint64_t digest = 0;   // FNV-1a of the page's bytes
  uint32_t bytes = 0;
  bool limitReached = false;  // the trace reached its size limit
};

// Records `fixture` from the embedded simulated scanner (noise off) into
// `tracePath`, or replays `device` ("replay:FILE"): opens, scans, closes.
// Each run is a child process of its own, so that every session starts
// from the library's state at load, as a recorded one did.
Outcome RunScan(const Fixture& fixture, const std::string& device, const std::string& tracePath,
                std::string* replaySummary = nullptr, std::vector<std::string>* differences = nullptr,
                uint64_t traceLimit = 0);

std::string FixturePath(const Fixture& fixture);  // .pcapng.gz
std::string ExpectPath(const Fixture& fixture);
std::string OutcomeText(const Outcome& outcome);

// Writes transfers as our recorder does (pcapng, usbmon), or as Windows
// USBPcap writes them (pcapng, link type 249), from its published format.
void WriteUsbmon(const std::vector<trace::Transfer>& transfers, const std::string& path);
void WriteUsbPcap(const std::vector<trace::Transfer>& transfers, const std::string& path);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);
std::string TempPath(const std::string& name);  // unique per process
bool HaveTshark();

}  // namespace tracetest
