/*
 * Turns a USB capture, from memory or a file, into a list of transfers. ReadCapture loads the file
 * and hands it to ParseCapture, which unpacks gzip first, then picks the pcapng or the pcap walker
 * by the leading magic number. Both walkers check the framing, settle the byte order and feed one
 * packet at a time, in file order, to an Assembler. That keeps a table of submissions still open,
 * so a completion fills in the transfer its submission created. Failures travel back as false with
 * a message, and the Capture may then hold the transfers read so far.
 */
#include "tools/trace/capture_reader.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "tools/trace/pcapng.h"

namespace trace {

namespace {

// Little- or big-endian fields of the file, every access bounds-checked by
// the caller.
struct Fields {
  // False reads little-endian, true big-endian. Values are put together from single bytes, so
  // neither the host's own order nor the alignment of the pointer matters.
  bool swap = false;
  uint16_t U16(const uint8_t* p) const {
    return swap ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[0] | p[1] << 8);
  }
  uint32_t U32(const uint8_t* p) const {
    return swap ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                : uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  uint64_t U64(const uint8_t* p) const {
    return swap ? uint64_t{U32(p)} << 32 | U32(p + 4) : uint64_t{U32(p + 4)} << 32 | U32(p);
  }
};

// Fixed little-endian reads, for USBPcap headers, which keep that order whatever the file's, and
// for magic numbers looked at before the order is known.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Fields{}.U32(p); }
uint64_t Le64(const uint8_t* p) { return Fields{}.U64(p); }

std::string At(size_t offset) { return "at byte " + std::to_string(offset); }

bool IsUsbLinkType(uint32_t type) {
  return type == kLinkTypeUsbLinux || type == kLinkTypeUsbLinuxMmapped || type == kLinkTypeUsbPcap;
}

// Time stamp units per second of a pcapng interface (if_tsresol).
struct Interface {
  uint32_t linkType = 0;
  uint8_t resolution = 6;
};

// With the top bit set, the low seven bits are a power of two; otherwise the value is a power of
// ten. A resolution of 9 gives units of 10^9, so a stamp of 5000 becomes 5; a resolution of 3
// multiplies by 1000 instead.
uint64_t ToMicroseconds(uint64_t stamp, uint8_t resolution) {
  if (resolution & 0x80) {
    const unsigned shift = resolution & 0x7F;
    if (shift > 63) return 0;
    // Whole seconds and the fraction are scaled apart, the fraction in 128 bits so that its
    // product cannot overflow. For 0x8A the shift is 10: a stamp of 1536 splits into 1 and 512 and
    // yields 1000000 + 500000.
    const uint64_t whole = stamp >> shift, part = stamp & ((uint64_t{1} << shift) - 1);
    return whole * 1000000 + static_cast<uint64_t>((static_cast<unsigned __int128>(part) * 1000000) >> shift);
  }
  uint64_t units = 1;
  for (unsigned i = 0; i < resolution && i < 19; ++i) units *= 10;
  if (units >= 1000000) return stamp / (units / 1000000);
  return stamp * (1000000 / units);
}

// Turns packets into transfers, pairing submissions with their completions.
class Assembler {
 public:
  explicit Assembler(Capture* capture) : capture_(capture) {}

  bool Packet(uint32_t linkType, const Fields& fields, const uint8_t* data, uint32_t length, uint64_t us,
              const std::string& comment, size_t offset, std::string* error) {
    // Counted for each packet, including those that add no transfer, so frame numbers start at 1
    // and match the packet's position in the file.
    ++frame_;
    if (capture_->linkType == 0) capture_->linkType = linkType;
    // usbmon headers follow the file's byte order and carry their own time, so Usbmon gets the
    // Fields but not `us`; USBPcap needs the reverse.
    if (linkType == kLinkTypeUsbPcap) return UsbPcap(data, length, us, comment, offset, error);
    return Usbmon(fields, linkType == kLinkTypeUsbLinuxMmapped ? kUsbmonHeaderBytes : kUsbmonShortHeaderBytes, data,
                  length, comment, offset, error);
  }

