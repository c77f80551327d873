// Where the image lands for the hosts that share tools/hostlib: zscan and
// the eSCL server's two independent clients (sane-airscan and
// sane-backends' escl backend, both driven by scanimage). An area from the
// bed's top left corner (every eSCL client's whole page, zscan's default
// top) covers exactly the area asked for: the chart's registration cross
// lands within one pixel of where the chart has it, in every mode at 75,
// 300 and 600 per inch, although the scanner reaches only a little below
// the bed's top edge (the rows above are white).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/registration_cross.h"
#include "support/run_command.h"
#include "tests/escl/escl_support.h"

namespace escltest {
namespace {

// A small area around the cross, from the corner: 60 x 45 mm.
constexpr double kWidthMm = 60, kHeightMm = 45;

bool HaveEsclBackend() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/sane", "/usr/lib/aarch64-linux-gnu/sane", "/usr/lib/sane"}) {
    if (fs::exists(std::string(dir) + "/libsane-escl.so.1")) return true;
  }
  return false;
}

class PlacementTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    StartDaemon();
    StartLocalDaemon();
    StartServer();
    for (const char* backend : {"airscan", "escl"}) {
      const std::string conf = dir_ + "/" + backend;
      fs::create_directory(conf);
      std::ofstream(conf + "/dll.conf") << backend << "\n";
    }
    std::ofstream(dir_ + "/airscan/airscan.conf") << "[devices]\n\"Zelto\" = http://127.0.0.1:" << port_
                                                  << "/eSCL, eSCL\n[options]\ndiscovery = disable\n";
    std::ofstream(dir_ + "/escl/escl.conf") << "device http://127.0.0.1:" << port_ << " Zelto\n";
  }

  // The page of one client; "" when that client offers no such mode.
  std::string Scan(const std::string& client, const std::string& mode, unsigned resolution) {
    const std::string args = " --mode " + mode + " --resolution " + std::to_string(resolution) +
                             " -l 0 -t 0 -x " + std::to_string(kWidthMm) + " -y " + std::to_string(kHeightMm);
    std::string command;
    if (client == "zscan") {
      command = std::string(ZSCAN_PATH) + " -d still-image:" + LocalDevices() + args + " --format pnm -o -";
    } else {
      const std::string device =
          client == "airscan" ? "airscan:e0:Zelto" : "escl:http://127.0.0.1:" + std::to_string(port_);
      command = "SANE_CONFIG_DIR=" + dir_ + "/" + client + " timeout -k 5 120 scanimage -d '" + device +
                "' --format=pnm" + args;
    }
    std::string out;
    const int status = test::RunCommand(command + " 2>" + dir_ + "/client.err", &out);
    const std::string err = ReadFile(dir_ + "/client.err");
    if (status != 0 && err.find("--mode") != std::string::npos && err.find("Invalid argument") != std::string::npos) {
      return "";  // the mode is not one this client lists
    }
    EXPECT_EQ(status, 0) << command << "\n" << err << "\n" << ServerLog();
    return out;
  }
};

TEST_F(PlacementTest, CrossLandsWithinOnePixelFromTheBedsCorner) {
  std::vector<std::string> clients = {"zscan", "airscan"};
  if (HaveEsclBackend()) {
    clients.push_back("escl");
  } else {
    std::printf("sane-backends' escl backend is not installed: its cases are left out\n");
  }
  std::map<std::string, unsigned> widths;
  for (const std::string& client : clients) {
    for (const char* mode : {"Color", "Gray", "Lineart"}) {
      for (unsigned r : {75u, 300u, 600u}) {
        SCOPED_TRACE(client + " " + mode + " " + std::to_string(r));
        const std::string page = Scan(client, mode, r);
        if (page.empty() && client != "zscan" && std::string(mode) == "Lineart") continue;
        test::PnmImage image;
        ASSERT_TRUE(test::ParsePnmImage(page, &image)) << page.size() << " bytes";
        EXPECT_NEAR(image.width, kWidthMm / 25.4 * r, 1.0);
        EXPECT_NEAR(image.height, kHeightMm / 25.4 * r, 1.0);
        // Every mode covers the same area: line art keeps the full width
        // (any width, not a multiple of 8).
        auto [first, added] = widths.try_emplace(client + std::to_string(r), image.width);
        EXPECT_EQ(image.width, first->second) << "wider in an earlier mode";
        const test::CrossCentre cross = test::FindCross(image, 0, 0, r);
        const double wantX = sim::ChartGeometry::kCrossX * r / 600.0;
        const double wantY = sim::ChartGeometry::kCrossY * r / 600.0;
        EXPECT_NEAR(cross.x, wantX, 1.0);
        EXPECT_NEAR(cross.y, wantY, 1.0);
      }
    }
  }
  // The server says why the page's first rows are white.
  EXPECT_NE(ServerLog().find("above the scanner's reachable top"), std::string::npos) << ServerLog();
}

}  // namespace
}  // namespace escltest
