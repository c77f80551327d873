// The eSCL ScanSettings document: parsed with pugixml (no DOCTYPE, no
// entities beyond XML's own), then checked against what the scanner offers
// and turned into the host's scan request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/hostlib/scan_session.h"

namespace escl {

// Largest ScanSettings body accepted; real clients send well under 2 KB.
inline constexpr size_t kMaxSettingsBytes = 64 * 1024;

enum class ColorMode { RGB24, RGB48, Grayscale8, Grayscale16, BlackAndWhite1 };
enum class DocumentFormat { Jpeg, Png, Pdf };

const char* ColorModeName(ColorMode mode);
const char* MimeType(DocumentFormat format);
bool ParseColorMode(const std::string& text, ColorMode* mode);
bool ParseMimeType(const std::string& text, DocumentFormat* format);

// The resolution a request without one gets, listed first in the
// capabilities (clients take the first one as their default).
inline constexpr unsigned kDefaultResolution = 300;

// What the server offers, from the scanner's ability record.
struct Capabilities {
  std::string makeAndModel;
  std::string uuid;
  std::string serialNumber;  // stable for the scanner, as the UUID is
  std::vector<unsigned> resolutions;  // ascending
  unsigned opticalResolution = 600;
  uint32_t maxWidth = 2550;   // 1/300 inch
  uint32_t maxHeight = 3510;  // 1/300 inch
  uint32_t minWidth = 16;
  uint32_t minHeight = 16;
};

// The fields of a ScanSettings document, as given (strings where the value
// is checked later, so "not given" and "not understood" stay apart).
struct ScanSettings {
  std::string version;
  std::string intent;
  std::string inputSource;
  std::string colorMode;
  std::string documentFormat;     // pwg:DocumentFormat
  std::string documentFormatExt;  // scan:DocumentFormatExt (takes precedence)
  std::string contentRegionUnits;
  bool hasXResolution = false, hasYResolution = false;
  unsigned xResolution = 0, yResolution = 0;
  int regions = 0;  // pwg:ScanRegion elements
  bool hasRegion = false;
  uint32_t width = 0, height = 0, xOffset = 0, yOffset = 0;  // the first region
  bool duplex = false;
};

// Parses the document. False with a message (the answer is 400 Bad Request)
// for anything that is not a well-formed ScanSettings document: not XML, a
// DOCTYPE, another root element, a number that is not a whole number.
bool ParseScanSettings(const char* data, size_t size, ScanSettings* settings, std::string* error);

// A job's request, resolved against the capabilities.
struct JobRequest {
  host::ScanRequest scan;
  ColorMode colorMode = ColorMode::RGB24;
  DocumentFormat format = DocumentFormat::Jpeg;
  unsigned resolution = 300;  // after snapping to an offered one
  uint32_t width = 0, height = 0, xOffset = 0, yOffset = 0;  // 1/300 inch
  // Line art in JPEG: the encoder widens the scanner's bits to 8-bit grey.
  bool expandLineart = false;
  // The page as PNM rows instead of `format` (the web page's store keeps
  // pages uncompressed and encodes them when they are fetched).
  bool pnm = false;
};

// Checks the settings against the capabilities: false with a message when
// the scanner cannot do what they ask (409 Conflict): a region outside the
// platen, a source, mode or format not offered, more than one region. A
// resolution that is not offered snaps to the nearest offered one.
bool ResolveSettings(const ScanSettings& settings, const Capabilities& caps, JobRequest* job,
                     std::string* error);

}  // namespace escl