 private:
  // One usbmon record: 'S' opens a transfer, 'C' or 'E' closes the one with the same id. The two
  // header sizes share their first 48 bytes, which hold all the fields read here.
  bool Usbmon(const Fields& f, uint32_t headerBytes, const uint8_t* p, uint32_t length, const std::string& comment,
              size_t offset, std::string* error) {
    if (length < headerBytes) {
      *error = "usbmon record of " + std::to_string(length) + " bytes, shorter than its header, " + At(offset);
      return false;
    }
    const uint64_t id = f.U64(p);
    const uint8_t event = p[8];
    const uint8_t type = p[9];
    const uint64_t us = f.U64(p + 16) * 1000000 + f.U32(p + 24);
    const int32_t status = static_cast<int32_t>(f.U32(p + 28));
    const uint32_t urbLength = f.U32(p + 32);
    uint32_t dataLength = f.U32(p + 36);
    const uint32_t available = length - headerBytes;
    if (dataLength > available) dataLength = available;  // cut by a snapshot length
    const uint8_t* data = p + headerBytes;
    if (event == 'S') {
      // The recorder's closing record is a submission with this comment; it marks the end of the
      // recording and must not count as a transfer.
      if (comment.rfind("trace size limit", 0) == 0) {
        capture_->cutShort = true;
        capture_->notes.push_back(comment);
        return true;
      }
      Transfer t;
      t.type = static_cast<TransferType>(type & 3);
      t.endpoint = p[10];
      t.device = p[11];
      t.bus = f.U16(p + 12);
      t.submitUs = us;
      t.requested = urbLength;
      t.frame = frame_;
      t.comment = comment;
      if (!comment.empty()) capture_->notes.push_back("frame " + std::to_string(frame_) + ": " + comment);
      // A set-up flag of 0 says that the eight bytes at offset 40 are a real set-up packet.
      if (p[14] == 0 && t.type == TransferType::Control) {
        t.hasSetup = true;
        std::memcpy(t.setup, p + 40, 8);
      }
      if (!t.In() && t.type != TransferType::Isochronous) t.out.assign(data, data + dataLength);
      // The index of the element about to be appended. An index stays good when the vector grows
      // and moves its elements, where a pointer would not; a repeated id now leads to the newer
      // submission.
      pending_[id] = capture_->transfers.size();
      capture_->transfers.push_back(std::move(t));
      return true;
    }
    if (event == 'C' || event == 'E') {
      auto found = pending_.find(id);
      if (found == pending_.end()) return true;  // its submission came before the capture began
      Transfer& t = capture_->transfers[found->second];
      // A later submission may use the same id again, so the pairing ends here; `t` refers into
      // the vector and stays valid.
      pending_.erase(found);
      t.complete = true;
      t.status = status;
      t.completeUs = us;
      t.actual = urbLength;
      if (t.In() && t.type != TransferType::Isochronous) t.in.assign(data, data + dataLength);
      if (!comment.empty()) capture_->notes.push_back("frame " + std::to_string(frame_) + ": " + comment);
      return true;
    }
    *error = "usbmon record with unknown event type " + std::to_string(event) + " " + At(offset);
    return false;
  }

  // Gives USBPcap outcomes the same kind of negative errno values that usbmon records carry; a
  // failure code without its own line becomes -EPROTO.
  static int32_t StatusOfUsbd(uint32_t usbd) {
    if (usbd == 0) return 0;
    if (usbd == 0xC0000004) return -EPIPE;     // USBD_STATUS_STALL_PID
    if (usbd == 0xC0010000) return -ENOENT;    // USBD_STATUS_CANCELED
    if (usbd == 0xC0000011) return -ETIMEDOUT; // USBD_STATUS_DEV_NOT_RESPONDING
    return -EPROTO;
  }

