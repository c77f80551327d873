/*
 * Turns decoded captures into two text reports, one for a single capture and one that compares
 * two. Both start the same way: the transfers are decoded into operations, runs of operations in
 * one phase become segments, and the traffic of a segment is added up from its operations. The
 * single report walks the segments in time order, so a phase that comes back is listed again. The
 * comparison adds the segments of a phase together first and lines up the two captures by phase,
 * so there the order of phases in time no longer shows. Nothing is kept between calls.
 */
#include "tools/trace/trace_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "tools/hostlib/text_format.h"
#include "tools/trace/session_decoder.h"

namespace trace {

namespace {

using host::Format;

// The subtraction is unsigned, so a time before the origin would wrap to a huge number; it gives 0
// instead. With origin 1000000, time 3500000 gives 2.5.
double Seconds(uint64_t us, uint64_t origin) { return us >= origin ? (us - origin) / 1e6 : 0.0; }

// Consecutive operations of one phase.
struct Segment {
  Phase phase;
  // Both ends are inclusive and a segment holds at least one operation, so loops run while the
  // index is <= last.
  size_t first;  // operations
  size_t last;
};

// An Other operation never starts or splits a segment; it stretches the current one, whatever
// phase it carries itself. Operations Open, Open, Other, Lamp, Open give the segments 0-2, 3-3 and
// 4-4. Other operations ahead of the first scanner operation fall in no segment, as there is none
// yet to stretch.
std::vector<Segment> Segments(const DecodedSession& s) {
  std::vector<Segment> segments;
  for (size_t i = 0; i < s.operations.size(); ++i) {
    const Operation& op = s.operations[i];
    if (op.kind == OperationKind::Other) {
      if (!segments.empty()) segments.back().last = i;
      continue;
    }
    if (segments.empty() || segments.back().phase != op.phase) {
      segments.push_back({op.phase, i, i});
    } else {
      segments.back().last = i;
    }
  }
  // A capture with nothing but Other operations still gets one segment, under Open, so that its
  // transfers are listed. With no operations at all the result is empty.
  if (segments.empty() && !s.operations.empty()) segments.push_back({Phase::Open, 0, s.operations.size() - 1});
  return segments;
}

struct Traffic {
  // Requests are counted in transfers, while writes and reads are counted in operations.
  size_t requests = 0, writes = 0, reads = 0;
  uint64_t bulkIn = 0, bulkOut = 0;
  uint64_t startUs = 0, endUs = 0;
};

// Indexes the operations by the segment's ends without a check, so the segment must come from the
// same session.
Traffic Count(const DecodedSession& s, const Segment& seg) {
  Traffic t;
  t.startUs = s.operations[seg.first].startUs;
  t.endUs = s.operations[seg.last].endUs;
  for (size_t i = seg.first; i <= seg.last; ++i) {
    const Operation& op = s.operations[i];
    // An operation can span several transfers: first 5 and last 7 add 3 requests. Select, Wake,
    // Reset, Status and Other add to this count alone.
    t.requests += op.last - op.first + 1;
    if (op.kind == OperationKind::RegisterWrite) ++t.writes;
    if (op.kind == OperationKind::RegisterRead) ++t.reads;
    // Counts the bytes that came, not the length that was asked for.
    if (op.kind == OperationKind::BulkRead) t.bulkIn += op.moved;
    if (op.kind == OperationKind::BulkWrite) t.bulkOut += op.moved;
  }
  return t;
}

// The submit time of the first transfer is the zero point for the times in a report; an empty
// capture uses 0.
uint64_t Origin(const Capture& c) { return c.transfers.empty() ? 0 : c.transfers.front().submitUs; }

// One row per segment, not per phase. The column widths of the heading and of the rows must be
// changed together to stay aligned.
std::string PhaseTable(const DecodedSession& s, const std::vector<Segment>& segments, uint64_t origin) {
  std::string out = Format("%-24s %10s %10s %9s %7s %7s %11s %10s\n", "phase", "start s", "time s", "requests",
                           "writes", "reads", "bulk in", "bulk out");
  for (const Segment& seg : segments) {
    const Traffic t = Count(s, seg);
    // The casts make the 64-bit counts match %llu, since uint64_t may be a different type from one
    // platform to another. The std::min makes a segment that ends before it starts last 0 s
    // instead of wrapping.
    out += Format("%-24s %10.3f %10.3f %9zu %7zu %7zu %11llu %10llu\n", PhaseName(seg.phase),
                  Seconds(t.startUs, origin), (t.endUs - std::min(t.endUs, t.startUs)) / 1e6, t.requests, t.writes,
                  t.reads, static_cast<unsigned long long>(t.bulkIn), static_cast<unsigned long long>(t.bulkOut));
  }
  return out;
}

}  // namespace

std::string ShowCapture(const Capture& capture, const std::string& name, const ShowOptions& options) {
  const DecodedSession s = Decode(capture.transfers);
  const uint64_t origin = Origin(capture);
  std::string out;
  const uint64_t end = capture.transfers.empty() ? origin : capture.transfers.back().completeUs;
  size_t others = 0;
  for (const Operation& op : s.operations) others += op.kind == OperationKind::Other;
  out += Format("%s: %s, %s (link type %u), %zu transfers over %.3f s\n", name.c_str(), capture.format.c_str(),
                LinkTypeName(capture.linkType), capture.linkType, capture.transfers.size(),
                Seconds(std::max(end, origin), origin));
  if (others > 0) out += Format("  %zu transfers are not the scanner's protocol (shown as \"other\")\n", others);
  for (const std::string& note : capture.notes) out += "  note: " + note + "\n";
  if (capture.cutShort) out += "  the recording was cut short by its size limit\n";
  const std::vector<Segment> segments = Segments(s);
  out += "\n";
  out += PhaseTable(s, segments, origin);
  for (const Segment& seg : segments) {
    const Traffic t = Count(s, seg);
    out += Format("\n== %s: %.3f s to %.3f s\n", PhaseName(seg.phase), Seconds(t.startUs, origin),
                  Seconds(t.endUs, origin));
    // The loop has no step of its own: each pass prints one line for the operations i to j - 1,
    // then moves i to j.
    for (size_t i = seg.first; i <= seg.last;) {
      const Operation& op = s.operations[i];
      // op.first is an index into the transfers that were decoded, so the session and the capture
      // must belong together.
      const uint32_t frame = capture.transfers[op.first].frame;
      size_t j = i + 1;
      std::string line;
      if (!options.everyTransfer) {
        // Decides what may share a line with op. Register reads fold even when their values
        // differ, which is what shortens a poll. Bulk transfers need the same moved size and the
        // same purpose, compared as text because the field is a bare pointer. Register writes,
        // Select, Reset and Status never fold, so each stays visible. A failed operation folds
        // only with failed ones, so one FAILED mark holds for the whole line.
        auto alike = [&](const Operation& other) {
          if (other.kind != op.kind || other.failed != op.failed) return false;
          if (op.kind == OperationKind::RegisterRead) return other.reg == op.reg;
          if (op.kind == OperationKind::BulkRead || op.kind == OperationKind::BulkWrite) {
            return other.moved == op.moved && std::string(other.purpose) == op.purpose;
          }
          return op.kind == OperationKind::Wake || op.kind == OperationKind::Other;
        };
        while (j <= seg.last && alike(s.operations[j])) ++j;
      }
      const size_t count = j - i;
      const Operation& lastOp = s.operations[j - 1];
      if (count > 1 && op.kind == OperationKind::RegisterRead) {
        line = Format("read  %s -> 0x%02x ... 0x%02x (%zu reads)", RegisterName(op.reg).c_str(), op.value,
                      lastOp.value, count);
      } else if (count > 1 && (op.kind == OperationKind::BulkRead || op.kind == OperationKind::BulkWrite)) {
        // The cast comes before the multiplication, so the product is worked out in 64 bits and
        // matches %llu. The brackets appear only when there is a purpose.
        line = Format("bulk %s %zu x %u bytes = %llu bytes%s%s%s", op.kind == OperationKind::BulkRead ? "read" : "write",
                      count, op.moved, static_cast<unsigned long long>(count) * op.moved,
                      op.purpose[0] != '\0' ? " (" : "", op.purpose, op.purpose[0] != '\0' ? ")" : "");
      } else if (op.kind == OperationKind::Wake) {
        line = "wake-up sequence";
        // Wake bytes are listed in order even for a single one, so this branch does not look at
        // count.
        for (size_t k = i; k < j; ++k) line += Format(" %02x", s.operations[k].value);
      } else if (count > 1) {
        // Only Other is left here with a count above 1: reads, bulk transfers and wake-ups are
        // handled above, and no other kind folds.
        line = Format("%zu other transfers", count);
      } else {
        line = Describe(op);
      }
      // The search keeps the mark from appearing twice when the text already contains it.
      if (op.failed && line.find("FAILED") == std::string::npos) line += "  FAILED";
      out += Format("  %10.6f  frame %-7u %s\n", Seconds(op.startUs, origin), frame, line.c_str());
      i = j;
    }
  }
  return out;
}

namespace {

// A phase's traffic over the whole session (its segments added up).
struct PhaseSummary {
  // Stays false when no segment has this phase, which tells an absent phase from one without
  // traffic.
  bool present = false;
  // The sum of the segments' own times, so gaps between two visits to the phase are left out.
  uint64_t us = 0;
  size_t requests = 0;
  uint64_t bulkIn = 0, bulkOut = 0;
  size_t bulkInCount = 0, bulkOutCount = 0;
  std::map<uint8_t, std::vector<uint8_t>> writes;  // register -> values written, in order
};

// The result is indexed by the numeric value of Phase, Lamp being 2, and always has kPhases
// entries. A phase added to the enum needs kPhases raised too, or the index runs past the end.
std::vector<PhaseSummary> Summarise(const Capture& c) {
  const DecodedSession s = Decode(c.transfers);
  std::vector<PhaseSummary> phases(kPhases);
  for (const Segment& seg : Segments(s)) {
    PhaseSummary& p = phases[static_cast<int>(seg.phase)];
    const Traffic t = Count(s, seg);
    p.present = true;
    p.us += t.endUs - std::min(t.endUs, t.startUs);
    p.requests += t.requests;
    for (size_t i = seg.first; i <= seg.last; ++i) {
      const Operation& op = s.operations[i];
      // Segments come in time order, so the values of a register stay in the order written even
      // when the phase was visited more than once.
      if (op.kind == OperationKind::RegisterWrite) p.writes[op.reg].push_back(op.value);
      if (op.kind == OperationKind::BulkRead) {
        p.bulkIn += op.moved;
        ++p.bulkInCount;
      }
      if (op.kind == OperationKind::BulkWrite) {
        p.bulkOut += op.moved;
        ++p.bulkOutCount;
      }
    }
  }
  return phases;
}

// Null means the register was not written in that phase. The single value 0x2c gives "0x2c"; 0x01
// then 0x2c gives "2 writes, last 0x2c".
std::string Writes(const std::vector<uint8_t>* values) {
  if (values == nullptr || values->empty()) return "-";
  if (values->size() == 1) return Format("0x%02x", values->front());
  return Format("%zu writes, last 0x%02x", values->size(), values->back());
}

std::string Headline(const Capture& c, const std::string& name) {
  const uint64_t origin = Origin(c);
  const uint64_t end = c.transfers.empty() ? origin : c.transfers.back().completeUs;
  return Format("%s: %s, %s, %zu transfers over %.3f s", name.c_str(), c.format.c_str(), LinkTypeName(c.linkType),
                c.transfers.size(), Seconds(std::max(end, origin), origin));
}

}  // namespace

// Times, request counts and register reads do not affect the verdict; the first two are only
// printed. A phase present in just one capture does count as a difference.
std::string DiffCaptures(const Capture& a, const std::string& nameA, const Capture& b, const std::string& nameB,
                         const DiffOptions& options, bool* differ) {
  *differ = false;
  const std::vector<PhaseSummary> pa = Summarise(a), pb = Summarise(b);
  std::string out = "A ";
  out.append(Headline(a, nameA)).append("\nB ").append(Headline(b, nameB)).append("\n\n");
  out += Format("%-24s %9s %9s %11s %11s %11s %11s\n", "phase", "A time s", "B time s", "A requests", "B requests",
                "A bulk in", "B bulk in");
  for (int k = 0; k < kPhases; ++k) {
    if (!pa[k].present && !pb[k].present) continue;
    out += Format("%-24s %9.3f %9.3f %11zu %11zu %11llu %11llu\n", PhaseName(static_cast<Phase>(k)), pa[k].us / 1e6,
                  pb[k].us / 1e6, pa[k].requests, pb[k].requests, static_cast<unsigned long long>(pa[k].bulkIn),
                  static_cast<unsigned long long>(pb[k].bulkIn));
  }
  for (int k = 0; k < kPhases; ++k) {
    const PhaseSummary& x = pa[k];
    const PhaseSummary& y = pb[k];
    if (!x.present && !y.present) continue;
    std::string body;
    size_t differing = 0;
    // Serves as a sorted set: the keys are the registers written in either capture, in ascending
    // order, and the bool is never read.
    std::map<uint8_t, bool> registers;
    for (const auto& [reg, values] : x.writes) registers[reg] = true;
    for (const auto& [reg, values] : y.writes) registers[reg] = true;
    for (const auto& [reg, unused] : registers) {
      auto ia = x.writes.find(reg);
      auto ib = y.writes.find(reg);
      // These point into the summaries, which do not change during the loop, so no write lists are
      // copied.
      const std::vector<uint8_t>* va = ia == x.writes.end() ? nullptr : &ia->second;
      const std::vector<uint8_t>* vb = ib == y.writes.end() ? nullptr : &ib->second;
      // The whole sequence must match, not just the last value, so rows whose two summaries look
      // alike can still be marked.
      const bool same = va != nullptr && vb != nullptr && *va == *vb;
      if (same && !options.all) continue;
      std::string mark;
      if (!same) {
        ++differing;
        if (va != nullptr && vb != nullptr) {
          // Finds the first write that differs. 01 02 03 against 01 05 03 stops at 1 and reports
          // write 2, counting from one. 01 02 against 01 02 03 runs out at 2, so the two lengths
          // are reported instead.
          size_t at = 0;
          while (at < va->size() && at < vb->size() && (*va)[at] == (*vb)[at]) ++at;
          mark = at < va->size() && at < vb->size()
                     ? Format("differs at write %zu: 0x%02x / 0x%02x", at + 1, (*va)[at], (*vb)[at])
                     : Format("differs: %zu / %zu writes", va->size(), vb->size());
        } else {
          mark = va == nullptr ? "only in B" : "only in A";
        }
      }
      body += Format("  %-26s %-24s %-24s %s\n", RegisterName(reg).c_str(), Writes(va).c_str(), Writes(vb).c_str(),
                     mark.c_str());
    }
    // Counts matter as well as bytes: two reads of 512 bytes and one of 1024 move the same amount
    // but are a difference.
    const bool bulkSame = x.bulkIn == y.bulkIn && x.bulkOut == y.bulkOut && x.bulkInCount == y.bulkInCount &&
                          x.bulkOutCount == y.bulkOutCount;
    if (!bulkSame || options.all) {
      body += Format("  %-26s %-24s %-24s %s\n", "bulk in",
                     Format("%zu, %llu bytes", x.bulkInCount, static_cast<unsigned long long>(x.bulkIn)).c_str(),
                     Format("%zu, %llu bytes", y.bulkInCount, static_cast<unsigned long long>(y.bulkIn)).c_str(),
                     x.bulkIn == y.bulkIn && x.bulkInCount == y.bulkInCount ? "" : "differs");
      body += Format("  %-26s %-24s %-24s %s\n", "bulk out",
                     Format("%zu, %llu bytes", x.bulkOutCount, static_cast<unsigned long long>(x.bulkOut)).c_str(),
                     Format("%zu, %llu bytes", y.bulkOutCount, static_cast<unsigned long long>(y.bulkOut)).c_str(),
                     x.bulkOut == y.bulkOut && x.bulkOutCount == y.bulkOutCount ? "" : "differs");
    }
    if (!x.present || !y.present || differing > 0 || !bulkSame) *differ = true;
    const char* presence = !x.present ? " (only in B)" : !y.present ? " (only in A)" : "";
    out += Format("\n== %s%s: %zu registers written differently\n", PhaseName(static_cast<Phase>(k)), presence,
                  differing);
    // The column heading is printed only above rows; a phase with nothing to list keeps just its
    // title line.
    if (!body.empty()) out += Format("  %-26s %-24s %-24s\n", "register", "A", "B") + body;
  }
  if (!*differ) out += "\nThe register programming and bulk traffic are the same in every phase.\n";
  return out;
}

}  // namespace trace
