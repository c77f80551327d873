/*
 * Builds the XML answers of the eSCL server as strings: capabilities, status, scan buffer info and
 * image info. The public functions each start a document with Root, append elements through the
 * two Add overloads and hand the tree to Serialise. They keep no state and decide nothing about a
 * job; they write what the caller passes in. Names of modes and formats come from escl_settings,
 * so what is advertised here is spelled as the parser there expects it.
 */
#include "tools/zelto-escl/escl_documents.h"

#include <pugixml.hpp>

#include <algorithm>
#include <sstream>

namespace escl {

namespace {

// Declares the "scan" and "pwg" prefixes that the element names below carry as plain text; a name
// with another prefix would be unbound. The returned node is a handle into `doc` and must not
// outlive it.
pugi::xml_node Root(pugi::xml_document* doc, const char* name) {
  pugi::xml_node decl = doc->append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc->append_child(name);
  root.append_attribute("xmlns:scan") = kScanNamespace;
  root.append_attribute("xmlns:pwg") = kPwgNamespace;
  return root;
}

// The text is passed raw, since pugixml escapes it when saving; escaping it beforehand would show
// up twice in the output. The new node is returned so that a caller can nest further elements in
// it.
pugi::xml_node Add(pugi::xml_node parent, const char* name, const std::string& text) {
  pugi::xml_node node = parent.append_child(name);
  node.text().set(text.c_str());
  return node;
}

// Integer arguments of the smaller types widen to this overload. Values must not be negative, as
// they would wrap to a huge number.
pugi::xml_node Add(pugi::xml_node parent, const char* name, uint64_t value) {
  return Add(parent, name, std::to_string(value));
}

std::string Serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace

// The names go into pwg:JobState and onto the server's HTML page. The switch has no default, so
// that a compiler can warn when a state is added without a name.
const char* JobStateName(JobState state) {
  switch (state) {
    case JobState::Pending: return "Pending";
    case JobState::Processing: return "Processing";
    case JobState::Completed: return "Completed";
    case JobState::Canceled: return "Canceled";
    case JobState::Aborted: return "Aborted";
  }
  return "";
}

std::string CapabilitiesXml(const Capabilities& caps, const std::string& adminUri) {
  pugi::xml_document doc;
  pugi::xml_node root = Root(&doc, "scan:ScannerCapabilities");
  Add(root, "pwg:Version", kEsclVersion);
  Add(root, "pwg:MakeAndModel", caps.makeAndModel);
  // An empty serial number or admin URI leaves its element out, while the other fields are written
  // even when empty.
  if (!caps.serialNumber.empty()) Add(root, "pwg:SerialNumber", caps.serialNumber);
  Add(root, "scan:UUID", caps.uuid);
  if (!adminUri.empty()) Add(root, "scan:AdminURI", adminUri);
  pugi::xml_node inputCaps = root.append_child("scan:Platen").append_child("scan:PlatenInputCaps");
  Add(inputCaps, "scan:MinWidth", caps.minWidth);
  Add(inputCaps, "scan:MaxWidth", caps.maxWidth);
  Add(inputCaps, "scan:MinHeight", caps.minHeight);
  Add(inputCaps, "scan:MaxHeight", caps.maxHeight);
  // Matches ResolveSettings, which refuses a request with more than one region.
  Add(inputCaps, "scan:MaxScanRegions", 1);
  pugi::xml_node profile = inputCaps.append_child("scan:SettingProfiles").append_child("scan:SettingProfile");
  pugi::xml_node modes = profile.append_child("scan:ColorModes");
  // Clients that take the first mode listed as their default
  // (sane-backends' escl) then scan in colour.
  for (ColorMode m : {ColorMode::RGB24, ColorMode::Grayscale8, ColorMode::BlackAndWhite1, ColorMode::RGB48,
                      ColorMode::Grayscale16}) {
    Add(modes, "scan:ColorMode", ColorModeName(m));
  }
  pugi::xml_node formats = profile.append_child("scan:DocumentFormats");
  for (DocumentFormat f : {DocumentFormat::Jpeg, DocumentFormat::Png, DocumentFormat::Pdf}) {
    // The three types are listed in both the old and the newer element, so a client that knows
    // just one of them still finds them.
    Add(formats, "pwg:DocumentFormat", MimeType(f));
  }
  for (DocumentFormat f : {DocumentFormat::Jpeg, DocumentFormat::Png, DocumentFormat::Pdf}) {
    Add(formats, "scan:DocumentFormatExt", MimeType(f));
  }
  pugi::xml_node discrete =
      profile.append_child("scan:SupportedResolutions").append_child("scan:DiscreteResolutions");
  // In ascending order: sane-backends' escl backend takes the first as its
  // default but, asked for a resolution below the first, scans at the first,
  // so 300 listed first made every lower resolution silently a 300 scan.
  std::vector<unsigned> resolutions = caps.resolutions;
  // Sorts a copy, as `caps` is const: 300, 75, 600 is listed as 75, 300, 600.
  std::sort(resolutions.begin(), resolutions.end());
  for (unsigned r : resolutions) {
    pugi::xml_node d = discrete.append_child("scan:DiscreteResolution");
    // X and Y are offered as equal pairs because ResolveSettings refuses a request where they
    // differ.
    Add(d, "scan:XResolution", r);
    Add(d, "scan:YResolution", r);
  }
  Add(profile.append_child("scan:ColorSpaces"), "scan:ColorSpace", "RGB");
  pugi::xml_node intents = inputCaps.append_child("scan:SupportedIntents");
  for (const char* intent : {"Document", "TextAndGraphic", "Photo", "Preview"}) {
    Add(intents, "scan:Intent", intent);
  }
  Add(inputCaps, "scan:MaxOpticalXResolution", caps.opticalResolution);
  Add(inputCaps, "scan:MaxOpticalYResolution", caps.opticalResolution);
  // In 1/300 inch like the limits above: the default width of 2550 is 8.5 inches.
  Add(inputCaps, "scan:MaxPhysicalWidth", caps.maxWidth);
  Add(inputCaps, "scan:MaxPhysicalHeight", caps.maxHeight);
  return Serialise(doc);
}

std::string StatusXml(bool busy, const std::vector<JobInfo>& jobs) {
  pugi::xml_document doc;
  pugi::xml_node root = Root(&doc, "scan:ScannerStatus");
  Add(root, "pwg:Version", kEsclVersion);
  Add(root, "pwg:State", busy ? "Processing" : "Idle");
  // Without jobs the scan:Jobs element is left out rather than written empty.
  if (!jobs.empty()) {
    pugi::xml_node list = root.append_child("scan:Jobs");
    for (const JobInfo& job : jobs) {
      pugi::xml_node info = list.append_child("scan:JobInfo");
      // This path must stay in step with kJobsPath in the HTTP server, which routes requests for
      // it.
      Add(info, "pwg:JobUri", "/eSCL/ScanJobs/" + job.uuid);
      Add(info, "pwg:JobUuid", job.uuid);
      Add(info, "scan:Age", job.ageSeconds);
      Add(info, "pwg:ImagesCompleted", job.imagesCompleted);
      Add(info, "pwg:ImagesToTransfer", job.imagesToTransfer);
      Add(info, "pwg:JobState", JobStateName(job.state));
      if (!job.reason.empty()) Add(info.append_child("pwg:JobStateReasons"), "pwg:JobStateReason", job.reason);
    }
  }
  return Serialise(doc);
}

// Reports the resolved request, not the client's wording: a resolution that was snapped from 310
// to 300 reads 300 here. The region is in 1/300 inch, while the image size is in pixels and bytes
// as computed by the caller.
std::string ScanBufferInfoXml(const JobRequest& job, uint32_t width, uint32_t height, uint32_t bytesPerLine) {
  pugi::xml_document doc;
  pugi::xml_node root = Root(&doc, "scan:ScanBufferInfo");
  pugi::xml_node settings = root.append_child("scan:ScanSettings");
  Add(settings, "pwg:Version", kEsclVersion);
  pugi::xml_node region = settings.append_child("pwg:ScanRegions").append_child("pwg:ScanRegion");
  Add(region, "pwg:ContentRegionUnits", "escl:ThreeHundredthsOfInches");
  Add(region, "pwg:Height", job.height);
  Add(region, "pwg:Width", job.width);
  Add(region, "pwg:XOffset", job.xOffset);
  Add(region, "pwg:YOffset", job.yOffset);
  Add(settings, "pwg:InputSource", "Platen");
  Add(settings, "scan:ColorMode", ColorModeName(job.colorMode));
  Add(settings, "scan:XResolution", job.resolution);
  Add(settings, "scan:YResolution", job.resolution);
  Add(settings, "pwg:DocumentFormat", MimeType(job.format));
  Add(settings, "scan:DocumentFormatExt", MimeType(job.format));
  Add(root, "scan:ImageWidth", width);
  Add(root, "scan:ImageHeight", height);
  Add(root, "scan:BytesPerLine", bytesPerLine);
  return Serialise(doc);
}

std::string ImageInfoXml(const std::string& uuid, uint32_t width, uint32_t height,
                         uint32_t bytesPerLine) {
  pugi::xml_document doc;
  pugi::xml_node root = Root(&doc, "scan:ScanImageInfo");
  // Builds the same job path as StatusXml, so a client can match the two answers.
  Add(root, "pwg:JobUri", "/eSCL/ScanJobs/" + uuid);
  Add(root, "pwg:JobUuid", uuid);
  Add(root, "scan:ActualWidth", width);
  Add(root, "scan:ActualHeight", height);
  Add(root, "scan:ActualBytesPerLine", bytesPerLine);
  return Serialise(doc);
}

}  // namespace escl
