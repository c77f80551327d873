// The two settings read from the registry's image key: ImageMode (normal or
// quality calibration) and LogFile (the calibration debug dumps).
#pragma once

#include <cstdint>

#include "calibration/calibration.h"

namespace zelto {

inline constexpr const char* kImageRegistryKey = "System\\CurrentControlSet\\Services\\Class\\Image";
inline constexpr const char* kImageModeValue = "ImageMode";
inline constexpr const char* kLogFileValue = "LogFile";

// A query may fill this many bytes; the buffers hold one more, which stays
// 0, so the text read is always terminated whatever the registry holds.
inline constexpr uint32_t kImageSettingQueryLimit = 100;

// Reads a string value of the image key into `buffer`, which keeps what the
// caller put there when the value is absent. Returns false, leaving the
// buffer untouched, when the key itself is absent.
bool ReadImageSetting(const char* name, char (&buffer)[kImageSettingQueryLimit + 1]);

// ASCII comparison in any letter case.
bool EqualsIgnoringCase(const char* a, const char* b);

// Sets calibration.qualityMode from ImageMode ("Quality" in any letter case;
// absent or anything else is normal). An absent key keeps the mode of the
// previous open.
void ReadQualityMode(Calibration& calibration);

// Whether LogFile reads YES in any letter case.
bool DebugSwitchOn();

}  // namespace zelto
