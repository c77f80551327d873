#include "tools/trace/session_decoder.h"

#include <cstdio>

#include "chip/registers.h"
#include "tools/trace/channel_mapping.h"

namespace trace {

namespace {

// The still-image driver's ports (the port protocol on the wire).
constexpr uint16_t kSetupPort = 0x82;
constexpr uint16_t kAddressPort = 0x83;
constexpr uint16_t kDataInPort = 0x84;
constexpr uint16_t kDataOutPort = 0x85;
constexpr uint16_t kControlPort = 0x87;
constexpr uint16_t kWakePort = 0x88;
constexpr uint8_t kControlReadPhase = 0x34;

// Private codes' bRequest (the code's low byte).
constexpr uint8_t kPrivateRead = 0x01;
constexpr uint8_t kPrivateWrite = 0x02;
constexpr uint8_t kPrivateReset = 0x03;
constexpr uint8_t kPrivateStatus = 0x07;

uint32_t Le32(const std::vector<uint8_t>& v, size_t at) {
  if (v.size() < at + 4) return 0;
  return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 | uint32_t{v[at + 3]} << 24;
}

class Decoder {
 public:
  explicit Decoder(const std::vector<Transfer>& transfers) : t_(transfers) {
    session_.operationOf.assign(transfers.size(), 0);
    // The scanner is the device of the first vendor request.
    for (const Transfer& t : transfers) {
      if (IsChannelTransfer(t) && t.type == TransferType::Control) {
        device_ = t.device;
        bus_ = t.bus;
        break;
      }
    }
  }

  DecodedSession Run() {
    for (size_t i = 0; i < t_.size(); ++i) Feed(i);
    EndSelect();
    if (setupAt_ != kNone) {
      Operation op;  // a set-up block whose transfer never came
      op.kind = OperationKind::Other;
      op.reg = 0x82;
      Emit(op, setupAt_, setupAt_);
    }
    return std::move(session_);
  }

 private:
  bool Ours(const Transfer& t) const { return t.device == device_ && t.bus == bus_ && IsChannelTransfer(t); }

  void Emit(Operation op, size_t first, size_t last) {
    op.first = first;
    op.last = last;
    op.startUs = t_[first].submitUs;
    op.endUs = t_[last].complete ? t_[last].completeUs : t_[last].submitUs;
    for (size_t i = first; i <= last; ++i) {
      if (!t_[i].complete || t_[i].status != 0) op.failed = true;
      session_.operationOf[i] = session_.operations.size();
    }
    session_.operations.push_back(op);
  }

  // A latched register with no data phase is a select (SelectRegister):
  // emitted once something other than its data phase follows.
  void EndSelect() {
    if (state_ == State::Addressed) {
      Operation op;
      op.kind = OperationKind::Select;
      op.reg = register_;
      Emit(op, opStart_, addressAt_);
      // Control bytes after the address that led nowhere stay with it.
      if (lastControl_ != kNone && lastControl_ > addressAt_) Extend(lastControl_);
    } else if (opStart_ != kNone && !session_.operations.empty()) {
      Extend(lastControl_ != kNone ? lastControl_ : opStart_);  // stray control bytes
    }
    state_ = State::Idle;
    opStart_ = kNone;
    lastControl_ = kNone;
  }

  void Extend(size_t last) {
    Operation& op = session_.operations.back();
    for (size_t i = op.last + 1; i <= last; ++i) session_.operationOf[i] = session_.operations.size() - 1;
    op.last = last;
    op.endUs = t_[last].complete ? t_[last].completeUs : t_[last].submitUs;
  }

