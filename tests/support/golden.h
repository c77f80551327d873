// Golden texts: a recorded session compared with its committed text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zelto::test {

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
