// Golden texts: a recorded session compared with its committed text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "chip/registers.h"

namespace zelto::test {

// One register access as the golden texts show it: direction, number, the
// library's name for the register ("-" for one it never uses), and value:
// "W 12 resolution.lo 58".
inline std::string RegisterAccessText(bool write, unsigned number, unsigned value) {
  const char* name = reg::Name(static_cast<uint8_t>(number));
  char text[64];
  std::snprintf(text, sizeof text, "%c %2u %s %02X", write ? 'W' : 'R', number,
                name != nullptr ? name : "-", value);
  return text;
}

// Compares `actual` with `<source>/<goldenDir>/<name>.txt`. With
// ZELTO_UPDATE_GOLDEN set the text is rewritten instead; on a difference the
// actual text is kept under the build directory and the diff to run printed.
inline void CompareWithGolden(const std::string& goldenDir, const std::string& name,
                              const std::string& actual) {
  const std::filesystem::path golden =
      std::filesystem::path(ZELTO_SOURCE_DIR) / goldenDir / (name + ".txt");
  if (std::getenv("ZELTO_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(golden.parent_path());
    std::ofstream(golden) << actual;
    return;
  }
  std::ifstream in(golden);
  ASSERT_TRUE(in.good()) << "missing " << golden << "; run with ZELTO_UPDATE_GOLDEN=1";
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (actual != expected) {
    const std::filesystem::path dir = std::filesystem::path(ZELTO_BINARY_DIR) / "golden-actual";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (name + ".txt")) << actual;
    ADD_FAILURE() << "session differs from its golden text; see\n  diff -u " << golden << " "
                  << (dir / (name + ".txt"));
  }
}

}  // namespace zelto::test
