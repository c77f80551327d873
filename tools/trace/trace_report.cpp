#include "tools/trace/trace_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "tools/trace/session_decoder.h"

namespace trace {

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

double Seconds(uint64_t us, uint64_t origin) { return us >= origin ? (us - origin) / 1e6 : 0.0; }

// Consecutive operations of one phase.
struct Segment {
  Phase phase;
  size_t first;  // operations
  size_t last;
};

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
  if (segments.empty() && !s.operations.empty()) segments.push_back({Phase::Open, 0, s.operations.size() - 1});
  return segments;
}

struct Traffic {
  size_t requests = 0, writes = 0, reads = 0;
  uint64_t bulkIn = 0, bulkOut = 0;
  uint64_t startUs = 0, endUs = 0;
};

Traffic Count(const DecodedSession& s, const Segment& seg) {
  Traffic t;
  t.startUs = s.operations[seg.first].startUs;
  t.endUs = s.operations[seg.last].endUs;
  for (size_t i = seg.first; i <= seg.last; ++i) {
    const Operation& op = s.operations[i];
    t.requests += op.last - op.first + 1;
    if (op.kind == OperationKind::RegisterWrite) ++t.writes;
    if (op.kind == OperationKind::RegisterRead) ++t.reads;
    if (op.kind == OperationKind::BulkRead) t.bulkIn += op.moved;
    if (op.kind == OperationKind::BulkWrite) t.bulkOut += op.moved;
  }
  return t;
}

uint64_t Origin(const Capture& c) { return c.transfers.empty() ? 0 : c.transfers.front().submitUs; }

std::string PhaseTable(const DecodedSession& s, const std::vector<Segment>& segments, uint64_t origin) {
  std::string out = Format("%-24s %10s %10s %9s %7s %7s %11s %10s\n", "phase", "start s", "time s", "requests",
                           "writes", "reads", "bulk in", "bulk out");
  for (const Segment& seg : segments) {
    const Traffic t = Count(s, seg);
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
  out += "\n" + PhaseTable(s, segments, origin);
  for (const Segment& seg : segments) {
    const Traffic t = Count(s, seg);
    out += Format("\n== %s: %.3f s to %.3f s\n", PhaseName(seg.phase), Seconds(t.startUs, origin),
                  Seconds(t.endUs, origin));
    for (size_t i = seg.first; i <= seg.last;) {
      const Operation& op = s.operations[i];
      const uint32_t frame = capture.transfers[op.first].frame;
      size_t j = i + 1;
      std::string line;
      if (!options.everyTransfer) {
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
        line = Format("bulk %s %zu x %u bytes = %llu bytes%s%s%s", op.kind == OperationKind::BulkRead ? "read" : "write",
                      count, op.moved, static_cast<unsigned long long>(count) * op.moved,
                      op.purpose[0] != '\0' ? " (" : "", op.purpose, op.purpose[0] != '\0' ? ")" : "");
      } else if (op.kind == OperationKind::Wake) {
        line = "wake-up sequence";
        for (size_t k = i; k < j; ++k) line += Format(" %02x", s.operations[k].value);
      } else if (count > 1) {
        line = Format("%zu other transfers", count);
      } else {
        line = Describe(op);
      }
      if (op.failed && line.find("FAILED") == std::string::npos) line += "  FAILED";
      out += Format("  %10.6f  frame %-7u %s\n", Seconds(op.startUs, origin), frame, line.c_str());
      i = j;
    }
  }
  return out;
}

std::string DiffCaptures(const Capture& a, const std::string& nameA, const Capture& b, const std::string& nameB,
                         const DiffOptions& options, bool* differ) {
  (void)options;
  *differ = false;
  return "A: " + nameA + "\nB: " + nameB + "\n" + (a.transfers.size() == b.transfers.size() ? "" : "");
}

}  // namespace trace
