/*
 * Translates between device calls and USB transfers in both directions. For recording,
 * RequestTransfer builds the transfer from the request, and AnswerTransfer then adds the outcome
 * to that same transfer. For replay, ApplyAnswer takes a recorded transfer and fills in a call's
 * reply from it. The two directions share one table of error codes, so a failure written as a
 * usbmon status comes back as the Win32 code it started from; codes outside the table travel in
 * the transfer's comment.
 */
#include "tools/trace/channel_mapping.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trace {

namespace {

uint32_t GetU32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

bool IsStillImageCode(uint32_t code) { return code == kIoctlWriteRegisters || code == kIoctlReadRegisters; }

}  // namespace

// USB sends the three words low byte first: a value of 0x1234 is stored as 0x34, 0x12.
void SetSetup(Transfer* t, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
              uint16_t length) {
  t->hasSetup = true;
  t->setup[0] = requestType;
  t->setup[1] = request;
  t->setup[2] = static_cast<uint8_t>(value);
  t->setup[3] = static_cast<uint8_t>(value >> 8);
  t->setup[4] = static_cast<uint8_t>(index);
  t->setup[5] = static_cast<uint8_t>(index >> 8);
  t->setup[6] = static_cast<uint8_t>(length);
  t->setup[7] = static_cast<uint8_t>(length >> 8);
}

namespace {
struct StatusName {
  uint32_t win32;
  int32_t status;
};
// Win32 codes of the device channel and the usbmon status each stands for.
constexpr StatusName kStatuses[] = {
    {31, -EPIPE},        // ERROR_GEN_FAILURE: the device stalled or refused
    {121, -ETIMEDOUT},   // ERROR_SEM_TIMEOUT
    {1167, -ENODEV},     // ERROR_DEVICE_NOT_CONNECTED
    {87, -EINVAL},       // ERROR_INVALID_PARAMETER
    {1, -EOPNOTSUPP},    // ERROR_INVALID_FUNCTION
    {6, -EBADF},         // ERROR_INVALID_HANDLE
    {13, -EILSEQ},       // ERROR_INVALID_DATA
};
}  // namespace

// A code without an entry becomes -EPROTO, a value no entry uses, so AnswerTransfer can tell that
// the number itself would be lost.
int32_t StatusOfWin32Error(uint32_t error) {
  for (const StatusName& s : kStatuses) {
    if (s.win32 == error) return s.status;
  }
  return -EPROTO;
}

uint32_t Win32ErrorOfStatus(int32_t status) {
  for (const StatusName& s : kStatuses) {
    if (s.status == status) return s.win32;
  }
  return 31;
}