  bool UsbPcap(const uint8_t* p, uint32_t length, uint64_t us, const std::string& comment, size_t offset,
               std::string* error) {
    if (length < 27) {
      *error = "USBPcap record of " + std::to_string(length) + " bytes, shorter than its header, " + At(offset);
      return false;
    }
    const uint16_t headerLength = Le16(p);
    const uint64_t irp = Le64(p + 2);
    const uint32_t usbd = Le32(p + 10);
    const bool fromDevice = (p[16] & 1) != 0;
    const uint16_t bus = Le16(p + 17);
    const uint16_t device = Le16(p + 19);
    const uint8_t endpoint = p[21];
    const uint8_t type = p[22];
    const bool control = type == 2;
    // A control header has one byte more, the stage at offset 27, so the shorter minimum would let
    // that read run past the header. The upper bound keeps the payload subtraction below from
    // wrapping.
    if (headerLength < (control ? 28 : 27) || headerLength > length) {
      *error = "USBPcap header length " + std::to_string(headerLength) + " does not fit its record of " +
               std::to_string(length) + " bytes " + At(offset);
      return false;
    }
    if (type > 3) return true;  // an IRP of no transfer (pipe reset, abort)
    const uint8_t stage = control ? p[27] : 0;
    const uint8_t* data = p + headerLength;
    const uint32_t dataLength = std::min<uint32_t>(Le32(p + 23), length - headerLength);
    auto found = pending_.find(irp);
    // Travel towards the device opens a transfer, but for control only at the set-up stage; later
    // stages belong to one already open.
    const bool starts = !fromDevice && (!control || stage == 0);
    if (starts) {
      Transfer t;
      t.type = static_cast<TransferType>(type);
      t.endpoint = endpoint;
      t.device = static_cast<uint8_t>(device);
      t.bus = bus;
      t.submitUs = us;
      t.frame = frame_;
      t.comment = comment;
      if (control) {
        if (dataLength < 8) {
          *error = "USBPcap set-up stage without its 8-byte set-up packet " + At(offset);
          return false;
        }
        t.hasSetup = true;
        std::memcpy(t.setup, data, 8);
        // Direction comes from bit 7 of the request type: a first set-up byte of 0xC0 on endpoint
        // 0x00 gives 0x80.
        t.endpoint = static_cast<uint8_t>((t.setup[0] & 0x80) | (endpoint & 0x7F));
        t.requested = t.Length();
        if (!t.In()) t.out.assign(data + 8, data + dataLength);
      } else {
        t.requested = dataLength;
        if (!t.In()) t.out.assign(data, data + dataLength);
      }
      pending_[irp] = capture_->transfers.size();
      capture_->transfers.push_back(std::move(t));
      return true;
    }
    if (found == pending_.end()) return true;
    Transfer& t = capture_->transfers[found->second];
    if (control && stage == 1) {
      // An older USBPcap's data stage of its own.
      std::vector<uint8_t>& into = fromDevice ? t.in : t.out;
      into.insert(into.end(), data, data + dataLength);
      return true;
    }
    if (!fromDevice) return true;
    // A final control record (stage 3) brings the IN data with it; at a status stage the bytes
    // gathered by earlier data stages stay as they are.
    if (!control || stage == 3) {
      if (t.In()) t.in.assign(data, data + dataLength);
    }
    t.complete = true;
    t.status = StatusOfUsbd(usbd);
    t.completeUs = us;
    t.actual = t.In() ? static_cast<uint32_t>(t.in.size()) : static_cast<uint32_t>(t.out.size());
    // An IN submission that carried no data left the requested length at 0, so the amount received
    // stands in for it.
    if (t.requested == 0 && t.In()) t.requested = t.actual;
    pending_.erase(irp);
    return true;
  }

