#include "tools/hostlib/scan_request.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace host {

namespace {

constexpr uint32_t kMaxLeft300 = 2550;
constexpr uint32_t kMaxTop300 = 3510;

uint32_t MmTo300(double mm) { return static_cast<uint32_t>(std::lround(mm / 25.4 * 300.0)); }

// The resolution the carriage steps at for a scan resolution.
unsigned NativeBand(unsigned r) {
  if (r <= 150) return 150;
  if (r <= 300) return 300;
  if (r <= 600) return 600;
  return 1200;
}

// The native line that becomes delivered line `s`: the library keeps or
// drops native lines by its vertical accumulator (every line at the native
// resolutions themselves).
uint32_t NativeIndexOfLine(unsigned r, uint32_t s) {
  const unsigned n = NativeBand(r);
  if (r == n) return s;
  int32_t acc = 0;
  uint32_t delivered = 0;
  for (uint32_t j = 0;; ++j) {
    acc -= static_cast<int32_t>(r);
    if (acc < 0) {
      acc += static_cast<int32_t>(n);
      if (delivered++ == s) return j;
    }
  }
}

}  // namespace

uint32_t FirstLineOffset1200(ScanModeKind mode, unsigned resolution, uint32_t referenceLine) {
  const unsigned n = NativeBand(resolution);
  const uint32_t pitch = 1200 / n;
  const bool colour = mode == ScanModeKind::Color;
  // Pre-load lines, then the sensor row the line is aligned on: colour
  // takes red, which sees a document line two row spacings (8/600 inch)
  // after blue; grey and line art read green, one spacing on.
  uint32_t offset = pitch * (colour ? 15 : 9) + (colour ? 16 : 8);
  // The 150-line band starts the carriage referenceLine / 8 earlier.
  if (n == 150) offset -= std::min(offset, 2 * (referenceLine / 8));
  return offset;
}

double ReachableTopMm(uint32_t referenceLine) {
  uint32_t worst = 0;
  for (ScanModeKind mode : {ScanModeKind::Color, ScanModeKind::Gray}) {
    for (unsigned r : {150u, 300u, 600u, 1200u}) {
      worst = std::max(worst, FirstLineOffset1200(mode, r, referenceLine));
    }
  }
  return worst * 25.4 / 1200.0;
}

