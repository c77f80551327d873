/*
 * Turns a client's ScanSettings XML into a scan request for the host library, in two steps.
 * ParseScanSettings judges only the form of the document and copies its fields out as given;
 * ResolveSettings then compares them with the scanner's capabilities, fills in defaults and
 * converts units. The split lets the server answer a malformed document differently from a
 * well-formed one that asks for too much. Both write their result only on success and otherwise
 * leave a message for the client. The name tables for modes and formats serve both parsing and the
 * XML that is sent out.
 */
#include "tools/zelto-escl/escl_settings.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <cstring>

namespace escl {

namespace {

// The element's name without its namespace prefix: clients choose their own
// prefixes ("scan:", "escl:", "pwg:" or a default namespace).
const char* LocalName(const pugi::xml_node& node) {
  // "scan:ColorMode" gives "ColorMode". The result points into the node's own name, so it is valid
  // only as long as the document.
  const char* name = node.name();
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

// Looks at direct children only and returns the first match, so a repeated element is ignored.
// Without a match the null node returned tests false and reads as empty text.
pugi::xml_node Child(const pugi::xml_node& parent, const char* local) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && std::strcmp(LocalName(child), local) == 0) return child;
  }
  return {};
}

std::string Trimmed(const char* text) {
  std::string s = text;
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  // A non-blank character exists here, so `last` is valid: two spaces, "300" and a newline give
  // first 2, last 4 and a length of 3.
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// An absent element and an empty one both give "", which ResolveSettings takes as not given.
std::string TextOf(const pugi::xml_node& node) { return Trimmed(node.child_value()); }

// A whole number of at most 6 digits (lengths and resolutions).
bool ParseNumber(const pugi::xml_node& node, uint32_t* value, std::string* error) {
  const std::string text = TextOf(node);
  // Six digits reach at most 999999, so the conversion below cannot overflow. Signs, decimals and
  // inner blanks are refused, and the message quotes no more than 32 characters of the client's
  // text.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    *error = std::string(LocalName(node)) + " must be a whole number, not '" + text.substr(0, 32) + "'";
    return false;
  }
  *value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

}  // namespace

const char* ColorModeName(ColorMode mode) {
  switch (mode) {
    case ColorMode::RGB24: return "RGB24";
    case ColorMode::RGB48: return "RGB48";
    case ColorMode::Grayscale8: return "Grayscale8";
    case ColorMode::Grayscale16: return "Grayscale16";
    case ColorMode::BlackAndWhite1: return "BlackAndWhite1";
  }
  return "";
}

const char* MimeType(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::Jpeg: return "image/jpeg";
    case DocumentFormat::Png: return "image/png";
    case DocumentFormat::Pdf: return "application/pdf";
  }
  return "";
}