  Capture* capture_;
  uint32_t frame_ = 0;
  std::unordered_map<uint64_t, size_t> pending_;
};

// Walks the blocks in order. Each is type, length, body and the length again, so 12 bytes is the
// least; `at` advances by at least that much per round, which ends the loop.
bool ParsePcapng(const uint8_t* data, size_t size, Capture* capture, std::string* error) {
  capture->format = "pcapng";
  Assembler assembler(capture);
  Fields f;
  std::vector<Interface> interfaces;
  size_t at = 0;
  bool sawSection = false;
  while (at < size) {
    if (size - at < 12) {
      *error = "truncated pcapng block " + At(at);
      return false;
    }
    const uint8_t* block = data + at;
    // This type number reads the same in both byte orders, so it can be recognised before the
    // order of the new section is known.
    if (Le32(block) == kBlockSectionHeader) {
      if (size - at < 28) {
        *error = "truncated pcapng section header " + At(at);
        return false;
      }
      const uint32_t magic = Le32(block + 8);
      if (magic == kByteOrderMagic) {
        f.swap = false;
      } else if (magic == 0x4D3C2B1A) {
        f.swap = true;
      } else {
        *error = "pcapng section header with a bad byte-order magic " + At(at);
        return false;
      }
      // Interface ids count from 0 again in each section.
      interfaces.clear();
      sawSection = true;
    } else if (!sawSection) {
      *error = "not a pcapng file: no section header " + At(at);
      return false;
    }
    const uint32_t type = f.U32(block);
    const uint32_t length = f.U32(block + 4);
    if (length < 12 || length % 4 != 0 || length > size - at) {
      *error = "pcapng block of length " + std::to_string(length) + " " + At(at) +
               (length > size - at ? ": the file is truncated" : ": malformed");
      return false;
    }
    if (f.U32(block + length - 4) != length) {
      *error = "pcapng block " + At(at) + " does not end with its length: the file is corrupt";
      return false;
    }
    const uint8_t* body = block + 8;
    const uint32_t bodyLength = length - 12;
    // Options: code, length, value padded to 4 bytes; returns the comment.
    auto options = [&](uint32_t from, Interface* interface, std::string* comment) {
      uint32_t o = from;
      while (o + 4 <= bodyLength) {
        const uint16_t code = f.U16(body + o), len = f.U16(body + o + 2);
        if (code == 0) break;
        if (len > bodyLength - o - 4) break;  // a bad option ends the list, not the file
        const uint8_t* value = body + o + 4;
        if (code == kOptionComment && comment != nullptr) {
          comment->append(reinterpret_cast<const char*>(value), len);
        } else if (code == kOptionTimeResolution && interface != nullptr && len >= 1) {
          interface->resolution = value[0];
        }
        // The length counts the value without its padding: 5 bytes advance by 4 + 8.
        o += 4 + ((len + 3u) & ~3u);
      }
    };
    if (type == kBlockSectionHeader) {
      std::string comment;
      if (bodyLength >= 16) options(16, nullptr, &comment);
      if (!comment.empty()) capture->notes.push_back(comment);
    } else if (type == kBlockInterfaceDescription) {
      if (bodyLength < 8) {
        *error = "pcapng interface description too short " + At(at);
        return false;
      }
      Interface interface;
      interface.linkType = f.U16(body);
      options(8, &interface, nullptr);
      if (!IsUsbLinkType(interface.linkType)) {
        *error = "link type " + std::to_string(interface.linkType) +
                 " is not a USB capture (usbmon 220 or 189, USBPcap 249)";
        return false;
      }
      interfaces.push_back(interface);
    } else if (type == kBlockEnhancedPacket || type == kBlockSimplePacket) {
      const bool enhanced = type == kBlockEnhancedPacket;
      const uint32_t fixed = enhanced ? 20 : 4;
      if (bodyLength < fixed) {
        *error = "pcapng packet block too short " + At(at);
        return false;
      }
      const uint32_t id = enhanced ? f.U32(body) : 0;
      if (id >= interfaces.size()) {
        *error = "pcapng packet " + At(at) + " names interface " + std::to_string(id) + ", which is not described";
        return false;
      }
      // A simple block states no captured length, so it is the original length cut to the room in
      // the block.
      const uint32_t captured = enhanced ? f.U32(body + 12) : std::min(f.U32(body), bodyLength - fixed);
      if (captured > bodyLength - fixed) {
        *error = "pcapng packet " + At(at) + " claims " + std::to_string(captured) + " bytes, more than its block";
        return false;
      }
      uint64_t us = 0;
      // Simple packets carry no stamp and keep 0.
      if (enhanced) us = ToMicroseconds(uint64_t{f.U32(body + 4)} << 32 | f.U32(body + 8), interfaces[id].resolution);
      std::string comment;
      // Options follow the padded data: 66 captured bytes take 68, so the list starts at body
      // offset 88.
      if (enhanced) options(fixed + ((captured + 3u) & ~3u), nullptr, &comment);
      if (!assembler.Packet(interfaces[id].linkType, f, body + fixed, captured, us, comment, at, error)) return false;
    }
    at += length;
  }
  return true;
}

bool ParsePcap(const uint8_t* data, size_t size, Capture* capture, std::string* error) {
  capture->format = "pcap";
  if (size < 24) {
    *error = "truncated pcap file header";
    return false;
  }
  Fields f;
  const uint32_t magic = Le32(data);
  bool nanoseconds = false;
  // ParseCapture lets through four magics, so a value that is neither of these is one of them
  // byte-swapped.
  if (magic == 0xA1B2C3D4 || magic == 0xA1B23C4D) {
    nanoseconds = magic == 0xA1B23C4D;
  } else {
    f.swap = true;
    nanoseconds = magic == 0x4D3CB2A1;
  }
  const uint32_t linkType = f.U32(data + 20) & 0x0FFFFFFF;
  if (!IsUsbLinkType(linkType)) {
    *error = "link type " + std::to_string(linkType) + " is not a USB capture (usbmon 220 or 189, USBPcap 249)";
    return false;
  }
  Assembler assembler(capture);
  size_t at = 24;
  while (at < size) {
    if (size - at < 16) {
      *error = "truncated pcap record header " + At(at);
      return false;
    }
    const uint32_t captured = f.U32(data + at + 8);
    if (captured > size - at - 16) {
      *error = "pcap record " + At(at) + " claims " + std::to_string(captured) + " bytes: the file is truncated";
      return false;
    }
    // The second word holds nanoseconds or microseconds, depending on the magic: 5000123 ns adds
    // 5000 us.
    const uint64_t us = uint64_t{f.U32(data + at)} * 1000000 + (nanoseconds ? f.U32(data + at + 4) / 1000 : f.U32(data + at + 4));
    if (!assembler.Packet(linkType, f, data + at + 16, captured, us, "", at, error)) return false;
    at += 16 + captured;
  }
  return true;
}

bool Inflate(const uint8_t* data, size_t size, std::vector<uint8_t>* out, std::string* error, size_t maxBytes) {
  z_stream z{};
  // 15 is zlib's largest window; adding 32 makes it detect a gzip or zlib header by itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) {
    *error = "cannot start zlib";
    return false;
  }
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(std::min<size_t>(size, 0x7FFFFFFF));
  out->resize(std::min(std::max<size_t>(size * 4, 1 << 16), maxBytes));
  size_t produced = 0;
  int r = Z_OK;
  for (;;) {
    // inflate needs free output space to make progress; with that ensured here, a Z_BUF_ERROR
    // below points to the input. At the limit the loop gives up instead of growing the buffer.
    if (produced == out->size()) {
      if (out->size() >= maxBytes) {
        inflateEnd(&z);
        *error = "the compressed capture expands past " + std::to_string(maxBytes >> 20) + " MiB";
        return false;
      }
      out->resize(std::min(out->size() * 2, maxBytes));
    }
    z.next_out = out->data() + produced;
    z.avail_out = static_cast<uInt>(std::min<size_t>(out->size() - produced, 0x7FFFFFFF));
    r = inflate(&z, Z_NO_FLUSH);
    produced = static_cast<size_t>(z.next_out - out->data());
    if (r == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);  // a further gzip member
      continue;
    }
    // The input is used up before the stream's end and inflate can do no more, so the tail of the
    // file is absent.
    if (r == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      *error = "the compressed capture is truncated";
      return false;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) {
      inflateEnd(&z);
      *error = std::string("the compressed capture is corrupt: ") + (z.msg != nullptr ? z.msg : "bad data");
      return false;
    }
  }
  inflateEnd(&z);
  out->resize(produced);
  return true;
}

}  // namespace

