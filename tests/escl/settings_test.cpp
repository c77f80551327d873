// ScanSettings as clients write them, resolved against the scanner's offer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tools/zelto-escl/escl_settings.h"

namespace escl {
namespace {

// Only the resolutions are set, and everything else keeps the defaults of Capabilities. The
// full-platen size of 2550 by 3510 that the tests below expect rests on those defaults.
Capabilities Caps() {
  Capabilities caps;
  caps.resolutions = {25, 50, 75, 100, 150, 175, 300, 600, 1200};
  return caps;
}

// Parsing and resolving both report failure as false through the same error string, so a caller
// that needs to tell them apart has only the text to go by.
bool Resolve(const std::string& xml, JobRequest* job, std::string* error) {
  ScanSettings settings;
  if (!ParseScanSettings(xml.data(), xml.size(), &settings, error)) return false;
  return ResolveSettings(settings, Caps(), job, error);
}

// Prefixes are the client's choice: the default namespace, "escl:" for the
// scan namespace, no region at all (the whole platen).
TEST(EsclSettings, ReadsEveryClientsSpelling) {
  JobRequest job;
  std::string error;
  // The spaces around 600 have to be ignored. The width and height expected below are 8.5 and 11.7
  // inches counted in 1/300 inch, so they don't grow with the 600 asked for here.
  ASSERT_TRUE(Resolve("<ScanSettings xmlns=\"http://schemas.hp.com/imaging/escl/2011/05/03\">"
                      "<ColorMode>Grayscale8</ColorMode><XResolution> 600 </XResolution>"
                      "<DocumentFormatExt>application/pdf</DocumentFormatExt></ScanSettings>",
                      &job, &error))
      << error;
  EXPECT_EQ(job.colorMode, ColorMode::Grayscale8);
  EXPECT_EQ(job.resolution, 600u);
  EXPECT_EQ(job.format, DocumentFormat::Pdf);
  EXPECT_EQ(job.width, 2550u);
  EXPECT_EQ(job.height, 3510u);

  // Reuses the job from the first document, so the checks also show that old values are replaced:
  // the resolution goes from 600 back to 300 although this document gives none.
  ASSERT_TRUE(Resolve("<escl:ScanSettings xmlns:escl=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
                      "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:ScanRegions><pwg:ScanRegion>"
                      "<pwg:Width>300</pwg:Width><pwg:Height>600</pwg:Height><pwg:XOffset>30</pwg:XOffset>"
                      "<pwg:YOffset>3</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>"
                      "<pwg:DocumentFormat>image/png</pwg:DocumentFormat>"
                      "<escl:ColorMode>RGB48</escl:ColorMode></escl:ScanSettings>",
                      &job, &error))
      << error;
  EXPECT_EQ(job.format, DocumentFormat::Png);
  EXPECT_EQ(job.scan.depth, 16u);
  EXPECT_EQ(job.resolution, 300u);  // none given
  // 1/300 inch through millimetres and back is exact.
  EXPECT_EQ(std::lround(job.scan.leftMm / 25.4 * 300), 30);
  // 600 units are 2 inches, or 50.8 mm. Rounding takes up the floating-point error of the way
  // back.
  EXPECT_EQ(std::lround(job.scan.heightMm / 25.4 * 300), 600);
}

TEST(EsclSettings, UnofferedResolutionsSnapToTheNearestOffered) {
  struct Case {
    unsigned asked, got;
  };
  // The table sits on both sides of the switching points: 162 is 12 from 150 and 13 from 175,
  // while 163 is the reverse. 450 lies exactly between 300 and 600 and goes up. Values outside the
  // list end at its first or last entry.
  for (const Case& c : {Case{1, 25}, Case{140, 150}, Case{163, 175}, Case{162, 150}, Case{200, 175},
                        Case{240, 300}, Case{450, 600}, Case{2400, 1200}, Case{999999, 1200}}) {
    JobRequest job;
    std::string error;
    ASSERT_TRUE(Resolve("<ScanSettings><XResolution>" + std::to_string(c.asked) + "</XResolution><YResolution>" +
                            std::to_string(c.asked) + "</YResolution></ScanSettings>",
                        &job, &error))
        << error;
    EXPECT_EQ(job.resolution, c.got) << c.asked;
  }
}

// JPEG and PDF pages are 8-bit: a 16-bit mode scans at 8 bits for them.
TEST(EsclSettings, DeepModesScanAtEightBitsForJpeg) {
  JobRequest job;
  std::string error;
  ASSERT_TRUE(Resolve("<ScanSettings><ColorMode>Grayscale16</ColorMode><DocumentFormat>image/jpeg</DocumentFormat>"
                      "</ScanSettings>",
                      &job, &error));
  EXPECT_EQ(job.scan.depth, 8u);
  EXPECT_EQ(job.scan.mode, host::ScanModeKind::Gray);
  // No format is named here, so the line art scan has to be widened for JPEG, which has no 1-bit
  // samples.
  ASSERT_TRUE(Resolve("<ScanSettings><ColorMode>BlackAndWhite1</ColorMode></ScanSettings>", &job, &error));
  EXPECT_EQ(job.scan.mode, host::ScanModeKind::Lineart);
  EXPECT_TRUE(job.expandLineart);  // JPEG, the default format
}

TEST(EsclSettings, RegionsAtThePlatensEdges) {
  struct Case {
    unsigned x, y, width, height;
    bool ok;
  };
  // A region may touch the platen's edge but not pass it: 2534 + 16 = 2550 is accepted, 2535 + 16
  // = 2551 is refused, and likewise 3494 and 3495 against 3510. A side of 16 is accepted and a
  // width of 15 is refused. Nothing is clipped to fit.
  for (const Case& c : {Case{0, 0, 2550, 3510, true}, Case{2534, 3494, 16, 16, true}, Case{2535, 0, 16, 16, false},
                        Case{0, 3495, 16, 16, false}, Case{0, 0, 2551, 100, false}, Case{999999, 0, 100, 100, false},
                        Case{0, 0, 15, 100, false}}) {
    JobRequest job;
    std::string error;
    const bool ok = Resolve("<ScanSettings><ScanRegions><ScanRegion><Width>" + std::to_string(c.width) +
                                "</Width><Height>" + std::to_string(c.height) + "</Height><XOffset>" +
                                std::to_string(c.x) + "</XOffset><YOffset>" + std::to_string(c.y) +
                                "</YOffset></ScanRegion></ScanRegions><XResolution>300</XResolution></ScanSettings>",
                            &job, &error);
    EXPECT_EQ(ok, c.ok) << c.x << " " << c.y << " " << c.width << " " << c.height << ": " << error;
  }
}

}  // namespace
}  // namespace escl
