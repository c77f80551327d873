// Recording a device session as a capture file that Wireshark, tshark and
// `zscan trace show` read: pcapng with the Linux usbmon link type
// (LINKTYPE_USB_LINUX_MMAPPED, 220). Each transfer is a submission record
// ('S': set-up packet, OUT data) and a completion record ('C': status, IN
// data), each led by the 64-byte pcap_usb_header_mmapped of <pcap/usb.h>.
//
// The writer is our own: libpcap's pcap_dump writes only classic pcap,
// which has no place for the notes a trace carries (which host and device
// recorded it, where a size limit cut it short).
//
// Hosts use it in two ways:
//  - the USB relay hands every libusb transfer it ran to Record();
//  - a host that lends the library a socket (the daemon, the embedded
//    simulated scanner) puts a RecordingDevice in front of it: an in-process
//    device of the platform layer that forwards each call to the socket and
//    records it as the USB transfer it would have been on the wire
//    (tools/trace/channel_mapping.h). The cost is one function call and a
//    copy of the call's data per request, next to a socket round trip.
//
// Bounded: once the file would pass its size limit, one last record says so
// (a submission without its data, carrying the note as its comment), the
// host is told once, and the session goes on unrecorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/in_process_device.h"
#include "tools/trace/transfer.h"

namespace trace {

inline constexpr uint64_t kDefaultLimitBytes = uint64_t{256} << 20;

struct RecorderOptions {
  uint64_t limitBytes = kDefaultLimitBytes;
  // Who records: goes into the file's section comment ("zscan 1.0").
  std::string application = "ZeltoLD";
  // Receives the one-line message when the limit is reached; null writes it
  // to standard error.
  std::function<void(const std::string&)> report;
};

class Recorder {
 public:
  // Creates (replacing) `path` without following a symbolic link, mode 0600
  // (a trace holds the scanner's EEPROM and NVRAM contents). Null with a
  // message when the file cannot be written.
  static std::unique_ptr<Recorder> Create(const std::string& path, const RecorderOptions& options,
                                          std::string* error);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Writes one transfer (its submission and, when complete, its
  // completion). Safe in any thread; records keep the order of the calls.
  void Record(const Transfer& transfer);
  // A note carried by the next record's comment ("opened usb:001:005").
  void Note(const std::string& text);

  const std::string& Path() const { return path_; }
  bool LimitReached() const;
  uint64_t Transfers() const;

  // Microseconds since the epoch, the time stamps of the records.
  static uint64_t NowUs();

 private:
  Recorder() = default;
  bool WriteBlocks(const std::vector<uint8_t>& blocks);
  void AppendRecord(std::vector<uint8_t>* out, const Transfer& t, bool completion, bool withData,
                    const std::string& comment);

  RecorderOptions options_;
  std::string path_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  uint64_t written_ = 0;
  uint64_t transfers_ = 0;
  uint64_t nextId_ = 1;
  bool full_ = false;
  bool failed_ = false;
  std::string pendingNote_;
  std::vector<uint8_t> buffer_;
};

// An in-process device that forwards every call to `inner` (a socket
// handle) and records it. The library is lent Handle() in place of the
// socket; the socket stays the caller's.
class RecordingDevice {
 public:
  // Null with a message when no in-process device slot is free.
  static std::unique_ptr<RecordingDevice> Wrap(std::uintptr_t inner, Recorder* recorder, std::string* error);
  ~RecordingDevice();
  RecordingDevice(const RecordingDevice&) = delete;
  RecordingDevice& operator=(const RecordingDevice&) = delete;

  std::uintptr_t Handle() const { return handle_; }

 private:
  RecordingDevice() = default;
  static bool Serve(void* context, const platform::InProcessRequest& request, platform::InProcessReply& reply);
  bool Forward(const platform::InProcessRequest& request, platform::InProcessReply& reply);

  std::uintptr_t inner_ = 0;
  Recorder* recorder_ = nullptr;
  std::uintptr_t handle_ = ~std::uintptr_t{0};
  std::mutex calls_;
  std::vector<uint8_t> scratch_;
};

}  // namespace trace
