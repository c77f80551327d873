/*
 * Serves a recorded scanner session as an in-process device, answering the library's calls from
 * the capture. FromCapture decodes the transfers, keeps the ones that belong to a recognised
 * operation in script_ and installs Serve as the device's entry point. Serve runs each call under
 * mutex_ through Answer, which turns it into a Transfer, compares it with script_[next_] and
 * replies from that entry. On a mismatch, Explain words the difference from the decoded operation,
 * Differ stores and reports it, and Answer adapts or sets ended_. Once set, ended_ is not cleared,
 * so a new session needs a new Replay.
 */
#include "tools/trace/replay.h"

#include <algorithm>
#include <cstdio>

#include "tools/trace/channel_mapping.h"

namespace trace {

namespace {

// How far a lenient replay looks ahead for a call the recording has later.
constexpr size_t kLookAhead = 256;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

bool StillImage(const Transfer& t) {
  return t.type == TransferType::Control && (t.RequestType() == kStillImageIn || t.RequestType() == kStillImageOut);
}

// Stops after `most` bytes and marks the cut: 20 bytes give the first 16 as hex pairs, then "
// ...". The 4-byte buffer just holds a space, two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& bytes, size_t most = 16) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", bytes[i]);
    s += b;
  }
  if (bytes.size() > most) s += " ...";
  return s;
}

std::string Byte(uint8_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v);
  return b;
}

std::string DescribeTransfer(const Transfer& t) {
  char text[120];
  if (t.type == TransferType::Bulk) {
    std::snprintf(text, sizeof text, "bulk %s of %u bytes", t.In() ? "read" : "write", t.requested);
  } else if (StillImage(t)) {
    if (t.In()) {
      std::snprintf(text, sizeof text, "port 0x%02x read of %u byte%s", t.Value(), t.Length(), t.Length() == 1 ? "" : "s");
    } else if (t.out.size() == 1) {
      std::snprintf(text, sizeof text, "port 0x%02x write 0x%02x", t.Value(), t.out[0]);
    } else {
      std::snprintf(text, sizeof text, "port 0x%02x write %s", t.Value(), Hex(t.out).c_str());
    }
  } else {
    std::snprintf(text, sizeof text, "vendor request 0x%02x 0x%02x wValue 0x%04x wIndex 0x%04x wLength %u",
                  t.RequestType(), t.Request(), t.Value(), t.Index(), t.Length());
  }
  return text;
}

// Whether a call and a recorded transfer are the same request.
bool Same(const Transfer& asked, const Transfer& recorded) {
  if (asked.type != recorded.type || asked.In() != recorded.In()) return false;
  if (asked.type == TransferType::Control) {
    // The whole set-up packet counts, wLength included, so reading 2 bytes from a port does not
    // match a recorded read of 1 byte from it.
    return std::equal(asked.setup, asked.setup + 8, recorded.setup) && asked.out == recorded.out;
  }
  // Bulk: the endpoint's number is the device's; its direction is the call's.
  return asked.In() ? asked.requested == recorded.requested : asked.out == recorded.out;
}

// Whether the recorded answer still fits the call (a lenient replay answers
// a different value written, or a different length asked, with it).
bool SameKind(const Transfer& asked, const Transfer& recorded) {
  if (asked.type != recorded.type || asked.In() != recorded.In()) return false;
  if (asked.type == TransferType::Control) {
    // A still-image request must also name the same port, because wValue selects what the byte
    // means. For other vendor requests wValue may differ, so a private write to register 3 is the
    // same kind as a recorded write to register 2.
    return asked.RequestType() == recorded.RequestType() && asked.Request() == recorded.Request() &&
           (StillImage(asked) ? asked.Value() == recorded.Value() : true);
  }
  // Bulk transfers in the same direction are of one kind, whatever their length or data.
  return true;
}

}  // namespace

std::unique_ptr<Replay> Replay::Load(const std::string& path, const ReplayOptions& options, std::string* error) {
  Capture capture;
  if (!ReadCapture(path, &capture, error)) return nullptr;
  return FromCapture(std::move(capture), path, options, error);
}

