// The eSCL server at the HTTP level: its documents, a job from POST to the
// last byte of its page, every kind of bad input, cancellation, clients
// that leave or never come back, many connections, and its shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "e2e/e2e_support.h"
#include "tests/escl/escl_support.h"
#include "tests/escl/images.h"
#include "tools/hostlib/scan_session.h"
#include "support/run_command.h"

namespace escltest {
namespace {

class EsclHttpTest : public ServerFixture {
 protected:
  // Opens NextDocument of `job` and reads until at least `bytes` body bytes
  // (or the end); returns the socket, still open.
  int StartReading(const std::string& job, size_t bytes, std::string* received) {
    const int fd = Connect(port_);
    SendAll(fd, RequestText("GET", job + "/NextDocument", port_));
    const auto end = std::chrono::steady_clock::now() + 60s;
    char buffer[4096];
    while (ParseResponse(*received).body.size() < bytes && std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received->append(buffer, static_cast<size_t>(n));
    }
    return fd;
  }
};

TEST_F(EsclHttpTest, CapabilitiesDescribeTheScannerAndItsUuidStays) {
  StartDaemon();
  StartServer();
  const Response caps = Request(port_, "GET", "/eSCL/ScannerCapabilities");
  ASSERT_EQ(caps.status, 200);
  EXPECT_EQ(caps.Header("content-type"), "text/xml");
  for (const char* expected :
       {"<pwg:MakeAndModel>Gryphon Scanner Otter</pwg:MakeAndModel>", "<scan:MaxWidth>2550</scan:MaxWidth>",
        "<scan:MaxHeight>3510</scan:MaxHeight>", "<scan:ColorMode>RGB24</scan:ColorMode>",
        "<scan:ColorMode>RGB48</scan:ColorMode>", "<scan:ColorMode>Grayscale8</scan:ColorMode>",
        "<scan:ColorMode>Grayscale16</scan:ColorMode>", "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>",
        "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>", "<pwg:DocumentFormat>image/png</pwg:DocumentFormat>",
        "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>", "<scan:MaxOpticalXResolution>600<"}) {
    EXPECT_NE(caps.body.find(expected), std::string::npos) << expected;
  }
  // Every resolution of the ability record, and no other, in ascending
  // order (sane-backends' escl backend cannot choose one below the first);
  // colour first, as clients that take the first mode as their default
  // should scan.
  const auto listed = [&caps](const char* element) {
    std::string list;
    const std::regex re(std::string("<scan:") + element + ">(\\w+)</scan:" + element + ">");
    for (std::sregex_iterator it(caps.body.begin(), caps.body.end(), re), end; it != end; ++it) {
      list += (*it)[1].str() + " ";
    }
    return list;
  };
  EXPECT_EQ(listed("XResolution"), "25 50 75 100 150 175 300 600 1200 ");
  EXPECT_EQ(listed("ColorMode").rfind("RGB24 ", 0), 0u) << listed("ColorMode");
  EXPECT_EQ(caps.body.find("Adf"), std::string::npos);

  // The UUID and the serial number stay the same across restarts.
  std::smatch uuid, serial;
  ASSERT_TRUE(std::regex_search(caps.body, uuid, std::regex("<scan:UUID>([0-9a-f-]{36})</scan:UUID>")));
  ASSERT_TRUE(std::regex_search(caps.body, serial, std::regex("<pwg:SerialNumber>(\\w+)</pwg:SerialNumber>")))
      << caps.body;
  const std::string first = uuid[1], firstSerial = serial[1];
  ASSERT_EQ(StopServer(), 0);
  StartServer();
  const std::string again = Request(port_, "GET", "/eSCL/ScannerCapabilities").body;
  EXPECT_NE(again.find("<scan:UUID>" + first + "</scan:UUID>"), std::string::npos);
  EXPECT_NE(again.find("<pwg:SerialNumber>" + firstSerial + "</pwg:SerialNumber>"), std::string::npos);
  EXPECT_NE(ServerLog().find("not announced: listening on a loopback address only"), std::string::npos);
}

// A job from POST to its page: Location, a chunked page of the size the
// request implies, 404 for a second page, and the job's record in the status.
TEST_F(EsclHttpTest, JobDeliversOnePageThenNoMore) {
  StartDaemon();
  StartServer();
  EXPECT_NE(Request(port_, "GET", "/eSCL/ScannerStatus").body.find("<pwg:State>Idle</pwg:State>"),
            std::string::npos);
  Settings settings;
  settings.resolution = 140;  // not offered: snaps to 150
  const std::string job = Post(settings);
  ASSERT_FALSE(job.empty());
  EXPECT_TRUE(std::regex_match(job, std::regex("/eSCL/ScanJobs/[0-9a-f-]{36}"))) << job;

  const Response page = Request(port_, "GET", job + "/NextDocument");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "image/png");
  EXPECT_EQ(page.Header("transfer-encoding"), "chunked");
  EXPECT_TRUE(page.complete);
  Decoded image;
  ASSERT_TRUE(DecodePng(page.body, &image));
  EXPECT_EQ(image.width, 300u);  // 2 inches at 150 dpi
  EXPECT_EQ(image.height, 150u);
  EXPECT_EQ(image.channels, 3u);

