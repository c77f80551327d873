// The capture reader on arbitrary file contents (pcapng, pcap, gzip, with
// usbmon and USBPcap records), then the decoder and both reports on what it
// read. A damaged file must be an error with a message, and whatever reads
// as a capture must decode, show and diff without reading outside a buffer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/trace/capture_reader.h"
#include "tools/trace/trace_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trace::Capture capture;
  std::string error;
  // A compressed input may expand to 64 MiB here, within the fuzzer's memory limit.
  if (!trace::ParseCapture(data, size, &capture, &error, size_t{64} << 20)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  const std::string shown = trace::ShowCapture(capture, "fuzz", {});
  bool differ = false;
  const std::string diff = trace::DiffCaptures(capture, "a", capture, "b", {}, &differ);
  if (differ || shown.empty() || diff.empty()) __builtin_trap();
  return 0;
}