const char* LinkTypeName(uint32_t linkType) {
  switch (linkType) {
    case kLinkTypeUsbLinuxMmapped: return "usbmon";
    case kLinkTypeUsbLinux: return "usbmon (48-byte records)";
    case kLinkTypeUsbPcap: return "USBPcap";
    default: return "unknown";
  }
}

bool ParseCapture(const uint8_t* data, size_t size, Capture* capture, std::string* error, size_t maxBytes) {
  *capture = Capture{};
  if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
    std::vector<uint8_t> plain;
    if (!Inflate(data, size, &plain, error, maxBytes)) return false;
    // Refusing a second layer keeps the recursion below to one level and the expansion to one
    // `maxBytes`.
    if (plain.size() >= 2 && plain[0] == 0x1F && plain[1] == 0x8B) {
      *error = "a compressed capture inside a compressed capture";
      return false;
    }
    return ParseCapture(plain.data(), plain.size(), capture, error, maxBytes);
  }
  if (size >= 4 && Le32(data) == kBlockSectionHeader) return ParsePcapng(data, size, capture, error);
  if (size >= 4) {
    const uint32_t magic = Le32(data);
    if (magic == 0xA1B2C3D4 || magic == 0xD4C3B2A1 || magic == 0xA1B23C4D || magic == 0x4D3CB2A1) {
      return ParsePcap(data, size, capture, error);
    }
  }
  *error = size == 0 ? "the file is empty" : "not a capture: neither pcapng nor pcap (nor either gzip-compressed)";
  return false;
}

bool ReadCapture(const std::string& path, Capture* capture, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!ParseCapture(data.data(), data.size(), capture, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace trace