  EXPECT_EQ(Request(port_, "GET", job + "/NextDocument").status, 404);
  // The page came over the scanner's link as the lossless compressed stream.
  EXPECT_NE(SimControl("status").find(" compressed=yes"), std::string::npos) << SimControl("status");
  const std::string status = Request(port_, "GET", "/eSCL/ScannerStatus").body;
  EXPECT_NE(status.find("<pwg:State>Idle</pwg:State>"), std::string::npos) << status;
  EXPECT_NE(status.find("<pwg:JobUri>" + job + "</pwg:JobUri>"), std::string::npos) << status;
  EXPECT_NE(status.find("<pwg:JobState>Completed</pwg:JobState>"), std::string::npos) << status;
  EXPECT_NE(status.find("<pwg:ImagesCompleted>1</pwg:ImagesCompleted>"), std::string::npos) << status;
  EXPECT_NE(status.find("<pwg:ImagesToTransfer>0</pwg:ImagesToTransfer>"), std::string::npos) << status;
}

// PNG is the scan itself (judged against the chart); JPEG and PDF are the
// same page within JPEG's loss, for each colour mode.
TEST_F(EsclHttpTest, FormatsCarryTheSamePage) {
  StartDaemon();
  StartLocalDaemon();
  StartServer();
  struct Mode {
    const char* name;
    host::ScanModeKind kind;
    unsigned channels;
  };
  for (const Mode& mode : {Mode{"RGB24", host::ScanModeKind::Color, 3}, Mode{"Grayscale8", host::ScanModeKind::Gray, 1},
                           Mode{"BlackAndWhite1", host::ScanModeKind::Lineart, 1}}) {
    SCOPED_TRACE(mode.name);
    Settings settings;
    settings.colorMode = mode.name;
    settings.resolution = 300;
    settings.x = 360;
    settings.y = 240;
    settings.width = 480;
    settings.height = 360;
    std::map<std::string, std::string> pages;
    for (const char* format : {"image/png", "image/jpeg", "application/pdf"}) {
      settings.format = format;
      const std::string job = Post(settings);
      ASSERT_FALSE(job.empty());
      const Response page = Request(port_, "GET", job + "/NextDocument");
      ASSERT_EQ(page.status, 200);
      EXPECT_EQ(page.Header("content-type"), format);
      EXPECT_TRUE(page.complete);
      pages[format] = page.body;
    }
    Decoded png, jpeg;
    ASSERT_TRUE(DecodePng(pages["image/png"], &png));
    ASSERT_TRUE(DecodeJpeg(pages["image/jpeg"], &jpeg));
    EXPECT_EQ(png.channels, mode.channels);
    EXPECT_EQ(jpeg.width, png.width);
    EXPECT_EQ(jpeg.height, png.height);
    // JPEG (the shared encoder's quality, 75): the chart's sharp edges cost
    // at most 5 levels of 255 in the mean (line art, all edges, the most).
    EXPECT_LE(MeanDifference(png, jpeg), 5.0);

    // The PNG against the chart's ground truth.
    host::ScanRequest request;
    request.mode = mode.kind;
    request.resolution = 300;
    request.leftMm = 360 * 25.4 / 300;
    request.topMm = 240 * 25.4 / 300;
    request.widthMm = 480 * 25.4 / 300;
    request.heightMm = 360 * 25.4 / 300;
    ScanParameterBlock block;
    host::ScanGeometry g;
    std::string error;
    ASSERT_TRUE(host::BuildScanParameters(request, &block, &g, &error)) << error;
    ASSERT_EQ(png.width, g.pixelsPerLine);
    ASSERT_EQ(png.height, g.lines);
    zelto::e2e::Image got;
    got.mode = block.ScanMode;
    got.pixels = png.width;
    got.lines = png.height;
    if (mode.kind == host::ScanModeKind::Lineart) {  // back to packed bits, 1 = black
      got.bytes.assign(size_t{g.bytesPerLine} * g.lines, 0);
      for (size_t i = 0; i < png.data.size(); ++i) {
        const size_t x = i % png.width;
        if (png.data[i] < 128) got.bytes[(i / png.width) * g.bytesPerLine + x / 8] |= 0x80 >> (x % 8);
      }
    } else {
      got.bytes = png.data;
    }
    const zelto::e2e::Image want = zelto::e2e::Rendering(block).Expected(got.lines);
    EXPECT_LE(zelto::e2e::MeanAbsoluteError(got, want), 2.0);
    // The JPEG page against the chart too (line art: the decoded grey
    // thresholded back to bits).
    zelto::e2e::Image lossy = got;
    if (mode.kind == host::ScanModeKind::Lineart) {
      lossy.bytes.assign(got.bytes.size(), 0);
      for (size_t i = 0; i < jpeg.data.size(); ++i) {
        const size_t x = i % jpeg.width;
        if (jpeg.data[i] < 128) lossy.bytes[(i / jpeg.width) * g.bytesPerLine + x / 8] |= 0x80 >> (x % 8);
      }
    } else {
      lossy.bytes = jpeg.data;
    }
    // The JPEG path's tolerance: a mean of 3 levels (of 255) from the chart's
    // ground truth, against 2 for the lossless path (measured: about 0.9
    // colour, 1.0 grey, 0 for line art thresholded back).
    EXPECT_LE(zelto::e2e::MeanAbsoluteError(lossy, want), 3.0);

    // zscan writes the very same PNG and JPEG files for this request.
    char geometry[160];
    std::snprintf(geometry, sizeof geometry, "-l %.17g -t %.17g -x %.17g -y %.17g", request.leftMm, request.topMm,
                  request.widthMm, request.heightMm);
    const char* zscanMode = mode.kind == host::ScanModeKind::Color ? "Color"
                            : mode.kind == host::ScanModeKind::Gray ? "Gray" : "Lineart";
    for (const char* format : {"png", "jpeg"}) {
      const std::string file = dir_ + "/zscan." + format;
      const std::string command = std::string(ZSCAN_PATH) + " -d still-image:" + LocalDevices() + " --mode " + zscanMode +
                                  " --resolution 300 " + geometry + " --format " + format + " -o " + file;
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      EXPECT_TRUE(ReadFile(file) == pages[std::string("image/") + format]) << format << " differs from zscan's";
    }

    // The PDF: accepted by qpdf, one page, the JPEG stream inside for 8-bit pages.
    const std::string pdf = dir_ + "/page.pdf";
    std::ofstream(pdf, std::ios::binary) << pages["application/pdf"];
    EXPECT_EQ(std::system(("qpdf --check " + pdf + " > /dev/null").c_str()), 0);
  }
}

// Each bad request gets its 4xx and leaves no job behind; the scanner is
// still free for a good one.
TEST_F(EsclHttpTest, BadInputGetsAClearErrorAndChangesNothing) {
  StartDaemon();
  StartServer();
  Settings outside;
  outside.x = 2000;  // 2000 + 600 > 2550
  Settings tooTall;
  tooTall.height = 3600;
  Settings tooSmall;
  tooSmall.width = 4;
  Settings mode;
  mode.colorMode = "RGB96";
  Settings format;
  format.format = "image/tiff";
  const std::string valid = Settings().Xml();
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = valid;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\">"
                       "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>\n" +
                       valid.substr(valid.find("<scan:ScanSettings"));
  laughs.replace(laughs.find("Document</scan:Intent>"), 8, "&lol2;");
  struct Case {
    const char* what;
    std::string method, path, body, extra;
    int status;
  };
  const Case cases[] = {
      {"not XML", "POST", "/eSCL/ScanJobs", "<scan:ScanSettings><pwg:Version>", "", 400},
      {"another document", "POST", "/eSCL/ScanJobs", "<html><body/></html>", "", 400},
      {"empty body", "POST", "/eSCL/ScanJobs", "", "", 400},
      {"entities (DOCTYPE)", "POST", "/eSCL/ScanJobs", laughs, "", 400},
      {"resolution not a number", "POST", "/eSCL/ScanJobs", replace(">150</scan:XResolution>", ">15O</scan:XResolution>"), "", 400},
      {"negative width", "POST", "/eSCL/ScanJobs", replace("<pwg:Width>600", "<pwg:Width>-600"), "", 400},
      {"huge body", "POST", "/eSCL/ScanJobs", valid + std::string(200 * 1024, ' '), "", 413},
      {"huge length announced", "POST", "/eSCL/ScanJobs", "", "Content-Length: 100000000\r\n", 413},
      {"region outside the platen", "POST", "/eSCL/ScanJobs", outside.Xml(), "", 409},
      {"region taller than the platen", "POST", "/eSCL/ScanJobs", tooTall.Xml(), "", 409},
      {"region below the minimum", "POST", "/eSCL/ScanJobs", tooSmall.Xml(), "", 409},
      {"colour mode not offered", "POST", "/eSCL/ScanJobs", mode.Xml(), "", 409},
      {"format not offered", "POST", "/eSCL/ScanJobs", format.Xml(), "", 409},
      {"feeder", "POST", "/eSCL/ScanJobs", replace(">Platen<", ">Feeder<"), "", 409},
      {"other units", "POST", "/eSCL/ScanJobs", replace("escl:ThreeHundredthsOfInches", "escl:Millimeters"), "", 409},
      {"two regions", "POST", "/eSCL/ScanJobs",
       replace("</pwg:ScanRegions>",
               "<pwg:ScanRegion><pwg:Height>10</pwg:Height><pwg:Width>10</pwg:Width></pwg:ScanRegion></pwg:ScanRegions>"),
       "", 409},
      {"unknown resource", "GET", "/eSCL/ScannerSomething", "", "", 404},
      {"outside eSCL", "GET", "/etc/passwd", "", "", 404},
      {"unknown job", "GET", "/eSCL/ScanJobs/01234567-89ab-cdef-0123-456789abcdef/NextDocument", "", "", 404},
      {"job path not a UUID", "GET", "/eSCL/ScanJobs/../../NextDocument", "", "", 404},
      {"delete of an unknown job", "DELETE", "/eSCL/ScanJobs/01234567-89ab-cdef-0123-456789abcdef", "", "", 404},
      {"wrong method", "PUT", "/eSCL/ScannerStatus", "x", "", 405},
      {"GET of the job list", "GET", "/eSCL/ScanJobs", "", "", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Response r = Request(port_, c.method, c.path, c.body, c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 405) {
      EXPECT_FALSE(r.body.empty()) << "no message";
    }
  }
  // A body without a length: 413 when it passes the limit, and a body far
  // past it is cut off.
  for (const size_t size : {size_t{200} << 10, size_t{8} << 20}) {
    const int fd = Connect(port_);
    SendAll(fd, "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "Transfer-Encoding: chunked\r\n\r\n");
    const std::string block(64 << 10, ' ');
    char head[16];
    std::snprintf(head, sizeof head, "%zx\r\n", block.size());
    bool sent = true;
    for (size_t done = 0; sent && done < size; done += block.size()) sent = SendAll(fd, head + block + "\r\n");
    if (sent) SendAll(fd, "0\r\n\r\n");
    const Response r = ParseResponse(ReadAll(fd, 20s));
    ::close(fd);
    if (size < (1u << 20)) {
      EXPECT_EQ(r.status, 413) << size;
    } else {
      EXPECT_FALSE(sent) << "the server read 8 MB of a ScanSettings body";
    }
  }
  // A request line that is not HTTP at all.
  const int fd = Connect(port_);
  SendAll(fd, "\x16\x03\x01 garbage\r\n\r\n");
  const Response garbage = ParseResponse(ReadAll(fd, 10s));
  ::close(fd);
  EXPECT_EQ(garbage.status / 100, 4);

  const std::string status = Request(port_, "GET", "/eSCL/ScannerStatus").body;
  EXPECT_NE(status.find("<pwg:State>Idle</pwg:State>"), std::string::npos);
  EXPECT_EQ(status.find("JobInfo"), std::string::npos) << "a refused request left a job";
  ExpectAPageScans();
}

// While a page streams to one client, a second job is refused with
// Retry-After, and other clients are served at once.
TEST_F(EsclHttpTest, TwoClientsAtOnce) {
  StartDaemon(/*paced=*/true);
  StartServer();
  Settings big;
  big.resolution = 300;
  big.width = 2550;
  big.height = 900;  // about 5 s of paced scanning
  const std::string job = Post(big);
  ASSERT_FALSE(job.empty());

  std::atomic<bool> fetched{false};
  Response page;
  std::thread reader([&] {
    page = Request(port_, "GET", job + "/NextDocument");
    fetched = true;
  });
  const Response busy = Request(port_, "POST", "/eSCL/ScanJobs", Settings().Xml());
  EXPECT_EQ(busy.status, 503);
  EXPECT_FALSE(busy.Header("retry-after").empty());
  int served = 0;
  while (!fetched && served < 20) {
    const Response caps = Request(port_, "GET", "/eSCL/ScannerCapabilities");
    const Response status = Request(port_, "GET", "/eSCL/ScannerStatus");
    EXPECT_EQ(caps.status, 200);
    EXPECT_EQ(status.status, 200);
    if (status.body.find("<pwg:State>Processing</pwg:State>") != std::string::npos) ++served;
  }
  reader.join();
  EXPECT_GT(served, 0) << "no other client was served while the page streamed";
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(page.complete);
  Decoded image;
  ASSERT_TRUE(DecodePng(page.body, &image));
  EXPECT_EQ(image.height, 900u);
  // The scanner is free again.
  ExpectAPageScans();
}

// Another program scanning: a POST is answered 503 with Retry-After and
// leaves no job; once the scanner is free, the next POST scans.
TEST_F(EsclHttpTest, ScannerInUseByAnotherProgramIsBusy) {
  StartDaemon(/*paced=*/true);
  StartServer({"--hold", "0"});
  const pid_t zscan = ::fork();
  if (zscan == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const std::string device = "still-image:" + Devices();
    const std::string out = dir_ + "/zscan.png";
    ::execl(ZSCAN_PATH, ZSCAN_PATH, "-d", device.c_str(), "--mode", "Gray", "--resolution", "300", "-o",
            out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool scanning = false;
  for (int i = 0; i < 600 && !scanning; ++i) {
    std::this_thread::sleep_for(50ms);
    scanning = SimLines() > 0;
  }
  ASSERT_TRUE(scanning);
  const Response busy = Request(port_, "POST", "/eSCL/ScanJobs", Settings().Xml());
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_FALSE(busy.Header("retry-after").empty());
  EXPECT_NE(busy.body.find("busy"), std::string::npos) << busy.body << ServerLog();
  ::kill(zscan, SIGTERM);
  ::waitpid(zscan, nullptr, 0);
  const std::string status = Request(port_, "GET", "/eSCL/ScannerStatus").body;
  EXPECT_NE(status.find("<pwg:State>Idle</pwg:State>"), std::string::npos) << status;
  EXPECT_EQ(status.find("JobInfo"), std::string::npos) << "the refused job was kept";

  Response created;
  for (int i = 0; i < 100; ++i) {  // until the daemon has seen zscan go
    created = Request(port_, "POST", "/eSCL/ScanJobs", Settings().Xml());
    if (created.status != 503) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Request(port_, "GET", JobPath(created) + "/NextDocument").status, 200);
}

// DELETE in the middle of a page: the stream breaks off, the scanner stops
// and is free for the next job at once.
TEST_F(EsclHttpTest, DeleteStopsTheScanAtOnce) {
  StartDaemon(/*paced=*/true);
  StartServer();
  Settings big;
  big.resolution = 300;
  big.width = 2550;
  big.height = 3510;
  const std::string job = Post(big);
  ASSERT_FALSE(job.empty());
  std::string received;
  const int fd = StartReading(job, 20, &received);
  ASSERT_EQ(ParseResponse(received).status, 200);

  EXPECT_EQ(Request(port_, "DELETE", job).status, 200);
  const std::string status = Request(port_, "GET", "/eSCL/ScannerStatus").body;
  EXPECT_NE(status.find("<pwg:State>Idle</pwg:State>"), std::string::npos) << status;
  EXPECT_NE(status.find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos) << status;
  received += ReadAll(fd, 30s);
  ::close(fd);
  EXPECT_FALSE(ParseResponse(received).complete) << "a cancelled page must not look complete";
  EXPECT_TRUE(ScannerStops());
  EXPECT_EQ(Request(port_, "GET", job + "/NextDocument").status, 404);

  ExpectAPageScans();
}

// A client that hangs up in the middle of the page: the scan stops and the
// scanner is freed. One whose page is never fetched: the job expires.
TEST_F(EsclHttpTest, ClientsThatLeaveFreeTheScanner) {
  StartDaemon(/*paced=*/true);
  StartServer({"--job-timeout", "2"});
  Settings big;
  big.resolution = 300;
  big.width = 2550;
  big.height = 3510;
  const std::string job = Post(big);
  ASSERT_FALSE(job.empty());
  std::string received;
  const int fd = StartReading(job, 20, &received);
  ::close(fd);
  std::string status = WaitForStatus([](const std::string& s) { return s.find(">Idle<") != std::string::npos; });
  EXPECT_NE(status.find("<pwg:JobState>Aborted</pwg:JobState>"), std::string::npos) << status;
  EXPECT_TRUE(ScannerStops());

  const std::string unfetched = Post(Settings());
  ASSERT_FALSE(unfetched.empty());
  EXPECT_EQ(Request(port_, "POST", "/eSCL/ScanJobs", Settings().Xml()).status, 503);
  status = WaitForStatus([](const std::string& s) { return s.find(">Idle<") != std::string::npos; });
  EXPECT_NE(status.find("<pwg:State>Idle</pwg:State>"), std::string::npos) << status;
  EXPECT_EQ(Request(port_, "GET", unfetched + "/NextDocument").status, 404);
  ExpectAPageScans();
}

// A desktop scanner's lamp goes off when it is left idle: while the server
// holds the scanner after a job, after the lamp time; at the latest when the
// hold ends and the scanner is let go.
TEST_F(EsclHttpTest, LampGoesOffWhenIdleAndWhenTheScannerIsLetGo) {
  auto lamp = [this] {
    std::smatch m;
    const std::string status = SimControl("status");
    return std::regex_search(status, m, std::regex("lamp=(on|off)")) ? m[1].str() : status;
  };
  auto waitForLampOff = [&](int tenths) {
    for (int i = 0; i < tenths && lamp() != "off"; ++i) std::this_thread::sleep_for(100ms);
    return lamp();
  };
  StartDaemon();
  StartServer({"--hold", "600", "--lamp-time", "3"});
  ExpectAPageScans();
  EXPECT_EQ(lamp(), "on");  // held, and lit for the next job
  EXPECT_EQ(waitForLampOff(80), "off");
  ExpectAPageScans();  // the next job lights it again
  StopServer();
  StartServer({"--hold", "1", "--lamp-time", "600"});
  ExpectAPageScans();
  EXPECT_EQ(waitForLampOff(50), "off");
}

// Hundreds of idle or trickling connections (one header line every
// 300 ms, which restarts an idle timer each time), from one address and
// from hundreds, neither keep a real client from being served nor stay open
// past the request deadline.
TEST_F(EsclHttpTest, IdleAndTricklingConnectionsNeitherBlockNorStay) {
  StartDaemon();
  StartServer({"--header-timeout", "3"});
  std::vector<int> idle, trickling;
  for (int i = 0; i < 250; ++i) {
    const int fd = ConnectFrom(port_, "127.0.0.2");  // past the per-client cap: closed at once
    if (fd >= 0) idle.push_back(fd);
  }
  for (int i = 0; i < 250; ++i) {
    const int fd = ConnectFrom(port_, "127.0.1." + std::to_string(i + 1));
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /eSCL/ScannerCapabilities HTTP/1.1\r\n");
    trickling.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : trickling) SendAll(fd, "X-Slow: 1\r\n");
      std::this_thread::sleep_for(300ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const Response caps = Request(port_, "GET", "/eSCL/ScannerCapabilities");
  const auto served = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(caps.status, 200);
  std::printf("served in %.3f s with %zu idle and %zu trickling connections open\n",
              std::chrono::duration<double>(served).count(), idle.size(), trickling.size());
  ExpectAPageScans();

  // Every one of them is closed by the deadline, the trickling ones too.
  std::vector<int> all = idle;
  all.insert(all.end(), trickling.begin(), trickling.end());
  int closed = 0;
  for (int fd : all) {
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end && ::poll(&p, 1, 1000) >= 0) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
        ++closed;
        break;
      }
    }
  }
  done = true;
  trickle.join();
  for (int fd : all) ::close(fd);
  EXPECT_EQ(closed, static_cast<int>(all.size()));
}

// Only requests that name this server are served (DNS rebinding: a page of
// another site reaching the scanner names that site); a state-changing
// request from a foreign page is refused, and scan settings must be XML
// unless a non-browser client sends a form's type (the escl backend does).
TEST_F(EsclHttpTest, RequestsMustNameThisServerAndComeFromIt) {
  StartDaemon();
  StartServer();
  const std::string port = std::to_string(port_);
  struct HostCase {
    std::string host;
    int status;
  };
  for (const HostCase& c : {HostCase{"attacker.example", 421}, HostCase{"attacker.example:" + port, 421},
                            HostCase{"127.0.0.1.attacker.example", 421}, HostCase{"[::1", 421},
                            HostCase{"localhost:" + port, 200}, HostCase{"LOCALHOST.", 200},
                            HostCase{"127.0.0.1", 200}, HostCase{"[::1]:" + port, 200}}) {
    const Response r = RawRequest(port_, "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: " + c.host +
                                             "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.host;
  }

  const std::string xml = Settings().Xml();
  struct PostCase {
    std::string headers;
    int status;
  };
  for (const PostCase& c : {PostCase{"Origin: http://attacker.example\r\nContent-Type: text/xml\r\n", 403},
                            PostCase{"Origin: null\r\nContent-Type: text/xml\r\n", 403},
                            PostCase{"Origin: http://127.0.0.1:1\r\nContent-Type: text/xml\r\n", 403},
                            PostCase{"Content-Type: text/plain\r\n", 415},
                            PostCase{"Content-Type: multipart/form-data; boundary=x\r\n", 415},
                            PostCase{"Sec-Fetch-Site: cross-site\r\nContent-Type: application/x-www-form-urlencoded\r\n", 415}}) {
    EXPECT_EQ(Request(port_, "POST", "/eSCL/ScanJobs", xml, c.headers).status, c.status) << c.headers;
  }
  EXPECT_EQ(Request(port_, "GET", "/eSCL/ScannerStatus").body.find("<scan:Jobs>"), std::string::npos)
      << "a refused request created a job";

  // The server's own pages, airscan (text/xml) and the escl backend (a
  // form's type, no Origin) are served.
  for (const std::string& headers :
       {std::string("Origin: http://127.0.0.1:" + port + "\r\nContent-Type: text/xml; charset=utf-8\r\n"),
        std::string("Content-Type: application/x-www-form-urlencoded\r\n")}) {
    const Response created = Request(port_, "POST", "/eSCL/ScanJobs", xml, headers);
    ASSERT_EQ(created.status, 201) << headers << created.body;
    const std::string job = JobPath(created);
    EXPECT_EQ(Request(port_, "DELETE", job, "", "Origin: http://attacker.example\r\n").status, 403);
    EXPECT_EQ(Request(port_, "GET", job + "/NextDocument").status, 200);
  }
}

// [::]:PORT serves IPv6 and IPv4 clients alike.
TEST_F(EsclHttpTest, ListensOnBothFamiliesOnIPv6Any) {
  StartDaemon();
  StartServer({"--listen", "[::]:0"});
  EXPECT_EQ(Request(port_, "GET", "/eSCL/ScannerStatus").status, 200);
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port_);
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  SendAll(fd, "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: [::1]:" + std::to_string(port_) +
                  "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ParseResponse(ReadAll(fd)).status, 200);
  ::close(fd);
}

// ScanBufferInfo answers what a job of the settings would be (snapped
// resolution, image size) without starting one; 409 for what cannot be.
TEST_F(EsclHttpTest, ScanBufferInfoAnswersTheSettingsUsed) {
  StartDaemon();
  StartServer();
  Settings s;
  s.resolution = 140;  // snaps to 150
  const Response info = Request(port_, "PUT", "/eSCL/ScanBufferInfo", s.Xml(), "Content-Type: text/xml\r\n");
  ASSERT_EQ(info.status, 200) << info.body;
  for (const char* expected : {"<scan:XResolution>150</scan:XResolution>", "<scan:ColorMode>RGB24</scan:ColorMode>",
                               "<pwg:Width>600</pwg:Width>", "<scan:ImageWidth>300</scan:ImageWidth>",
                               "<scan:ImageHeight>150</scan:ImageHeight>", "<scan:BytesPerLine>900</scan:BytesPerLine>"}) {
    EXPECT_NE(info.body.find(expected), std::string::npos) << expected << "\n" << info.body;
  }
  Settings outside;
  outside.x = 2500;
  EXPECT_EQ(Request(port_, "PUT", "/eSCL/ScanBufferInfo", outside.Xml()).status, 409);
  EXPECT_EQ(Request(port_, "GET", "/eSCL/ScanBufferInfo").status, 405);
  EXPECT_EQ(Request(port_, "GET", "/eSCL/ScannerStatus").body.find("<scan:Jobs>"), std::string::npos);
}

// --png-level 0 stores the page: larger, the same pixels.
TEST_F(EsclHttpTest, PngLevelSetsTheCompression) {
  StartDaemon();
  std::string pages[2];
  for (int level : {0, 9}) {
    StartServer({"--png-level", std::to_string(level)});
    Settings s;
    s.resolution = 300;
    const std::string job = Post(s);
    ASSERT_FALSE(job.empty());
    pages[level == 0 ? 0 : 1] = Request(port_, "GET", job + "/NextDocument").body;
    ASSERT_EQ(StopServer(), 0);
  }
  Decoded stored, small;
  ASSERT_TRUE(DecodePng(pages[0], &stored));
  ASSERT_TRUE(DecodePng(pages[1], &small));
  EXPECT_GT(pages[0].size(), pages[1].size() * 3 / 2);
  EXPECT_TRUE(stored.data == small.data);
}

// SIGTERM in the middle of a page and SIGINT when idle: a clean exit.
TEST_F(EsclHttpTest, StopsCleanlyOnSignals) {
  StartDaemon(/*paced=*/true);
  StartServer();
  Settings big;
  big.resolution = 300;
  big.width = 2550;
  big.height = 3510;
  const std::string job = Post(big);
  std::string received;
  const int fd = StartReading(job, 20, &received);
  EXPECT_EQ(StopServer(), 0) << ServerLog();
  received += ReadAll(fd, 10s);
  ::close(fd);
  EXPECT_FALSE(ParseResponse(received).complete);
  EXPECT_TRUE(ScannerStops());

  StartServer();
  ::kill(server_, SIGINT);
  int status = 0;
  ::waitpid(server_, &status, 0);
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ServerLog();
  EXPECT_NE(ServerLog().find("stopping (SIGINT)"), std::string::npos);
}

TEST_F(EsclHttpTest, RefusesABadCommandLineOrAMissingScanner) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : {Case{{"--device", "scanner9"}, "unknown device"},
                        Case{{"--listen", "localhost"}, "--listen"},
                        Case{{"--listen", "300.1.1.1:80"}, "not an IP address"},
                        Case{{"--png-level", "10"}, "--png-level must be a whole number from 0 to 9"},
                        Case{{"--device", "still-image:/nonexistent"}, "no scanner at"}}) {
    std::string command = std::string(ZELTO_ESCL_PATH);
    for (const auto& a : c.args) command += " '" + a + "'";
    command += " 2>&1";
    std::string out;
    EXPECT_EQ(test::RunCommand(command, &out), 1) << command;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace escltest