std::unique_ptr<Replay> Replay::FromCapture(Capture capture, const std::string& name, const ReplayOptions& options,
                                            std::string* error) {
  std::unique_ptr<Replay> r(new Replay());
  r->name_ = name;
  r->options_ = options;
  r->capture_ = std::move(capture);
  r->decoded_ = Decode(r->capture_.transfers);
  const auto& transfers = r->capture_.transfers;
  for (size_t i = 0; i < transfers.size(); ++i) {
    // Operations of kind Other, such as another device's traffic or a set-up block whose bulk
    // transfer never came, would never be asked for by the library and would stall the comparison.
    if (r->decoded_.operations[r->decoded_.operationOf[i]].kind == OperationKind::Other) continue;
    r->script_.push_back(i);
    const uint8_t type = transfers[i].RequestType();
    if (transfers[i].type == TransferType::Control && (type == kPrivateIn || type == kPrivateOut)) {
      // One private-code request anywhere in the script is enough; nothing sets the type back to
      // 1.
      r->handleType_ = 2;
    }
  }
  if (r->script_.empty()) {
    *error = name + ": the capture holds no transfer of the scanner's protocol to replay";
    return nullptr;
  }
  // Installed last, when script_ and decoded_ are ready, since calls may arrive from here on. The
  // raw pointer stays good because the Replay lives on the heap, cannot be copied and removes the
  // device in its destructor.
  r->handle_ = platform::InstallInProcessDevice(&Replay::Serve, r.get());
  if (r->handle_ == ~std::uintptr_t{0}) {
    *error = "cannot serve the replay: this program has " + std::to_string(platform::kMaxInProcessDevices) +
             " devices open already";
    return nullptr;
  }
  return r;
}

Replay::~Replay() {
  if (handle_ != ~std::uintptr_t{0}) platform::RemoveInProcessDevice(handle_);
}

bool Replay::Serve(void* context, const platform::InProcessRequest& request, platform::InProcessReply& reply) {
  auto* self = static_cast<Replay*>(context);
  // Held for the whole answer, so calls from several threads use up the script one at a time.
  std::lock_guard lock(self->mutex_);
  return self->Answer(request, reply);
}

bool Replay::Fail(platform::InProcessReply& reply) {
  reply.error = kErrorDeviceNotConnected;
  return false;
}

// `recorded` is an index into script_, not into the capture. requests_ must already count the
// current call, as its value becomes the 1-based request number in the message.
void Replay::Differ(size_t recorded, const std::string& what) {
  Difference d;
  d.request = requests_;
  if (recorded < script_.size()) {
    const size_t index = script_[recorded];
    d.frame = capture_.transfers[index].frame;
    d.phase = decoded_.operations[decoded_.operationOf[index]].phase;
  } else if (!script_.empty()) {
    // Past the end of the script there is no frame to name, so frame stays 0 and the phase is that
    // of the last scripted transfer.
    const size_t index = script_.back();
    d.phase = decoded_.operations[decoded_.operationOf[index]].phase;
  }
  std::string where = "request " + std::to_string(d.request);
  if (d.frame != 0) where += " (capture frame " + std::to_string(d.frame) + ")";
  where += std::string(", phase ") + PhaseName(d.phase);
  d.message = where + ": " + what;
  differences_.push_back(d);
  // Runs with mutex_ held: a report callback that calls Differences(), Summary() or another
  // locking method of this Replay would deadlock.
  if (options_.report) options_.report("replay " + name_ + ": " + d.message);
}

