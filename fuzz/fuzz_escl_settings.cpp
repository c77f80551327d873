// The eSCL server's ScanSettings parser with arbitrary bytes as the POSTed
// document, then the check against the scanner's offer. Whatever it
// accepts must be a request the scanner can do: an offered resolution, a
// region inside the platen, and a parameter block the host can build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/hostlib/scan_session.h"
#include "tools/zelto-escl/escl_settings.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const escl::Capabilities caps = [] {
    escl::Capabilities c;
    c.resolutions = {25, 50, 75, 100, 150, 175, 300, 600, 1200};
    return c;
  }();
  escl::ScanSettings settings;
  std::string error;
  if (!escl::ParseScanSettings(reinterpret_cast<const char*>(data), size, &settings, &error)) {
    Check(!error.empty(), "a refused document has a message");
    return 0;
  }
  escl::JobRequest job;
  if (!escl::ResolveSettings(settings, caps, &job, &error)) {
    Check(!error.empty(), "refused settings have a message");
    return 0;
  }
  bool offered = false;
  for (unsigned r : caps.resolutions) offered = offered || r == job.resolution;
  Check(offered, "the resolution is one of the offered ones");
  Check(job.scan.resolution == job.resolution, "the request scans at the resolution resolved");
  Check(job.width >= caps.minWidth && job.height >= caps.minHeight, "the region is not below the minimum");
  Check(uint64_t{job.xOffset} + job.width <= caps.maxWidth, "the region fits the platen's width");
  Check(uint64_t{job.yOffset} + job.height <= caps.maxHeight, "the region fits the platen's height");
  ScanParameterBlock block;
  host::ScanGeometry geometry;
  Check(host::BuildScanParameters(job.scan, &block, &geometry, &error), "the host builds the request");
  Check(geometry.pixelsPerLine > 0 && geometry.lines > 0, "the page has pixels");
  Check(uint64_t{geometry.pixelsPerLine} <= uint64_t{job.width} * job.resolution / 300 + 1 &&
            uint64_t{geometry.lines} <= uint64_t{job.height} * job.resolution / 300 + 1,
        "the page is no larger than the region at the resolution");
  return 0;
}