bool ParseColorMode(const std::string& text, ColorMode* mode) {
  for (ColorMode m : {ColorMode::RGB24, ColorMode::RGB48, ColorMode::Grayscale8, ColorMode::Grayscale16,
                      ColorMode::BlackAndWhite1}) {
    // The comparison is exact, so "rgb24" is refused. On failure `mode` keeps its value.
    if (text == ColorModeName(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

bool ParseMimeType(const std::string& text, DocumentFormat* format) {
  for (DocumentFormat f : {DocumentFormat::Jpeg, DocumentFormat::Png, DocumentFormat::Pdf}) {
    // MIME types are compared without regard to case, so "Image/JPEG" is accepted.
    if (strcasecmp(text.c_str(), MimeType(f)) == 0) {
      *format = f;
      return true;
    }
  }
  return false;
}

bool ParseScanSettings(const char* data, size_t size, ScanSettings* settings, std::string* error) {
  // Tested before parsing, so the size of the tree is bounded too.
  if (size > kMaxSettingsBytes) {
    *error = "the ScanSettings document is too large";
    return false;
  }
  pugi::xml_document doc;
  // parse_doctype keeps a DOCTYPE as a node so that it can be refused;
  // pugixml never reads a DTD or expands entities other than XML's five
  // and character references.
  const unsigned options = (pugi::parse_default | pugi::parse_doctype) & ~pugi::parse_pi;
  // load_buffer works on a copy and leaves `data` as it was. The encoding is fixed to UTF-8
  // instead of being detected.
  const pugi::xml_parse_result result = doc.load_buffer(data, size, options, pugi::encoding_utf8);
  if (!result) {
    *error = std::string("the ScanSettings document is not well-formed XML: ") + result.description() +
             " at byte " + std::to_string(result.offset);
    return false;
  }
  pugi::xml_node root;
  // Goes through the top-level nodes because a DOCTYPE stands beside the root element, not inside
  // it.
  for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype) {
      *error = "a DOCTYPE is not accepted in a ScanSettings document";
      return false;
    }
    if (node.type() == pugi::node_element) root = node;
  }
  if (!root || std::strcmp(LocalName(root), "ScanSettings") != 0) {
    *error = "the document is not a ScanSettings document";
    return false;
  }

  // Collected in a local, so a refusal halfway leaves the caller's settings untouched.
  ScanSettings s;
  s.version = TextOf(Child(root, "Version"));
  s.intent = TextOf(Child(root, "Intent"));
  s.inputSource = TextOf(Child(root, "InputSource"));
  s.colorMode = TextOf(Child(root, "ColorMode"));
  s.documentFormat = TextOf(Child(root, "DocumentFormat"));
  s.documentFormatExt = TextOf(Child(root, "DocumentFormatExt"));
  // The flag tells an absent resolution from a given value of 0; a present but empty element is
  // refused by ParseNumber.
  if (pugi::xml_node x = Child(root, "XResolution")) {
    uint32_t v = 0;
    if (!ParseNumber(x, &v, error)) return false;
    s.hasXResolution = true;
    s.xResolution = v;
  }
  if (pugi::xml_node y = Child(root, "YResolution")) {
    uint32_t v = 0;
    if (!ParseNumber(y, &v, error)) return false;
    s.hasYResolution = true;
    s.yResolution = v;
  }
  if (pugi::xml_node duplex = Child(root, "Duplex")) {
    const std::string text = TextOf(duplex);
    if (text != "true" && text != "false" && text != "1" && text != "0") {
      *error = "Duplex must be true or false";
      return false;
    }
    s.duplex = text == "true" || text == "1";
  }
  if (pugi::xml_node regions = Child(root, "ScanRegions")) {
    for (pugi::xml_node region = regions.first_child(); region; region = region.next_sibling()) {
      if (region.type() != pugi::node_element || std::strcmp(LocalName(region), "ScanRegion") != 0) continue;
      // Regions after the first are counted but not read; ResolveSettings refuses the request by
      // that count.
      if (++s.regions > 1) continue;
      struct Field {
        const char* name;
        uint32_t* value;
      };
      // Each entry points at the member of `s` to fill. Width and height are required, while a
      // missing offset stays 0.
      for (const Field& f : {Field{"Width", &s.width}, Field{"Height", &s.height},
                             Field{"XOffset", &s.xOffset}, Field{"YOffset", &s.yOffset}}) {
        pugi::xml_node node = Child(region, f.name);
        if (!node && (std::strcmp(f.name, "Width") == 0 || std::strcmp(f.name, "Height") == 0)) {
          *error = std::string("a ScanRegion needs a ") + f.name;
          return false;
        }
        if (node && !ParseNumber(node, f.value, error)) return false;
      }
      s.contentRegionUnits = TextOf(Child(region, "ContentRegionUnits"));
      s.hasRegion = true;
    }
  }
  *settings = s;
  return true;
}

// Stops at the first thing the scanner cannot do, with a message naming it.
bool ResolveSettings(const ScanSettings& s, const Capabilities& caps, JobRequest* job,
                     std::string* error) {
  JobRequest j;
  if (!s.inputSource.empty() && s.inputSource != "Platen") {
    *error = "input source '" + s.inputSource.substr(0, 32) + "' is not offered (only Platen)";
    return false;
  }
  if (s.duplex) {
    *error = "duplex scanning is not offered";
    return false;
  }
  // An absent mode passes and keeps JobRequest's default, RGB24; the format below likewise stays
  // JPEG.
  if (!s.colorMode.empty() && !ParseColorMode(s.colorMode, &j.colorMode)) {
    *error = "colour mode '" + s.colorMode.substr(0, 32) + "' is not offered";
    return false;
  }
  // DocumentFormatExt is the newer element; a client that sends both means it.
  const std::string& mime = !s.documentFormatExt.empty() ? s.documentFormatExt : s.documentFormat;
  if (!mime.empty() && !ParseMimeType(mime, &j.format)) {
    *error = "document format '" + mime.substr(0, 64) + "' is not offered";
    return false;
  }

  // Resolution: the nearest offered one (the higher of two equally near).
  unsigned wanted = kDefaultResolution;
  // One axis given alone counts for both; with neither, kDefaultResolution applies.
  if (s.hasXResolution && s.hasYResolution && s.xResolution != s.yResolution) {
    *error = "different X and Y resolutions are not offered";
    return false;
  }
  if (s.hasXResolution) wanted = s.xResolution;
  else if (s.hasYResolution) wanted = s.yResolution;
  if (caps.resolutions.empty()) {
    *error = "the scanner offers no resolution";
    return false;
  }
  unsigned best = caps.resolutions.front();
  for (unsigned r : caps.resolutions) {
    // The smaller is taken from the larger, as an unsigned difference would wrap.
    const unsigned d = r > wanted ? r - wanted : wanted - r;
    const unsigned bestD = best > wanted ? best - wanted : wanted - best;
    // The "or equal" prefers the later entry, which is the higher one since the list is ascending.
    // With 150, 300 and 600 offered and 450 wanted, 300 and 600 are both 150 away and 600 wins.
    if (d <= bestD) best = r;
  }
  j.resolution = best;

  // Region in 1/300 inch; the whole platen when none is given.
  if (s.regions > 1) {
    *error = "only one scan region is offered";
    return false;
  }
  // Absent units are taken as 1/300 inch.
  if (!s.contentRegionUnits.empty() && s.contentRegionUnits != "escl:ThreeHundredthsOfInches" &&
      s.contentRegionUnits != "ThreeHundredthsOfInches") {
    *error = "region units '" + s.contentRegionUnits.substr(0, 48) +
             "' are not offered (escl:ThreeHundredthsOfInches)";
    return false;
  }
  j.xOffset = s.hasRegion ? s.xOffset : 0;
  j.yOffset = s.hasRegion ? s.yOffset : 0;
  j.width = s.hasRegion ? s.width : caps.maxWidth;
  j.height = s.hasRegion ? s.height : caps.maxHeight;
  if (j.width < caps.minWidth || j.height < caps.minHeight) {
    *error = "the region is smaller than " + std::to_string(caps.minWidth) + " x " +
             std::to_string(caps.minHeight) + " (1/300 inch)";
    return false;
  }
  // The offset is tested first so that the subtraction cannot wrap. On a platen 2550 wide, offset
  // 2000 leaves 550, and a width of 600 is refused.
  if (j.xOffset > caps.maxWidth || j.width > caps.maxWidth - j.xOffset ||
      j.yOffset > caps.maxHeight || j.height > caps.maxHeight - j.yOffset) {
    *error = "the region lies outside the platen (" + std::to_string(caps.maxWidth) + " x " +
             std::to_string(caps.maxHeight) + ", 1/300 inch)";
    return false;
  }

  host::ScanRequest& r = j.scan;
  // JPEG has no 16-bit form and a PDF page is JPEG: those scan at 8 bits.
  const bool eightBitOnly = j.format != DocumentFormat::Png;
  switch (j.colorMode) {
    case ColorMode::RGB24: r.mode = host::ScanModeKind::Color; r.depth = 8; break;
    // Only the depth drops for JPEG and PDF; j.colorMode stays RGB48, so the job still reports the
    // mode asked for.
    case ColorMode::RGB48: r.mode = host::ScanModeKind::Color; r.depth = eightBitOnly ? 8 : 16; break;
    case ColorMode::Grayscale8: r.mode = host::ScanModeKind::Gray; r.depth = 8; break;
    case ColorMode::Grayscale16: r.mode = host::ScanModeKind::Gray; r.depth = eightBitOnly ? 8 : 16; break;
    case ColorMode::BlackAndWhite1: r.mode = host::ScanModeKind::Lineart; r.depth = 8; break;
  }
  j.expandLineart = j.colorMode == ColorMode::BlackAndWhite1 && j.format == DocumentFormat::Jpeg;
  r.resolution = j.resolution;
  // From 1/300 inch to millimetres; 25.4 makes this floating point, and 2550 becomes 215.9 mm.
  r.leftMm = j.xOffset * 25.4 / 300;
  r.topMm = j.yOffset * 25.4 / 300;
  r.widthMm = j.width * 25.4 / 300;
  r.heightMm = j.height * 25.4 / 300;
  r.redFirst = true;
  // The lossless compressed stream, as zscan and the SANE backend ask for:
  // far fewer bytes over the scanner's link, the same page.
  r.compression = true;

  // The host's own checks (a line at least one pixel, and so on).
  ScanParameterBlock block;
  host::ScanGeometry geometry;
  std::string why;
  // Only the verdict matters here; the block and geometry are discarded, and the HTTP server
  // computes them again when it needs the sizes.
  if (!host::BuildScanParameters(r, &block, &geometry, &why)) {
    *error = "the scanner cannot scan this region: " + why;
    return false;
  }
  *job = j;
  return true;
}

}  // namespace escl