// Expects a pair that Same() has rejected. The cases run from the most specific to the general
// wording at the end, and each early return relies on that order.
std::string Replay::Explain(const Transfer& asked, size_t recorded) const {
  const size_t index = script_[recorded];
  const Transfer& e = capture_.transfers[index];
  const Operation& op = decoded_.operations[decoded_.operationOf[index]];
  if (StillImage(asked) && StillImage(e) && !asked.In() && !e.In() && asked.Value() == e.Value() &&
      asked.out.size() == 1 && e.out.size() == 1) {
    const uint8_t want = e.out[0], got = asked.out[0];
    switch (e.Value()) {
      case 0x85:
        // The data byte on the wire does not say which register it is for; the decoder took that
        // from the address byte before it and left it in op.reg.
        return "register " + RegisterName(op.reg) + ": expected write " + Byte(want) + ", actual write " + Byte(got);
      case 0x83:
        // The differing byte is itself the register number, so the message sets the whole recorded
        // operation against the register now addressed.
        return "expected " + Describe(op) + ", actual an access to register " + RegisterName(got);
      case 0x87:
        return "expected " + Describe(op) + " (control byte " + Byte(want) + "), actual control byte " + Byte(got);
      default: {
        char port[8];
        std::snprintf(port, sizeof port, "0x%02x", e.Value());
        return std::string("port ") + port + ": expected write " + Byte(want) + ", actual write " + Byte(got);
      }
    }
  }
  if (StillImage(asked) && StillImage(e) && !asked.In() && !e.In() && asked.Value() == 0x82 && e.Value() == 0x82) {
    return "bulk set-up block: expected " + Hex(e.out) + ", actual " + Hex(asked.out);
  }
  if (!StillImage(asked) && !StillImage(e) && asked.type == TransferType::Control && e.type == TransferType::Control &&
      asked.Request() == e.Request() && asked.Request() == 0x02 && asked.Value() == e.Value()) {
    // A private write carries the register in wValue and the data in wIndex, so this compares
    // wIndex once the registers agree.
    return "register " + RegisterName(static_cast<uint8_t>(e.Value())) + ": expected write " +
           Byte(static_cast<uint8_t>(e.Index())) + ", actual write " + Byte(static_cast<uint8_t>(asked.Index()));
  }
  if (asked.type == TransferType::Bulk && e.type == TransferType::Bulk && asked.In() == e.In()) {
    const std::string purpose = op.purpose[0] != '\0' ? std::string(" (") + op.purpose + ")" : "";
    if (asked.In() || asked.out.size() != e.out.size()) {
      return std::string("bulk ") + (asked.In() ? "read" : "write") + purpose + ": expected " +
             std::to_string(e.requested) + " bytes, actual " + std::to_string(asked.requested);
    }
    // The sizes are equal here and Same() found the data different, so the search meets a
    // differing byte before the end and the indexing below stays in range. Recorded 01 02 03
    // against 01 05 03 stops at byte 1.
    size_t at = 0;
    while (at < e.out.size() && e.out[at] == asked.out[at]) ++at;
    return "bulk write of " + std::to_string(e.out.size()) + " bytes" + purpose + ": first difference at byte " +
           std::to_string(at) + ": expected " + Byte(e.out[at]) + ", actual " + Byte(asked.out[at]);
  }
  return "expected " + Describe(op) + " (" + DescribeTransfer(e) + "), actual " + DescribeTransfer(asked);
}