bool BuildScanParameters(const ScanRequest& request, ScanParameterBlock* block,
                         ScanGeometry* geometry, std::string* error) {
  if (request.resolution < 10 || request.resolution > 1200) {
    *error = "--resolution must be between 10 and 1200";
    return false;
  }
  if (request.depth != 8 && request.depth != 16) {
    *error = "--depth must be 8 or 16";
    return false;
  }
  const double eps = 1e-6;
  if (request.leftMm < 0 || request.leftMm > kBedWidthMm + eps) {
    *error = "-l is outside the bed (0 to " + std::to_string(kBedWidthMm) + " mm)";
    return false;
  }
  if (request.topMm < 0 || request.topMm > kBedHeightMm + eps) {
    *error = "-t is outside the bed (0 to " + std::to_string(kBedHeightMm) + " mm)";
    return false;
  }
  if (request.widthMm <= 0 || request.leftMm + request.widthMm > kBedWidthMm + 0.5) {
    *error = "-x must be positive and the area must fit the bed width";
    return false;
  }
  if (request.heightMm <= 0 || request.topMm + request.heightMm > kBedHeightMm + 0.5) {
    *error = "-y must be positive and the area must fit the bed height";
    return false;
  }
  const bool lineart = request.mode == ScanModeKind::Lineart;
  const bool zoom = request.zoom && !lineart;
  const unsigned r = request.resolution;
  const unsigned rLibrary = zoom ? r + 50 : r;

  // Horizontal: the library's left edge on its 1/300 inch grid at or left
  // of the request; the pixels between are dropped. (With zoom the output
  // pixels start at the scanned line's first one and follow at 1/r inch.)
  const double left300Exact = request.leftMm / 25.4 * 300.0;
  uint32_t left = std::min<uint32_t>(static_cast<uint32_t>(std::floor(left300Exact + 1e-6)), kMaxLeft300);
  uint32_t skipPixels = static_cast<uint32_t>(std::lround((left300Exact - left) * r / 300.0));
  const uint32_t top300Wanted = std::min<uint32_t>(MmTo300(request.topMm), kMaxTop300);
  const uint32_t width = std::min<uint32_t>(MmTo300(request.widthMm), kMaxLeft300 - std::min(left, kMaxLeft300));
  const uint32_t height = std::min<uint32_t>(MmTo300(request.heightMm), kMaxTop300 - top300Wanted);
  if (width == 0 || height == 0) {
    *error = "the scan area is empty";
    return false;
  }

  ScanGeometry g;
  const uint32_t pixels = static_cast<uint32_t>(uint64_t{width} * r / 300);
  if (pixels == 0) {
    *error = "the scan area is narrower than one pixel at this resolution";
    return false;
  }
  g.pixelsPerLine = pixels;
  g.lines = static_cast<uint32_t>(uint64_t{height} * r / 300);
  if (g.lines == 0) {
    *error = "the scan area is shorter than one line at this resolution";
    return false;
  }
  g.channels = request.mode == ScanModeKind::Color ? 3 : 1;
  g.bitsPerSample = lineart ? 1 : request.depth;
  // Line art of any width: the last byte's bits past the line are 0.
  g.samplesPerLine = lineart ? (pixels + 7) / 8 : pixels * g.channels;
  g.bytesPerLine = lineart ? g.samplesPerLine : g.samplesPerLine * (request.depth / 8);

  // The library's line: the dropped pixels in front, line art in whole
  // bytes, also at the controller's 600 per inch when the library widens
  // the line (the controller fills a line-art line to whole bytes with
  // pixels that, mirrored, would come first). The window must stay on the
  // bed, else the pixels are not dropped.
  auto libraryPixelsFor = [&](uint32_t skip) {
    const uint32_t p = pixels + skip;
    const uint32_t unit = rLibrary > 600 ? 16 : 8;
    return lineart ? (p + unit - 1) / unit * unit : p;
  };
  auto windowEnd600 = [&](uint32_t leftEdge, uint32_t p) {
    const unsigned x = std::min(rLibrary, 600u);
    const uint64_t scanned = zoom ? (uint64_t{p} * rLibrary / r) & ~uint64_t{3} : p;
    const uint64_t controllerPixels = rLibrary > 600 ? scanned * 600 / rLibrary : scanned;
    return uint64_t{leftEdge} * 2 + controllerPixels * 600 / x;
  };
  if (skipPixels != 0 && windowEnd600(left, libraryPixelsFor(skipPixels)) > 2 * kMaxLeft300) {
    left = std::min<uint32_t>(MmTo300(request.leftMm), kMaxLeft300);
    skipPixels = 0;
  }
  g.skipPixels = skipPixels;
  g.libraryPixels = libraryPixelsFor(skipPixels);
  const uint32_t librarySamples = lineart ? g.libraryPixels / 8 : g.libraryPixels * g.channels;
  g.libraryBytesPerLine = lineart ? librarySamples : librarySamples * (request.depth / 8);

  // Vertical: ask for the top whose first delivered line lies nearest the
  // wanted one (or at or just above it, dropping the lines before the
  // nearest, where a line is no longer than the top's step of 1/300 inch).
  //
  // Which line is the wanted one, as measured on the scanner: from 300
  // lines per inch up, the line whose position is an output row's top edge
  // shows that row (edges fall within half a row of the request). In the
  // 150-line band (every resolution up to 150) a line shows the 1/600 inch
  // row at its position, so there the line wanted is the one whose row lies
  // at the output row's centre, half a row further down; aiming at the top
  // edge put every edge half a row to a row low at 75 and 150 per inch.
  const double wanted1200 = request.topMm / 25.4 * 1200.0;
  const uint32_t offset = FirstLineOffset1200(request.mode, rLibrary, request.referenceLine);
  const double pitch = 1200.0 / NativeBand(r);
  const double target = (!zoom && NativeBand(r) == 150) ? wanted1200 + 600.0 / r - 1.0 : wanted1200;
  const double roundTop = pitch > 4.0 ? 2.0 : 0.0;
  // Zoom's output lines start at the first scanned line and follow at
  // 1/r inch.
  auto positionFrom = [&](uint32_t topLine, uint32_t s) {
    return 4.0 * topLine + offset + (zoom ? 1200.0 * s / r : pitch * NativeIndexOfLine(r, s));
  };
  // The first line the scanner can deliver (top 0) lies below the target by
  // more than half a row: the rows above it are beyond the bed's reachable
  // top and are filled with white (padLines); the image still starts where
  // it was asked to.
  const double rowPitch = 1200.0 / r;
  const double reachable = positionFrom(0, 0);
  uint32_t padLines = 0;
  if (reachable - target > rowPitch / 2) {
    padLines = std::min<uint32_t>(static_cast<uint32_t>(std::lround((reachable - target) / rowPitch)), g.lines);
  }
  uint32_t top = 0;
  if (padLines == 0 && target + roundTop > offset) {
    top = std::min<uint32_t>(static_cast<uint32_t>(std::floor((target + roundTop - offset) / 4.0 + 1e-6)),
                             kMaxTop300);
  }
  auto position = [&](uint32_t s) { return positionFrom(top, s); };
  uint32_t skipLines = 0;
  while (padLines == 0 &&
         std::fabs(position(skipLines + 1) - target) < std::fabs(position(skipLines) - target)) {
    ++skipLines;
  }
  g.skipLines = skipLines;
  g.padLines = padLines;

  std::memset(block, 0, sizeof *block);
  block->PixelLeft = left;
  block->PixelTop = top;
  block->PixelWidth = width;
  block->PixelHeight = height;
  block->BytesPerLine = librarySamples;
  block->ScanMode = static_cast<uint8_t>(request.mode);
  uint8_t func = 0;
  if (request.compression) func |= ZELTO_FUNC_COMPRESSED;
  if (!lineart && request.depth == 16) func |= ZELTO_FUNC_16BIT;
  if (zoom) func |= ZELTO_FUNC_ZOOM;
  block->ScanFunc = func;
  block->ScanResol = static_cast<uint16_t>(request.resolution);
  for (int i = 0; i < 256; ++i) {
    block->RedTable[i] = block->GreenTable[i] = block->BlueTable[i] = static_cast<uint8_t>(i);
  }
  block->GrayChnel = 2;  // green
  block->RGB_order = request.redFirst ? 1 : 0;
  block->ScanMethod = 0;
  *geometry = g;
  return true;
}

