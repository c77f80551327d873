// zscan diagnose: a health check of a scanner for a person to judge and to
// attach to a bug report. It runs identity, lamp, self-test, the front-end
// calibration, one reference calibration with the lamp off (the dark levels)
// and one with it lit as part of a small scan at the top of the bed, and
// writes one self-contained HTML page: tables, inline SVG plots, an image of
// the calibration area and plain-language findings.
//
// Where the data comes from: the exports (ability record, lamp status,
// self-test, EEPROM words 46/47), the library's calibration debug dumps
// (its search log says where the mark was found), and the session's device
// calls, seen through a ChannelTap: the front end's six codes and the line
// period the library programmed before each capture, and the raw 12-bit
// lines of every capture. The library itself is not changed for any of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/hostlib/scan_session.h"

namespace diagnose {

inline constexpr int kPixels = 5300;  // a calibration capture's line
inline constexpr int kChannels = 3;

// One calibration capture as seen on the channel.
struct Capture {
  uint8_t offset[kChannels] = {};
  uint8_t gain[kChannels] = {};
  uint32_t linePeriod = 0;
  bool darkPass = false;  // the front end's offset pass (engine option bit set)
  uint32_t lines = 0;
  // samples[c][line * kPixels + x], 12-bit.
  std::vector<uint16_t> samples[kChannels];

  uint16_t At(int c, uint32_t line, int x) const { return samples[c][size_t{line} * kPixels + x]; }
};

// A front-end capture's dark level (the mean of pixels 30..59 over all
// lines) and peak (the mean over lines 10..19 of each line's largest
// sample), as the calibration measures them.
double DarkLevelOf(const Capture& c, int channel);
double PeakOf(const Capture& c, int channel);

// The library's search log (xPos.txt), parsed.
struct SearchLog {
  bool present = false;
  std::vector<int> rowPosition;  // per colour-aligned row, 0: none
  int mode = 0;
  bool found = false;  // the log ends with the begin line and pixel
  int beginLine = 0;
  int beginPixel = 0;
};
SearchLog ParseSearchLog(const std::string& text);

struct Finding {
  std::string title;   // one line in plain language
  std::string detail;  // what was measured, what it means
};

// Everything a diagnosis gathered.
struct Diagnosis {
  std::string deviceName;
  std::string traceFile;  // empty: no trace recorded
  std::string dumpDirectory;

  bool identityRead = false;
  std::string product, model, version, date;
  unsigned opticalX = 0, opticalY = 0;
  std::vector<unsigned> resolutions;
  uint32_t maxWidth = 0, maxHeight = 0;

  bool lampLit = false;
  std::string lampError;
  bool selfTestPassed = false;
  std::string selfTestError;

  bool channelSeen = false;  // false on the VxD: no capture data
  bool calibrated = false;
  std::string calibrationError;
  std::vector<Capture> frontEndSteps;
  bool haveDark = false;
  Capture dark;
  bool haveReference = false;
  Capture reference;
  std::string referenceError;  // the lit reference calibration or its scan

  uint16_t eepromBefore[2] = {0xFFFF, 0xFFFF};  // words 46, 47
  uint16_t eepromAfter[2] = {0xFFFF, 0xFFFF};
  SearchLog search;

  uint32_t scanLinePeriod = 0;
  uint32_t scanLines = 0;
  uint32_t scanPixels = 0;
  double scanMean[kChannels] = {};

  // Derived by Analyse.
  std::vector<double> white[kChannels];  // per pixel, the calibration's white reference
  std::vector<double> darkLevel[kChannels];  // per pixel, lamp off
  std::vector<Finding> findings;
};

struct Settings {
  std::string traceFile;
  std::string dumpDirectory;  // empty: a private temporary directory
};

// Runs the checks on an opened-to-be session and fills `d`. Only a failure
// to reach the scanner at all is an error (false with `error`); what fails
// along the way becomes part of the diagnosis.
bool Run(host::Session* session, const host::DeviceAddress& address, const Settings& settings,
         Diagnosis* d, std::string* error);

// Derives the per-pixel levels and the findings (thresholds in the code).
void Analyse(Diagnosis* d);

// The report as one self-contained HTML document.
std::string RenderHtml(const Diagnosis& d);

}  // namespace diagnose