  void Feed(size_t i) {
    const Transfer& t = t_[i];
    const bool afterRead = afterRead_;
    afterRead_ = false;
    if (!Ours(t)) {
      EndSelect();
      Operation op;
      op.kind = OperationKind::Other;
      op.length = t.requested;
      op.moved = t.actual;
      Emit(op, i, i);
      return;
    }
    if (t.type == TransferType::Bulk) {
      EndSelect();
      Operation op;
      op.kind = t.In() ? OperationKind::BulkRead : OperationKind::BulkWrite;
      op.length = t.requested;
      op.moved = t.actual;
      size_t first = i;
      if (setupAt_ != kNone) {
        op.length = announced_;
        first = setupAt_;
      }
      setupAt_ = kNone;
      Emit(op, first, i);
      return;
    }
    const uint8_t type = t.RequestType();
    if (type == kPrivateIn || type == kPrivateOut) {
      EndSelect();
      Operation op;
      op.reg = static_cast<uint8_t>(t.Value());
      switch (t.Request()) {
        case kPrivateRead:
          op.kind = OperationKind::RegisterRead;
          op.value = t.in.empty() ? 0 : t.in[0];
          break;
        case kPrivateWrite:
          op.kind = OperationKind::RegisterWrite;
          op.value = static_cast<uint8_t>(t.Index());
          break;
        case kPrivateReset: op.kind = OperationKind::Reset; break;
        case kPrivateStatus:
          op.kind = OperationKind::Status;
          op.value = static_cast<uint8_t>(Le32(t.in, 0));
          break;
        default: op.kind = OperationKind::Other; break;
      }
      Emit(op, i, i);
      return;
    }
    // The still-image port protocol: a register write is the control byte
    // 0x14, the address, 0x14, the data byte; a read is 0x14, the address,
    // 0x14, 0x34, the data-in byte, 0x14; a select is 0x14 and the address.
    const uint16_t port = t.Value();
    const uint8_t byte = t.In() ? (t.in.empty() ? 0 : t.in[0]) : (t.out.empty() ? 0 : t.out[0]);
    if (!t.In() && port == kControlPort) {
      if (afterRead && byte != kControlReadPhase) {
        Extend(i);  // the read's closing control byte
        return;
      }
      if (state_ == State::Addressed && byte == kControlReadPhase) {
        state_ = State::Reading;
        return;
      }
      if (state_ == State::Idle && opStart_ == kNone) opStart_ = i;
      lastControl_ = i;
      return;
    }
    if (!t.In() && port == kAddressPort) {
      size_t start = opStart_ == kNone ? i : opStart_;
      if (state_ != State::Idle) {
        // The latched register before stood alone; the control bytes after
        // its address lead this one.
        const size_t next = addressAt_ + 1 < i ? addressAt_ + 1 : i;
        lastControl_ = kNone;
        EndSelect();
        start = next;
      }
      state_ = State::Addressed;
      register_ = byte;
      opStart_ = start;
      addressAt_ = i;
      lastControl_ = kNone;
      return;
    }
    if (!t.In() && port == kDataOutPort && state_ == State::Addressed) {
      Operation op;
      op.kind = OperationKind::RegisterWrite;
      op.reg = register_;
      op.value = byte;
      Emit(op, opStart_, i);
      state_ = State::Idle;
      opStart_ = kNone;
      lastControl_ = kNone;
      return;
    }
    if (t.In() && port == kDataInPort && state_ == State::Reading) {
      Operation op;
      op.kind = OperationKind::RegisterRead;
      op.reg = register_;
      op.value = byte;
      Emit(op, opStart_, i);
      state_ = State::Idle;
      opStart_ = kNone;
      lastControl_ = kNone;
      afterRead_ = true;
      return;
    }
    EndSelect();
    if (!t.In() && port == kWakePort) {
      Operation op;
      op.kind = OperationKind::Wake;
      op.value = byte;
      Emit(op, i, i);
      return;
    }
    if (!t.In() && port == kSetupPort && t.out.size() == 8) {
      // The bulk set-up block: bytes 0 and 1 are 1 for a write, 4..7 the count.
      setupAt_ = i;
      announced_ = Le32(t.out, 4);
      return;
    }
    Operation op;
    op.kind = OperationKind::Other;
    op.reg = static_cast<uint8_t>(port);
    op.value = byte;
    Emit(op, i, i);
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  const std::vector<Transfer>& t_;
  DecodedSession session_;
  uint8_t device_ = 0;
  uint16_t bus_ = 0;
  enum class State { Idle, Addressed, Reading };
  State state_ = State::Idle;
  size_t opStart_ = kNone;      // the first transfer of the operation under way
  size_t addressAt_ = 0;        // its address byte
  size_t lastControl_ = kNone;  // a control byte since the address
  bool afterRead_ = false;
  uint8_t register_ = 0;
  size_t setupAt_ = kNone;
  uint32_t announced_ = 0;
};

}  // namespace

namespace {

// Whether a large memory transfer (the gamma and shading download) comes
// before the next run write.
bool HasLargeDownloadAhead(const std::vector<Operation>& ops, size_t from) {
  for (size_t i = from; i < ops.size(); ++i) {
    if (ops[i].kind == OperationKind::BulkWrite && ops[i].moved >= 4096) return true;
    if (ops[i].kind == OperationKind::RegisterWrite && ops[i].reg == zelto::reg::kEngineControl &&
        (ops[i].value & zelto::reg::kRun) != 0) {
      return false;
    }
  }
  return false;
}

// What each bulk transfer carries, from the engine's state before it.
void AssignPurposes(DecodedSession* session) {
  namespace r = zelto::reg;
  uint8_t engine = 0;
  for (Operation& op : session->operations) {
    if (op.kind == OperationKind::RegisterWrite && op.reg == r::kEngineControl) engine = op.value;
    const bool memory = (engine & r::kMemoryTransfer) != 0;
    if (op.kind == OperationKind::BulkWrite) {
      op.purpose = !memory ? "" : op.moved >= 4096 && op.phase == Phase::ReferenceCalibration ? "gamma and shading tables"
                   : op.phase == Phase::ScanStart || op.phase == Phase::FrontEndCalibration ||
                           op.phase == Phase::ReferenceCalibration
                       ? "motor table"
                       : "controller memory";
    } else if (op.kind == OperationKind::BulkRead) {
      op.purpose = memory ? "controller memory"
                   : op.phase == Phase::Data ? "image data"
                   : op.phase == Phase::FrontEndCalibration ? "front-end calibration capture"
                   : op.phase == Phase::ReferenceCalibration ? "reference capture"
                   : "";
    }
  }
}

}  // namespace

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Open: return "open";
    case Phase::Identity: return "identity";
    case Phase::Lamp: return "lamp";
    case Phase::FrontEndCalibration: return "front-end calibration";
    case Phase::ReferenceCalibration: return "reference calibration";
    case Phase::ScanStart: return "scan start";
    case Phase::Data: return "data";
    case Phase::Stop: return "stop";
  }
  return "";
}