std::string UnreachableRowsNote(const ScanGeometry& g, unsigned resolution) {
  if (g.padLines == 0) return "";
  char text[160];
  std::snprintf(text, sizeof text,
                "the top %.2f mm of the scan area lie above the scanner's reachable top: "
                "%u row%s filled with white",
                g.padLines * 25.4 / resolution, g.padLines, g.padLines == 1 ? "" : "s");
  return text;
}

void CropLibraryLines(const ScanGeometry& g, const uint8_t* in, uint32_t lines, uint8_t* out) {
  if (g.skipPixels == 0 && g.libraryBytesPerLine == g.bytesPerLine) {
    if (in != out) std::memmove(out, in, size_t{g.bytesPerLine} * lines);
    return;
  }
  for (uint32_t line = 0; line < lines; ++line) {
    const uint8_t* src = in + size_t{line} * g.libraryBytesPerLine;
    uint8_t* dst = out + size_t{line} * g.bytesPerLine;
    if (g.bitsPerSample == 1) {
      // Bits run from the most significant bit of the first byte.
      const uint32_t shift = g.skipPixels % 8;
      const uint8_t* from = src + g.skipPixels / 8;
      for (uint32_t b = 0; b < g.bytesPerLine; ++b) {
        const uint32_t hi = from[b];
        const uint32_t lo = (shift != 0 && (g.skipPixels / 8) + b + 1 < g.libraryBytesPerLine) ? from[b + 1] : 0;
        dst[b] = static_cast<uint8_t>(((hi << shift) | (lo >> (8 - shift))) & 0xFF);
      }
    } else {
      const size_t pixelBytes = size_t{g.channels} * (g.bitsPerSample / 8);
      std::memmove(dst, src + g.skipPixels * pixelBytes, g.bytesPerLine);
    }
  }
}

void ToStandardLines(const ScanGeometry& g, bool redFirst, const uint8_t* in, uint32_t lines,
                     uint8_t* out) {
  const size_t bytes = size_t{g.bytesPerLine} * lines;
  if (g.bitsPerSample == 1) {
    for (size_t i = 0; i < bytes; ++i) out[i] = kLineartOneIsWhite ? static_cast<uint8_t>(~in[i]) : in[i];
    return;
  }
  if (g.bitsPerSample == 16) {
    const size_t samples = bytes / 2;
    for (size_t i = 0; i < samples; ++i) {
      uint16_t v;
      std::memcpy(&v, in + 2 * i, 2);
      const uint32_t clipped = std::min<uint32_t>(v, 4095);
      v = static_cast<uint16_t>((clipped << 4) | (clipped >> 8));
      std::memcpy(out + 2 * i, &v, 2);
    }
  } else if (in != out) {
    std::memcpy(out, in, bytes);
  }
  if (g.channels == 3 && !redFirst) {
    const size_t sampleBytes = g.bitsPerSample / 8;
    const size_t pixelBytes = 3 * sampleBytes;
    for (size_t p = 0; p + pixelBytes <= bytes; p += pixelBytes) {
      for (size_t b = 0; b < sampleBytes; ++b) std::swap(out[p + b], out[p + 2 * sampleBytes + b]);
    }
  }
}

}  // namespace host
