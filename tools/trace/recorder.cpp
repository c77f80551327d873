/*
 * Writes device calls to a pcapng file as pairs of usbmon records while the session runs. A
 * RecordingDevice sits in front of another device handle: Serve describes the request, forwards
 * it, adds the outcome and passes the finished transfer to the Recorder. Create opens the file and
 * writes the section and interface headers, which must come before the first record; Record then
 * appends a submission and its completion under one id. Two locks apply: one per device keeps its
 * calls in sequence, and one in the Recorder guards the buffer, counters, pending note and the
 * full and failed flags.
 */
#include "tools/trace/recorder.h"

#include <fcntl.h>
#include <pcap/usb.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "tools/trace/channel_mapping.h"
#include "tools/trace/pcapng.h"

namespace trace {

// AppendRecord copies this struct byte for byte into the file, so its size has to match the link
// type declared in Create.
static_assert(sizeof(pcap_usb_header_mmapped) == kUsbmonHeaderBytes, "usbmon's record header is 64 bytes");

namespace {

// Room kept below the limit for the record that says the limit was reached.
constexpr uint64_t kNoteReserve = 512;

void PutU16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PatchU32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Counts from the start of the vector, which works because blocks start at multiples of four.
void Pad(std::vector<uint8_t>* out) {
  while (out->size() % 4 != 0) out->push_back(0);
}
// The stored length leaves out the padding: "usbmon" is written with length 6 and takes 4 + 6 + 2
// bytes.
void PutOption(std::vector<uint8_t>* out, uint16_t code, const std::string& value) {
  PutU16(out, code);
  PutU16(out, static_cast<uint16_t>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
  Pad(out);
}
// Starts a block; returns where its length goes.
size_t BeginBlock(std::vector<uint8_t>* out, uint32_t type) {
  const size_t start = out->size();
  PutU32(out, type);
  PutU32(out, 0);
  return start;
}
// The added 4 is the closing length word itself, and the body must already be padded to four
// bytes. An empty block gives 8 + 4 = 12, written at both ends.
void EndBlock(std::vector<uint8_t>* out, size_t start) {
  const uint32_t length = static_cast<uint32_t>(out->size() - start + 4);
  PutU32(out, length);
  PatchU32(out, start + 4, length);
}

}  // namespace

uint64_t Recorder::NowUs() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

std::unique_ptr<Recorder> Recorder::Create(const std::string& path, const RecorderOptions& options,
                                           std::string* error) {
  std::unique_ptr<Recorder> r(new Recorder());
  r->options_ = options;
  r->path_ = path;
  // Replaces the contents of an existing file, refuses a symbolic link as the last path component,
  // and gives a new file read and write permission for its owner alone.
  r->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (r->fd_ < 0) {
    *error = "cannot write the trace " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::vector<uint8_t> head;
  size_t shb = BeginBlock(&head, kBlockSectionHeader);
  PutU32(&head, kByteOrderMagic);
  PutU16(&head, 1);
  PutU16(&head, 0);
  PutU32(&head, 0xFFFFFFFF);  // section length unknown
  PutU32(&head, 0xFFFFFFFF);
  PutOption(&head, kOptionComment, "device session recorded by " + options.application);
  PutOption(&head, kOptionUserApplication, options.application);
  PutU32(&head, 0);  // end of options
  EndBlock(&head, shb);
  size_t idb = BeginBlock(&head, kBlockInterfaceDescription);
  PutU16(&head, static_cast<uint16_t>(kLinkTypeUsbLinuxMmapped));
  PutU16(&head, 0);
  PutU32(&head, 0);  // no snapshot limit
  PutOption(&head, kOptionInterfaceName, "usbmon");
  PutOption(&head, kOptionInterfaceDescription, "Gryphon scanner device calls as USB transfers");
  PutOption(&head, kOptionTimeResolution, std::string(1, '\x06'));  // microseconds
  PutU32(&head, 0);
  EndBlock(&head, idb);
  if (!r->WriteBlocks(head)) {
    *error = "cannot write the trace " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return r;
}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

// write may take less than it was given or be interrupted by a signal, so the rest is offered
// again. `written_` grows only after the whole buffer is out; a failure can leave part of it in
// the file.
bool Recorder::WriteBlocks(const std::vector<uint8_t>& blocks) {
  size_t done = 0;
  while (done < blocks.size()) {
    const ssize_t n = ::write(fd_, blocks.data() + done, blocks.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  written_ += blocks.size();
  return true;
}

// Adds one packet block for half of `t`. Without `withData` the payload is left out while the
// original length still counts it, as in a capture cut by a snapshot length.
void Recorder::AppendRecord(std::vector<uint8_t>* out, const Transfer& t, bool completion, bool withData,
                            const std::string& comment) {
  const std::vector<uint8_t>& data = completion ? t.in : t.out;
  const uint32_t dataLength = withData ? static_cast<uint32_t>(data.size()) : 0;
  const uint64_t us = completion ? t.completeUs : t.submitUs;
  pcap_usb_header_mmapped h{};
  // Both halves of a transfer use the same id, since Record advances it only afterwards; the
  // reader pairs them by it.
  h.id = nextId_;
  h.event_type = completion ? URB_COMPLETE : URB_SUBMIT;
  h.transfer_type = static_cast<uint8_t>(t.type);
  h.endpoint_number = t.endpoint;
  h.device_address = t.device;
  h.bus_id = t.bus;
  const bool setup = !completion && t.hasSetup;
  h.setup_flag = setup ? 0 : '-';
  // 0 says data is present; otherwise '<' marks an IN submission, whose data is still to come, and
  // '>' the other cases.
  h.data_flag = dataLength > 0 ? 0 : (!completion && t.In() ? '<' : '>');
  h.ts_sec = static_cast<int64_t>(us / 1000000);
  h.ts_usec = static_cast<int32_t>(us % 1000000);
  h.status = completion ? t.status : -EINPROGRESS;
  h.urb_len = completion ? t.actual : t.requested;
  h.data_len = dataLength;
  if (setup) std::memcpy(&h.s.setup, t.setup, 8);
  h.xfer_flags = t.In() ? 0x200 : 0;  // URB_DIR_IN
  const uint32_t captured = kUsbmonHeaderBytes + dataLength;
  const uint32_t original = kUsbmonHeaderBytes + static_cast<uint32_t>(data.size());
  size_t epb = BeginBlock(out, kBlockEnhancedPacket);
  PutU32(out, 0);  // interface 0
  PutU32(out, static_cast<uint32_t>(us >> 32));
  PutU32(out, static_cast<uint32_t>(us));
  PutU32(out, captured);
  PutU32(out, original);
  const uint8_t* header = reinterpret_cast<const uint8_t*>(&h);
  out->insert(out->end(), header, header + kUsbmonHeaderBytes);
  if (dataLength > 0) out->insert(out->end(), data.begin(), data.end());
  Pad(out);
  if (!comment.empty()) {
    PutOption(out, kOptionComment, comment);
    PutU32(out, 0);
  }
  EndBlock(out, epb);
}

void Recorder::Record(const Transfer& t) {
  std::string message;
  {
    std::lock_guard lock(mutex_);
    if (full_ || failed_) return;
    std::string comment = pendingNote_;
    if (!t.comment.empty()) comment += (comment.empty() ? "" : "; ") + t.comment;
    buffer_.clear();
    // Both halves go into one buffer, so the size check and the write treat the transfer as a
    // unit.
    AppendRecord(&buffer_, t, false, true, comment);
    if (t.complete) AppendRecord(&buffer_, t, true, true, "");
    // The reserve leaves room for the closing record: with a limit of 10000, a transfer that would
    // bring the file past 9488 is not written. The closing record has no payload and a note under
    // 200 characters, so it fits in 512 bytes.
    if (written_ + buffer_.size() + kNoteReserve > options_.limitBytes) {
      full_ = true;
      char note[200];
      std::snprintf(note, sizeof note,
                    "trace size limit of %llu bytes reached at transfer %llu: the rest of the session was not "
                    "recorded",
                    static_cast<unsigned long long>(options_.limitBytes),
                    static_cast<unsigned long long>(transfers_ + 1));
      buffer_.clear();
      // ParseCapture recognises this record by the first words of its comment and does not take it
      // as a transfer.
      AppendRecord(&buffer_, t, false, false, note);
      WriteBlocks(buffer_);
      message = "trace " + path_ + ": " + note + " (the scan goes on)";
    } else {
      if (!WriteBlocks(buffer_)) {
        failed_ = true;
        message = "trace " + path_ + ": write failed (" + std::strerror(errno) + "); recording stopped";
      }
      pendingNote_.clear();
      ++transfers_;
      ++nextId_;
    }
  }
  // Reported after the lock is released, so the callback may call LimitReached or Transfers
  // without a deadlock.
  if (!message.empty()) {
    if (options_.report) {
      options_.report(message);
    } else {
      std::fprintf(stderr, "zelto: %s\n", message.c_str());
    }
  }
}

// The text waits for the next transfer recorded; without one it does not reach the file.
void Recorder::Note(const std::string& text) {
  std::lock_guard lock(mutex_);
  pendingNote_ += (pendingNote_.empty() ? "" : "; ") + text;
}

bool Recorder::LimitReached() const {
  std::lock_guard lock(mutex_);
  return full_;
}

uint64_t Recorder::Transfers() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

// --- RecordingDevice ---------------------------------------------------------------

std::unique_ptr<RecordingDevice> RecordingDevice::Wrap(std::uintptr_t inner, Recorder* recorder,
                                                       std::string* error) {
  std::unique_ptr<RecordingDevice> device(new RecordingDevice());
  device->inner_ = inner;
  device->recorder_ = recorder;
  // Serve gets the object's address as its context, so the object must stay in place until the
  // destructor removes the handle; moving the unique_ptr does not move it.
  device->handle_ = platform::InstallInProcessDevice(&RecordingDevice::Serve, device.get());
  if (device->handle_ == ~std::uintptr_t{0}) {
    *error = "cannot record the session: this program has " + std::to_string(platform::kMaxInProcessDevices) +
             " devices open already";
    return nullptr;
  }
  return device;
}

RecordingDevice::~RecordingDevice() {
  if (handle_ != ~std::uintptr_t{0}) platform::RemoveInProcessDevice(handle_);
}

bool RecordingDevice::Serve(void* context, const platform::InProcessRequest& request,
                            platform::InProcessReply& reply) {
  auto* self = static_cast<RecordingDevice*>(context);
  // Calls on one device run one at a time: `scratch_` is shared between them, and the records keep
  // the order of the calls.
  std::lock_guard lock(self->calls_);
  Transfer transfer;
  // With a null recorder, or for a call without a wire form, the call is still forwarded, just not
  // recorded.
  const bool onWire = self->recorder_ != nullptr && RequestTransfer(request, &transfer);
  transfer.submitUs = Recorder::NowUs();
  const bool succeeded = self->Forward(request, reply);
  if (onWire) {
    transfer.completeUs = Recorder::NowUs();
    AnswerTransfer(request, reply, succeeded, &transfer);
    self->recorder_->Record(transfer);
  }
  return succeeded;
}

bool RecordingDevice::Forward(const platform::InProcessRequest& request, platform::InProcessReply& reply) {
  uint32_t moved = 0;
  bool ok = false;
  switch (request.op) {
    case kOpRead:
      ok = platform::ReadDevice(inner_, reply.output, std::min(request.capacity, reply.outputCapacity), &moved);
      break;
    case kOpWrite: ok = platform::WriteDevice(inner_, request.payload, request.payloadLength, &moved); break;
    case kOpFlush: ok = platform::FlushDevice(inner_); break;
    case kOpControl: {
      const bool write = request.code == kIoctlWriteRegisters;
      // A payload too short for the three block words goes on as a plain device control call
      // below.
      if ((write || request.code == kIoctlReadRegisters) && request.payloadLength >= 12) {
        const uint8_t* p = request.payload;
        auto u32 = [](const uint8_t* at) {
          return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
        };
        platform::IoBlock block{u32(p), u32(p + 4), nullptr, u32(p + 8), 0};
        if (write) {
          // The data travels after the flattened block; the output buffer is
          // only the size the library gave (the driver does not fill it).
          scratch_.assign(p + 12, p + request.payloadLength);
          block.length = static_cast<uint32_t>(scratch_.size());
          block.data = scratch_.data();
          std::vector<uint8_t> output(request.capacity);
          ok = platform::StillImageRegisters(inner_, request.code, &block, output.data(), request.capacity,
                                             &moved);
          // The output went to a throwaway buffer, so no bytes are reported as returned.
          moved = 0;
        } else {
          block.data = reply.output;
          ok = platform::StillImageRegisters(inner_, request.code, &block, reply.output, reply.outputCapacity,
                                             &moved);
        }
        break;
      }
      // The input buffer may be written by the driver (the private bulk
      // read): a copy of it travels, and comes back into the caller's.
      scratch_.assign(request.payload, request.payload + request.payloadLength);
      ok = platform::DeviceControl(inner_, request.code, scratch_.data(), request.payloadLength, reply.output,
                                   reply.outputCapacity, &moved);
      if (ok && reply.back != nullptr) {
        std::memcpy(reply.back, scratch_.data(), std::min<size_t>(reply.backCapacity, scratch_.size()));
      }
      break;
    }
    default: platform::SetLastError(1); break;
  }
  if (!ok) {
    // Fetched at once, before another call can replace it.
    reply.error = platform::LastError();
    return false;
  }
  reply.outputLength = moved;
  return true;
}

}  // namespace trace