bool IsChannelTransfer(const Transfer& t) {
  if (t.type == TransferType::Bulk) return true;
  if (t.type != TransferType::Control || !t.hasSetup) return false;
  return (t.RequestType() & 0x60) == 0x40;  // vendor requests
}

std::string RegisterName(uint8_t reg) {
  char text[48];
  const char* name = zelto::reg::Name(reg);
  if (name != nullptr) {
    std::snprintf(text, sizeof text, "%s (%u)", name, reg);
  } else {
    std::snprintf(text, sizeof text, "r%u", reg);
  }
  return text;
}

std::string Describe(const Operation& op) {
  char text[160];
  switch (op.kind) {
    case OperationKind::RegisterWrite:
      std::snprintf(text, sizeof text, "write %s = 0x%02x", RegisterName(op.reg).c_str(), op.value);
      break;
    case OperationKind::RegisterRead:
      std::snprintf(text, sizeof text, "read  %s -> 0x%02x", RegisterName(op.reg).c_str(), op.value);
      break;
    case OperationKind::Select: std::snprintf(text, sizeof text, "select %s", RegisterName(op.reg).c_str()); break;
    case OperationKind::Wake: std::snprintf(text, sizeof text, "wake-up byte 0x%02x", op.value); break;
    case OperationKind::Reset: std::snprintf(text, sizeof text, "channel reset"); break;
    case OperationKind::Status: std::snprintf(text, sizeof text, "status query -> %u", op.value); break;
    case OperationKind::BulkRead:
      std::snprintf(text, sizeof text, "bulk read %u bytes%s", op.moved,
                    op.moved != op.length ? (" of " + std::to_string(op.length) + " asked").c_str() : "");
      break;
    case OperationKind::BulkWrite: std::snprintf(text, sizeof text, "bulk write %u bytes", op.moved); break;
    case OperationKind::Other: std::snprintf(text, sizeof text, "other transfer"); break;
  }
  std::string s = text;
  if (op.kind == OperationKind::BulkRead || op.kind == OperationKind::BulkWrite) {
    if (op.purpose[0] != '\0') s += std::string(" (") + op.purpose + ")";
  }
  if (op.failed) s += "  FAILED";
  return s;
}

namespace {

bool IsWrite(const Operation& op, uint8_t reg) { return op.kind == OperationKind::RegisterWrite && op.reg == reg; }

bool IsEeprom(const Operation& op) {
  return (op.kind == OperationKind::RegisterWrite || op.kind == OperationKind::RegisterRead) &&
         op.reg >= zelto::reg::kEepromAddress && op.reg <= zelto::reg::kEepromCommand;
}

// Writes that program the engine for a job: the image and sensor options,
// the scan settings and motor registers, the front end, the memory selects
// and the transfers into controller memory.
bool IsProgramming(const Operation& op) {
  if (op.kind == OperationKind::BulkWrite) return true;
  if (op.kind != OperationKind::RegisterWrite) return false;
  namespace r = zelto::reg;
  return op.reg == r::kImageOptions || (op.reg >= r::kColourMode && op.reg <= r::kMotor43 && op.reg != r::kVariantProbe &&
                                        op.reg != r::kBufferedLines) ||
         op.reg == r::kFixed44 || op.reg == r::kFixed45 ||
         (op.reg == r::kEngineControl && (op.value & r::kMemoryTransfer) != 0);
}

// Gamma and shading tables go to controller memory in one transfer of
// tens of kilobytes; motor tables are a few hundred bytes.
constexpr uint32_t kLargeDownload = 4096;

}  // namespace