bool RequestTransfer(const platform::InProcessRequest& request, Transfer* t) {
  *t = Transfer{};
  const uint8_t* payload = request.payload;
  const uint32_t size = request.payloadLength;
  switch (request.op) {
    case kOpRead:
      t->type = TransferType::Bulk;
      t->endpoint = kBulkInEndpoint;
      t->requested = request.capacity;
      return true;
    case kOpWrite:
      t->type = TransferType::Bulk;
      t->endpoint = kBulkOutEndpoint;
      t->requested = size;
      t->out.assign(payload, payload + size);
      return true;
    case kOpControl: break;
    default: return false;
  }
  if (IsStillImageCode(request.code)) {
    // The flattened block is three words (offset, length, index), followed by the data of a write.
    if (size < 12) return false;
    const uint32_t offset = GetU32(payload), length = GetU32(payload + 4), index = GetU32(payload + 8);
    const bool write = request.code == kIoctlWriteRegisters;
    // The set-up packet has 16 bits for each of these, so a larger value has no wire form; a write
    // must also bring exactly the bytes it announces.
    if (offset > 0xFFFF || index > 0xFFFF || length > 0xFFFF || (write && size - 12 != length)) return false;
    t->type = TransferType::Control;
    t->endpoint = write ? 0x00 : 0x80;
    SetSetup(t, write ? kStillImageOut : kStillImageIn, length > 1 ? 0x04 : 0x0C, static_cast<uint16_t>(offset),
             static_cast<uint16_t>(index), static_cast<uint16_t>(length));
    t->requested = length;
    if (write) t->out.assign(payload + 12, payload + 12 + length);
    return true;
  }
  if (request.code == kBulkReadIoctl || request.code == kBulkWriteIoctl) {
    const bool read = request.code == kBulkReadIoctl;
    t->type = TransferType::Bulk;
    t->endpoint = read ? kBulkInEndpoint : kBulkOutEndpoint;
    // The private bulk codes pass the data buffer as input in both directions, so a read's length
    // is the input size too.
    t->requested = size;
    if (!read) t->out.assign(payload, payload + size);
    return true;
  }
  // Words the caller left out count as 0; the low 16 bits of each go into the set-up packet.
  const uint32_t first = size >= 4 ? GetU32(payload) : 0, second = size >= 8 ? GetU32(payload + 4) : 0;
  const bool in = request.capacity > 0;
  t->type = TransferType::Control;
  t->endpoint = in ? 0x80 : 0x00;
  SetSetup(t, in ? kPrivateIn : kPrivateOut, static_cast<uint8_t>(request.code), static_cast<uint16_t>(first),
           static_cast<uint16_t>(second), static_cast<uint16_t>(std::min<uint32_t>(request.capacity, 0xFFFF)));
  t->requested = std::min<uint32_t>(request.capacity, 0xFFFF);
  return true;
}

void AnswerTransfer(const platform::InProcessRequest& request, const platform::InProcessReply& reply,
                    bool succeeded, Transfer* t) {
  t->complete = true;
  if (!succeeded) {
    t->status = StatusOfWin32Error(reply.error);
    // Keeps the number in a form ApplyAnswer can scan back: error 5 is stored as -EPROTO with the
    // comment "win32 error 5".
    if (t->status == -EPROTO) {
      char note[48];
      std::snprintf(note, sizeof note, "win32 error %u", reply.error);
      t->comment = note;
    }
    return;
  }
  t->status = 0;
  if (!t->In()) {
    // A successful OUT call is taken to have moved all it asked for.
    t->actual = t->requested;
    return;
  }
  if (t->type == TransferType::Bulk && request.op == kOpControl) {
    // The private bulk read: the data came back in the input buffer.
    const uint32_t n = std::min(reply.backCapacity, t->requested);
    if (reply.back != nullptr) t->in.assign(reply.back, reply.back + n);
    t->actual = n;
    return;
  }
  const uint32_t n = std::min(reply.outputLength, reply.outputCapacity);
  if (reply.output != nullptr) t->in.assign(reply.output, reply.output + n);
  t->actual = reply.outputLength;
}

bool ApplyAnswer(const Transfer& recorded, const platform::InProcessRequest& request,
                 platform::InProcessReply& reply) {
  if (recorded.status != 0) {
    reply.error = Win32ErrorOfStatus(recorded.status);
    // The exact code overrides the one from the table; the check below keeps a failed call from
    // reporting 0, which means success.
    if (unsigned code = 0; std::sscanf(recorded.comment.c_str(), "win32 error %u", &code) == 1) reply.error = code;
    if (reply.error == 0) reply.error = 31;
    return false;
  }
  if (!recorded.In()) return true;
  const uint32_t have = static_cast<uint32_t>(recorded.in.size());
  // Mirrors AnswerTransfer: this data goes back into the caller's input buffer, so the output
  // length is 0.
  if (recorded.type == TransferType::Bulk && request.op == kOpControl) {
    const uint32_t n = std::min(have, reply.backCapacity);
    if (n > 0) std::memcpy(reply.back, recorded.in.data(), n);
    reply.outputLength = 0;
    return true;
  }
  const uint32_t n = std::min(have, reply.outputCapacity);
  if (n > 0) std::memcpy(reply.output, recorded.in.data(), n);
  reply.outputLength = std::min(recorded.actual, reply.outputCapacity);
  return true;
}

}  // namespace trace
