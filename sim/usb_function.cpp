/*
 * Turns USB transfers into requests for the still-image endpoint and its replies into completions.
 * Each method builds a Request, lets the endpoint handle it and reports a refusal as a stall with
 * no bytes moved. The endpoint object lives as long as the function, so successive transfers go
 * through the same one.
 */
#include "sim/usb_function.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

UsbFunction::Completion UsbFunction::Control(const uint8_t* setup, uint8_t* data) {
  const uint8_t requestType = setup[0], request = setup[1];
  const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
  const uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
  const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
  Completion done;
  // The request number has to agree with the length: setup[6] = 8 and setup[7] = 0 give length 8
  // and need 0x04, while lengths 0 and 1 need 0x0C.
  if ((requestType != 0x40 && requestType != 0xC0) || request != (length > 1 ? 0x04 : 0x0C)) {
    done.stall = true;
    return done;
  }
  const bool write = requestType == 0x40;
  Request r;
  r.op = kOpControl;
  r.code = write ? kIoctlWriteRegisters : kIoctlReadRegisters;
  r.capacity = write ? 0 : length;
  // The payload is three little-endian 32-bit words in the order port, length, index, followed by
  // the data of a write.
  PutU32(r.payload, value);
  PutU32(r.payload, length);
  PutU32(r.payload, index);
  if (write) r.payload.insert(r.payload.end(), data, data + length);
  Reply reply = endpoint_.Handle(r);
  if (!reply.ok) {
    done.stall = true;
    return done;
  }
  if (write) {
    done.actual = length;
  } else {
    // The cap keeps a longer reply from overrunning the caller's buffer; a shorter one gives a
    // short transfer.
    done.actual = std::min<size_t>(reply.output.size(), length);
    std::memcpy(data, reply.output.data(), done.actual);
  }
  return done;
}

UsbFunction::Completion UsbFunction::BulkIn(uint8_t* data, size_t length) {
  Request r;
  r.op = kOpRead;
  r.capacity = static_cast<uint32_t>(length);
  Reply reply = endpoint_.Handle(r);
  Completion done;
  if (!reply.ok) {
    done.stall = true;
    return done;
  }
  done.actual = std::min(reply.output.size(), length);
  std::memcpy(data, reply.output.data(), done.actual);
  return done;
}

UsbFunction::Completion UsbFunction::BulkOut(const uint8_t* data, size_t length) {
  Request r;
  r.op = kOpWrite;
  r.payload.assign(data, data + length);
  Reply reply = endpoint_.Handle(r);
  Completion done;
  done.stall = !reply.ok;
  // A write is reported as moved in full or not at all.
  done.actual = reply.ok ? length : 0;
  return done;
}

}  // namespace sim
