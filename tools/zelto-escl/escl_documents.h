// The XML documents the server answers with, written through pugixml so
// that text from the scanner (make and model) is always escaped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/zelto-escl/escl_settings.h"

namespace escl {

inline constexpr const char* kScanNamespace = "http://schemas.hp.com/imaging/escl/2011/05/03";
inline constexpr const char* kPwgNamespace = "http://www.pwg.org/schemas/2010/12/sm";
inline constexpr const char* kEsclVersion = "2.63";

enum class JobState { Pending, Processing, Completed, Canceled, Aborted };
const char* JobStateName(JobState state);

struct JobInfo {
  std::string uuid;
  JobState state = JobState::Pending;
  std::string reason;  // pwg:JobStateReason
  unsigned ageSeconds = 0;
  unsigned imagesCompleted = 0;
  unsigned imagesToTransfer = 0;
};

// `adminUri` may be empty (no AdminURI element).
std::string CapabilitiesXml(const Capabilities& caps, const std::string& adminUri);
// `busy`: a job holds the scanner.
std::string StatusXml(bool busy, const std::vector<JobInfo>& jobs);
// The answer to PUT ScanBufferInfo: the settings a job of `job` would be
// scanned with (after snapping and defaults) and its image's size.
std::string ScanBufferInfoXml(const JobRequest& job, uint32_t width, uint32_t height, uint32_t bytesPerLine);
std::string ImageInfoXml(const std::string& uuid, uint32_t width, uint32_t height,
                         uint32_t bytesPerLine);

}  // namespace escl