// Phases from the register traffic. The engine does one job at a time: it
// is programmed (motor tables into controller memory, scan settings,
// front-end values), started by an engineControl (2) write that sets the run
// bit (0x08), read out in bulk, and stopped by a write that clears the run
// bit. The rules:
//  - open: the channel's wake-up bytes or reset, and what follows them (the
//    variant probe) until another rule applies;
//  - identity: EEPROM accesses (registers 56 to 59) outside a reference
//    calibration (the ability record, the stored reference position);
//  - lamp: a lampAndEngine (3) write that switches the lamp bit (0x01), with
//    the read of register 3 just before it;
//  - each job is classed by its run write: start flag 0x10 is a front-end
//    calibration capture, 0x20 a scan, any other a reference calibration
//    capture (the one at scan start). A calibration job's programming,
//    run, reads and stop are all of its phase; a scan's programming is scan
//    start, its run and reads data, its run-clearing write and what follows
//    stop;
//  - a job's programming begins at the first programming write after the
//    previous job stopped; after a reference capture, its EEPROM writes and
//    the gamma and shading download (a memory transfer of 4 KiB or more)
//    stay reference calibration, and the scan's programming begins after.
void AssignPhases(DecodedSession* session) {
  namespace r = zelto::reg;
  std::vector<Operation>& ops = session->operations;
  // The jobs: the operation of each run write and its class.
  struct Job {
    size_t run;
    Phase phase;
  };
  std::vector<Job> jobs;
  bool running = false;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (!IsWrite(ops[i], r::kEngineControl)) continue;
    const bool run = (ops[i].value & r::kRun) != 0;
    if (run && !running) {
      const uint8_t v = ops[i].value;
      jobs.push_back({i, (v & r::kStartBit10) ? Phase::FrontEndCalibration
                                               : (v & r::kStartBit20) ? Phase::ScanStart
                                                                      : Phase::ReferenceCalibration});
    }
    running = run;
  }
  size_t nextJob = 0;
  Phase phase = Phase::Open;
  Phase previousJob = Phase::Open;  // the class of the last job that ran
  bool inJob = false;               // between a run write and its stop
  bool programming = false;         // the next job's programming has begun
  bool downloaded = false;          // a reference capture's large download went
  int lampState = -1;               // unknown until read or written
  for (size_t i = 0; i < ops.size(); ++i) {
    Operation& op = ops[i];
    const Phase nextClass = nextJob < jobs.size() ? jobs[nextJob].phase : phase;
    if (op.kind == OperationKind::Wake || op.kind == OperationKind::Reset) {
      phase = Phase::Open;
      inJob = programming = false;
    } else if (nextJob < jobs.size() && jobs[nextJob].run == i) {
      // The run write: a scan's data begins here.
      phase = nextClass == Phase::ScanStart ? Phase::Data : nextClass;
      previousJob = nextClass;
      inJob = true;
      programming = false;
      downloaded = false;
      ++nextJob;
    } else if (inJob && IsWrite(op, r::kEngineControl) && (op.value & r::kRun) == 0) {
      inJob = false;
      if (previousJob == Phase::ScanStart) phase = Phase::Stop;
    } else if (IsWrite(op, r::kLampAndEngine) && lampState >= 0 && (op.value & r::kLamp) != lampState && !inJob) {
      phase = Phase::Lamp;
      if (i > 0 && ops[i - 1].kind == OperationKind::RegisterRead && ops[i - 1].reg == r::kLampAndEngine) {
        ops[i - 1].phase = Phase::Lamp;
      }
    } else if (IsEeprom(op) && !inJob) {
      if (previousJob != Phase::ReferenceCalibration || programming || phase != Phase::ReferenceCalibration) {
        phase = Phase::Identity;
      }
    } else if (!inJob && !programming && IsProgramming(op)) {
      const bool referenceTail = previousJob == Phase::ReferenceCalibration && phase == Phase::ReferenceCalibration;
      if (referenceTail && !downloaded && op.kind == OperationKind::BulkWrite && op.moved >= kLargeDownload) {
        downloaded = true;
      } else if (!(referenceTail && !downloaded && nextClass == Phase::ScanStart && HasLargeDownloadAhead(ops, i))) {
        programming = true;
        phase = nextClass;
      }
    }
    if (op.kind == OperationKind::RegisterRead && op.reg == r::kLampAndEngine) lampState = op.value & r::kLamp;
    if (IsWrite(op, r::kLampAndEngine)) lampState = op.value & r::kLamp;
    op.phase = phase;
  }
}

DecodedSession Decode(const std::vector<Transfer>& transfers) {
  DecodedSession session = Decoder(transfers).Run();
  AssignPhases(&session);
  AssignPurposes(&session);
  return session;
}

}  // namespace trace