bool Replay::Answer(const platform::InProcessRequest& request, platform::InProcessReply& reply) {
  Transfer asked;
  // Calls that do not become a transfer are settled here, before requests_ or next_ moves. A flush
  // succeeds until the session has ended and then fails like other calls; a malformed call does
  // not end the session.
  if (!RequestTransfer(request, &asked)) {
    // A flush has no wire form; a malformed call fails as the driver fails it.
    if (request.op == kOpFlush) return !ended_ || Fail(reply);
    reply.error = 87;
    return false;
  }
  if (ended_) return Fail(reply);
  // Counted before the comparison, so a call that differs has its own number. Calls after the end
  // are not counted.
  ++requests_;
  if (next_ >= script_.size()) {
    Differ(next_, std::string("the recording ends here") +
                      (capture_.cutShort ? " (its size limit cut it short)" : "") + ", but the library asked for " +
                      DescribeTransfer(asked));
    ended_ = true;
    return Fail(reply);
  }
  // A pointer, because a skip below may redirect it to a later entry. capture_ is not changed
  // after loading, so it stays valid.
  const Transfer* recorded = &capture_.transfers[script_[next_]];
  if (!Same(asked, *recorded)) {
    const std::string what = Explain(asked, next_);
    if (!options_.lenient) {
      Differ(next_, what);
      ended_ = true;
      return Fail(reply);
    }
    // Tested before the look-ahead, so a call of the same kind takes the current answer even if an
    // exact match comes later.
    if (SameKind(asked, *recorded)) {
      // Lenient: another value written, another length asked: the
      // recorded answer still fits.
      Differ(next_, what + " (answered as recorded)");
    } else {
      // A call the recording makes a little later is a skip to it.
      size_t found = next_;
      // The nearest exact match wins. With next_ at 10 in a long script, entries 11 to 266 are
      // tried, and found staying at 10 means there was none.
      for (size_t k = next_ + 1; k < script_.size() && k <= next_ + kLookAhead; ++k) {
        if (Same(asked, capture_.transfers[script_[k]])) {
          found = k;
          break;
        }
      }
      if (found != next_) {
        // Reported before next_ moves, so the message carries the frame of the first skipped
        // transfer. With next_ 10 and found 13, entries 10 to 12 are listed as not asked for and
        // entry 13 answers the call.
        Differ(next_, "the recording's transfers from frame " + std::to_string(recorded->frame) + " to frame " +
                          std::to_string(capture_.transfers[script_[found - 1]].frame) + " were not asked for (" +
                          what + ")");
        next_ = found;
        recorded = &capture_.transfers[script_[next_]];
      } else if (!asked.In()) {
        Differ(next_, "not in the recording: " + DescribeTransfer(asked) + " (answered as done)");
        // next_ stays put, so the next call is compared with the same recorded transfer.
        return true;
      } else {
        // An IN call needs data to return, and none can be made up for it.
        Differ(next_, what + "; no recorded answer fits, the replay ends");
        ended_ = true;
        return Fail(reply);
      }
    }
  }
  // The entry is used up before its answer is checked, which is why the two reports below name
  // next_ - 1.
  ++next_;
  // Applies in lenient mode too. A read that moved 512 bytes but kept only 64 in the capture would
  // hand the library incomplete data. A transfer recorded with a non-zero status passes this test.
  if (recorded->In() && recorded->status == 0 && recorded->in.size() < recorded->actual) {
    Differ(next_ - 1, "the recording holds only " + std::to_string(recorded->in.size()) + " of the " +
                          std::to_string(recorded->actual) + " bytes this transfer moved (a capture with a snapshot "
                          "length); it cannot be replayed");
    ended_ = true;
    return Fail(reply);
  }
  // A submission with no completion, such as the closing record of a trace that reached its size
  // limit.
  if (!recorded->complete) {
    Differ(next_ - 1, "the recording has no answer to this transfer");
    ended_ = true;
    return Fail(reply);
  }
  return ApplyAnswer(*recorded, request, reply);
}

bool Replay::Ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::vector<Difference> Replay::Differences() const {
  std::lock_guard lock(mutex_);
  return differences_;
}

uint64_t Replay::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t Replay::Remaining() const {
  std::lock_guard lock(mutex_);
  // A call that ended a strict replay by differing has not used up its entry: in a script of 100,
  // a difference at index 40 leaves 60.
  return script_.size() - std::min(next_, script_.size());
}

std::string Replay::Summary() const {
  std::lock_guard lock(mutex_);
  std::string s = "replay of " + name_ + ": " + std::to_string(requests_) + " requests, ";
  if (differences_.empty()) {
    s += "all as recorded";
  } else {
    s += std::to_string(differences_.size()) + (differences_.size() == 1 ? " difference" : " differences");
  }
  // Worked out again here because Remaining() would lock mutex_ a second time on the same thread.
  const size_t left = script_.size() - std::min(next_, script_.size());
  // Leftover transfers are mentioned only while the session is still open; after an early end the
  // listed differences already explain them.
  if (left > 0 && !ended_) s += "; the recording has " + std::to_string(left) + " transfers more";
  s += "\n";
  for (const Difference& d : differences_) s += "  " + d.message + "\n";
  return s;
}

}  // namespace trace
