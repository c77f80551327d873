// The shared library exports nothing but the functions of the exported
// header: no internal function, no runtime symbol leaks out of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::set<std::string> kExportNames = {
    "LD_OpenScanner",         "LD_CloseScanner",        "LD_GetScannerAbility",
    "LD_ResetScanner",        "LD_DeviceInit",          "LD_SetScanParameter",
    "LD_ReadScan",            "LD_StopScan",            "LD_GetScannerStatus",
    "LD_GetLampStatus",       "LD_LampOn",              "LD_LampOff",
    "LD_DiagnosticTest",      "LD_LCDPanelCtrl",        "LD_GetLCDUpDnBtnStatus",
    "LD_GetNumBtnStatus",     "LD_LEDControl",          "LD_EEPROMControl",
    "LD_HWUpDnControl",       "GetControlPanelVariable", "SetControlPanelVariable",
    "GetButtonCount",         "GetButtonState",         "ResetButton",
    "GetMonitorVariable",     "LD_SetIOHandle",         "WriteNVRAM",
    "ReadNVRAM",              "LD_ClearIOHandle",
};

// The symbols the shared library defines in its dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols() {
  const std::string command = std::string("nm -D --defined-only '") + ZELTO_SHARED_LIBRARY + "'";
  std::set<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

TEST(SharedLibraryExports, OnlyTheHeaderFunctionsAreExported) {
  const std::set<std::string> defined = DefinedDynamicSymbols();
  ASSERT_FALSE(defined.empty()) << "no symbols read from " << ZELTO_SHARED_LIBRARY;
  for (const std::string& name : defined) {
    EXPECT_TRUE(kExportNames.count(name) == 1) << "unexpected export: " << name;
  }
  // The frame's own exports exist from the start.
  for (const char* name : {"LD_OpenScanner", "LD_CloseScanner", "LD_GetScannerStatus",
                           "LD_SetIOHandle", "LD_ClearIOHandle"}) {
    EXPECT_TRUE(defined.count(name) == 1) << "missing export: " << name;
  }
}

// The list above is the header's list: a renamed or added export must not
// slip past the check.
TEST(SharedLibraryExports, NameListMatchesTheHeader) {
  std::ifstream header(ZELTO_EXPORTED_HEADER);
  ASSERT_TRUE(header.good());
  std::stringstream text;
  text << header.rdbuf();
  const std::string source = text.str();
  const std::regex declaration(R"(ZELTO_API\s+int32_t\s+ZELTO_CALL\s+(\w+)\s*\()");
  std::set<std::string> declared;
  for (std::sregex_iterator it(source.begin(), source.end(), declaration), end; it != end; ++it) {
    declared.insert((*it)[1].str());
  }
  EXPECT_EQ(declared, kExportNames);
}

}  // namespace
