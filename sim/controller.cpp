/*
 * Routes each register or bulk access to the five units and then settles what the caller sees. A
 * register read passes from the owning unit through the identity bits to the fault plan, and the
 * finished value is what gets traced. Bulk transfers ask the memory unit at the moment of the call
 * whether it is selected, so the register write that selects memory has to come first.
 */
#include "sim/controller.h"

#include "sim/fault_plan.h"
#include "sim/trace.h"

namespace sim {

Controller::Controller(Config config) : config_(config) {
  engine.SetVariant(config.variant);
  engine.SetStreamSource(imageStream.Source());
}

void Controller::Attach(Trace* trace, FaultPlan* faults) {
  trace_ = trace;
  faults_ = faults;
}

void Controller::WriteRegister(uint8_t reg, uint8_t value) {
  // Every unit sees every write; the ones that do not own the register may
  // still follow it. The store keeps every value written, owned or not, so
  // Stored() shows what the library last sent.
  memory.OnWrite(reg, value);
  eeprom.OnWrite(reg, value);
  panel.OnWrite(reg, value);
  optics.OnWrite(reg, value);
  engine.OnWrite(reg, value);
  // Stored after the units have run, so a unit that looks at Stored() inside OnWrite still finds
  // the previous value.
  registers_[reg] = value;
  if (trace_) {
    ControllerEvent e;
    e.kind = ControllerEventKind::RegisterWrite;
    e.reg = reg;
    e.value = value;
    trace_->RecordEvent(e);
  }
}

uint8_t Controller::ReadRegister(uint8_t reg) {
  uint8_t value = registers_[reg];
  if (!memory.OnRead(reg, &value) && !eeprom.OnRead(reg, &value) &&
      !panel.OnRead(reg, &value) && !optics.OnRead(reg, &value) &&
      !engine.OnRead(reg, &value)) {
    // Reloaded because a unit that declined the register may still have written through the
    // pointer.
    value = registers_[reg];  // no unit owns it: the plain store answers
  }
  value = ApplyIdentity(reg, value);
  // A stuck value comes last and so overrides the identity bits too.
  if (faults_) {
    if (auto stuck = faults_->StuckValue(reg)) value = *stuck;
  }
  if (trace_) {
    ControllerEvent e;
    e.kind = ControllerEventKind::RegisterRead;
    e.reg = reg;
    e.value = value;
    trace_->RecordEvent(e);
  }
  return value;
}

uint8_t Controller::ApplyIdentity(uint8_t reg, uint8_t value) const {
  if (reg == kModelRegister) {
    // Cleared first so that a written 0x40 cannot show through: a stored 0x43 reads 0x03 on kind 2
    // and 0x43 on kind 1.
    value = static_cast<uint8_t>(value & ~kModelKindBit);
    if (config_.modelKind == 1) value |= kModelKindBit;
  } else if (reg == kVariantRegister && config_.variant == 2) {
    value |= kVariantTwoFixedBit;
  }
  return value;
}

size_t Controller::BulkRead(uint8_t* out, size_t length) {
  ControllerEvent e;
  e.length = static_cast<uint32_t>(length);
  size_t delivered;
  if (memory.TransferSelected()) {
    e.kind = ControllerEventKind::MemoryRead;
    // Taken before the transfer, so the event keeps the start address even if the transfer moves
    // it.
    e.address = memory.TransferAddress();
    memory.Read(out, length);
    if (faults_) faults_->ApplyMemoryReadCorruption(out, length);
    delivered = length;
  } else {
    e.kind = ControllerEventKind::StreamRead;
    delivered = engine.StreamRead(out, length);
  }
  e.delivered = static_cast<uint32_t>(delivered);
  if (trace_) trace_->RecordEvent(e);
  return delivered;
}

void Controller::BulkWrite(const uint8_t* data, size_t length) {
  ControllerEvent e;
  e.length = static_cast<uint32_t>(length);
  e.delivered = e.length;
  if (memory.TransferSelected()) {
    e.kind = ControllerEventKind::MemoryWrite;
    e.address = memory.TransferAddress();
    memory.Write(data, length);
    engine.OnMemoryWrite(e.address, data, length);
  } else {
    e.kind = ControllerEventKind::SinkWrite;
    engine.SinkWrite(data, length);
  }
  if (trace_) trace_->RecordEvent(e);
}

}  // namespace sim
