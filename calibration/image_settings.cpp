/*
 * Reads text settings from one registry key and turns them into a quality mode and a debug switch.
 * Callers put the default in the buffer first, so a missing value needs no separate handling.
 */
#include "calibration/image_settings.h"

#include "platform/platform.h"

namespace zelto {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool ReadImageSetting(const char* name, char (&buffer)[kImageSettingQueryLimit + 1]) {
  const platform::RegistryKey key = platform::OpenRegistryKey(kImageRegistryKey);
  if (key == 0) return false;
  // The query's own result is not needed: an absent value leaves the buffer.
  platform::QueryRegistryString(key, name, buffer, kImageSettingQueryLimit);
  buffer[kImageSettingQueryLimit] = '\0';
  platform::CloseRegistryKey(key);
  return true;
}

bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  // At least one string has ended here; they are equal only if both have, so "YE" does not match
  // "YES".
  return *a == *b;
}

void ReadQualityMode(Calibration& calibration) {
  char buffer[kImageSettingQueryLimit + 1] = "Normal";
  if (!ReadImageSetting(kImageModeValue, buffer)) return;
  calibration.qualityMode = EqualsIgnoringCase(buffer, "Quality") ? 1 : 0;
}

bool DebugSwitchOn() {
  char value[kImageSettingQueryLimit + 1] = "No";
  // The result can be ignored: without the key the buffer still holds "No".
  ReadImageSetting(kLogFileValue, value);
  return EqualsIgnoringCase(value, "YES");
}

}  // namespace zelto
