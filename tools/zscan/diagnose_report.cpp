// The diagnosis as one HTML page with everything inline: styles, SVG plots
// and the calibration area as a PNG in a data URI, so that the file can be
// mailed or attached to a bug report and opened anywhere without a network.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/hostlib/image_encoder.h"
#include "tools/hostlib/output_sink.h"
#include "tools/hostlib/text_format.h"
#include "tools/zscan/diagnose.h"

namespace diagnose {

namespace {

// Indexed by channel, in the same red, green, blue order as kNames and the Capture arrays. The
// strings go into SVG attributes without escaping, so they must stay plain colour values.
const char* const kColours[kChannels] = {"#d62728", "#2ca02c", "#1f77b4"};
const char* const kNames[kChannels] = {"red", "green", "blue"};

using host::Format;

// Makes text fit for both element content and attribute values. The single quote is left as it is,
// so attributes holding escaped text must be written with double quotes, as all of them here are.
// A newline passes, but a tab turns into '?'. The cast to unsigned char matters where char is
// signed: without it the bytes of a UTF-8 character would be negative, compare below 0x20 and be
// replaced.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters from a device's text fields are shown as '?'.
        out += static_cast<unsigned char>(c) < 0x20 && c != '\n' ? '?' : c;
    }
  }
  return out;
}

// --- plots ----------------------------------------------------------------------

struct Series {
  // Escaped when rendered, so it holds plain text; it serves both as the legend entry and as the
  // data-name attribute.
  std::string name;
  std::string colour;
  // In axis units, not SVG units, and in drawing order, since the polyline connects them as they
  // come.
  std::vector<std::pair<double, double>> points;
  // Without dots a series is always a line, whatever `joined` says; with dots alone, the points
  // stay unconnected.
  bool dots = false;    // a marker at each point
  bool joined = false;  // with dots: a line through them as well
};

// A labelled dashed line across the whole plot. A marker whose position lies outside the axis
// range is left out, not moved to the edge, so callers may add one without checking it first.
struct Marker {
  double at;
  std::string label;
  std::string colour;
};

// What RenderPlot draws. RenderHtml fills it by position in braces, so reordering or inserting a
// field silently shifts the values of those initialisers.
struct Plot {
  // Written into the figure tag without escaping, so it must be a fixed identifier, unique on the
  // page.
  std::string id;
  std::string title;
  std::string xLabel, yLabel;
  double xMin = 0, xMax = 1, yMin = 0, yMax = 1;
  std::vector<Series> series;
  std::vector<Marker> vertical;    // lines at x
  std::vector<Marker> horizontal;  // lines at y
  std::vector<std::pair<double, double>> bands;  // shaded x ranges
};

// Rounds range / ticks up to 1, 2, 5 or 10 times a power of ten. For a 5299 pixel axis and 8 ticks
// the raw step is 662, the power 100, and the result 1000. The range must be above zero because of
// the logarithm; RenderPlot ensures this by using a span of 1 for an empty axis.
double NiceStep(double range, int ticks) {
  const double raw = range / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * power) return m * power;
  }
  // Reached only if rounding in the logarithm leaves the raw step slightly above ten times the
  // power.
  return 10 * power;
}

// Keeps the shape of a long series in at most about 2 x `columns` points:
// each column's lowest and highest point, in order, so narrow dips stay.
std::vector<std::pair<double, double>> Thin(const std::vector<std::pair<double, double>>& points, size_t columns) {
  // Short series, such as the front-end passes, come back untouched, so each of their points is
  // drawn.
  if (points.size() <= 2 * columns) return points;
  std::vector<std::pair<double, double>> out;
  // Rounded up so that there are never more than `columns` groups. With 5300 pixels and 900
  // columns a group holds 6 points, which makes 884 groups and at most 1768 points.
  const size_t per = (points.size() + columns - 1) / columns;
  for (size_t i = 0; i < points.size(); i += per) {
    const size_t end = std::min(points.size(), i + per);
    size_t low = i, high = i;
    for (size_t j = i; j < end; ++j) {
      if (points[j].second < points[low].second) low = j;
      if (points[j].second > points[high].second) high = j;
    }
    // The extreme with the lower index goes first, which keeps x rising so the line never runs
    // backwards.
    out.push_back(points[std::min(low, high)]);
    // In a flat group both indexes stay at its first point, which must not be written twice.
    if (low != high) out.push_back(points[std::max(low, high)]);
  }
  return out;
}

// Builds the figure back to front, as SVG paints later elements over earlier ones: bands, grid,
// frame, series, then markers and legend. The lambdas X and Y turn axis units into the fixed 880 x
// 316 view box, which the style then scales to the page width. Titles, labels and series names are
// escaped here, so callers pass plain text.
std::string RenderPlot(const Plot& p) {
  constexpr double kWidth = 880, kHeight = 316, kLeft = 64, kRight = 16, kTop = 50, kBottom = 46;
  const double w = kWidth - kLeft - kRight, h = kHeight - kTop - kBottom;
  // A range that is empty or reversed gets a span of 1, so that neither the scaling nor NiceStep
  // divides by or takes the logarithm of zero.
  const double xSpan = p.xMax > p.xMin ? p.xMax - p.xMin : 1, ySpan = p.yMax > p.yMin ? p.yMax - p.yMin : 1;
  auto X = [&](double x) { return kLeft + (x - p.xMin) / xSpan * w; };
  // SVG counts y downwards, so the value is subtracted from the bottom edge. On a 0 to 4095 axis,
  // 0 lands at 270 and 4095 at 50.
  auto Y = [&](double y) { return kTop + h - (y - p.yMin) / ySpan * h; };
  std::string s = Format("<figure id=\"%s\"><svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %.0f %.0f\" "
                         "role=\"img\" aria-label=\"%s\">",
                         p.id.c_str(), kWidth, kHeight, Escape(p.title).c_str());
  s += Format("<text x=\"%.0f\" y=\"20\" class=\"title\">%s</text>", kLeft, Escape(p.title).c_str());
  for (const auto& band : p.bands) {
    // One sensor pixel is only about 0.15 units wide on the full axis, so a narrow band is widened
    // to one unit to stay visible.
    s += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" class=\"band\"/>", X(band.first), kTop,
                std::max(1.0, X(band.second) - X(band.first)), h);
  }
  // Grid and ticks.
  // Passes and rows are counted: no ticks between whole numbers.
  const double xStep = std::max(NiceStep(xSpan, 8), xSpan < 40 ? 1.0 : 0.0), yStep = NiceStep(ySpan, 5);
  // Starts at the first multiple of the step inside the range: with xMin 0.5 and step 1 the first
  // tick is pass 1. The small tolerance keeps the last tick when repeated addition overshoots xMax
  // by a rounding error.
  for (double x = std::ceil(p.xMin / xStep) * xStep; x <= p.xMax + 1e-9; x += xStep) {
    s += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" class=\"grid\"/>", X(x), kTop, X(x), kTop + h);
    s += Format("<text x=\"%.1f\" y=\"%.1f\" class=\"tick\" text-anchor=\"middle\">%g</text>", X(x), kTop + h + 16, x);
  }
  for (double y = std::ceil(p.yMin / yStep) * yStep; y <= p.yMax + 1e-9; y += yStep) {
    s += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" class=\"grid\"/>", kLeft, Y(y), kLeft + w, Y(y));
    s += Format("<text x=\"%.1f\" y=\"%.1f\" class=\"tick\" text-anchor=\"end\">%g</text>", kLeft - 6, Y(y) + 4, y);
  }
  s += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" class=\"frame\"/>", kLeft, kTop, w, h);
  s += Format("<text x=\"%.1f\" y=\"%.1f\" class=\"axis\" text-anchor=\"middle\">%s</text>", kLeft + w / 2, kHeight - 8,
              Escape(p.xLabel).c_str());
  s += Format("<text x=\"14\" y=\"%.1f\" class=\"axis\" text-anchor=\"middle\" transform=\"rotate(-90 14 %.1f)\">%s</text>",
              kTop + h / 2, kTop + h / 2, Escape(p.yLabel).c_str());
  for (const Series& series : p.series) {
    const auto points = Thin(series.points, 900);
    if (series.dots) {
      s += Format("<g fill=\"%s\" class=\"series\" data-name=\"%s\">", series.colour.c_str(), Escape(series.name).c_str());
      for (const auto& [x, y] : points) {
        // A value beyond the axis is drawn on the frame's edge, so the plot understates it but
        // nothing spills over the title or the labels. Only y is clamped; x must already lie in
        // range.
        s += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\"/>", X(x), Y(std::clamp(y, p.yMin, p.yMax)));
      }
      s += "</g>";
      // Dots alone end here; a joined series falls through and gets its polyline over the dots.
      if (!series.joined) continue;
    }
    s += Format("<polyline class=\"series\" data-name=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" points=\"",
                Escape(series.name).c_str(), series.colour.c_str());
    for (const auto& [x, y] : points) s += Format("%.1f,%.1f ", X(x), Y(std::clamp(y, p.yMin, p.yMax)));
    s += "\"/>";
  }
  double labelAt = kTop + 12;  // labels of several markers one under another
  for (const Marker& m : p.vertical) {
    if (m.at < p.xMin || m.at > p.xMax) continue;
    s += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" class=\"marker\"/>", X(m.at), kTop,
                X(m.at), kTop + h, m.colour.c_str());
    // Near the right edge the label goes left of its line.
    const bool left = X(m.at) > kLeft + w - 120;
    // The switch comes at 744 units. Pixel 5101 on a 0 to 5299 axis lies at 834, so its label ends
    // left of the line instead of running out of the view box.
    s += Format("<text x=\"%.1f\" y=\"%.1f\" class=\"tick\" fill=\"%s\" text-anchor=\"%s\">%s</text>",
                X(m.at) + (left ? -4 : 4), labelAt, m.colour.c_str(), left ? "end" : "start", Escape(m.label).c_str());
    // Moves on only for markers that were drawn, so skipped ones leave no gap in the column of
    // labels.
    labelAt += 14;
  }
  for (const Marker& m : p.horizontal) {
    if (m.at < p.yMin || m.at > p.yMax) continue;
    s += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" class=\"marker\"/>", kLeft, Y(m.at),
                kLeft + w, Y(m.at), m.colour.c_str());
    s += Format("<text x=\"%.1f\" y=\"%.1f\" class=\"tick\" fill=\"%s\">%s</text>", kLeft + 4, Y(m.at) - 4, m.colour.c_str(),
                Escape(m.label).c_str());
  }
  // Legend, under the title.
  double lx = kLeft;
  for (const Series& series : p.series) {
    s += Format("<rect x=\"%.1f\" y=\"28\" width=\"12\" height=\"8\" fill=\"%s\"/>", lx, series.colour.c_str());
    s += Format("<text x=\"%.1f\" y=\"36\" class=\"tick\">%s</text>", lx + 16, Escape(series.name).c_str());
    // The text cannot be measured here, so its width is estimated at 6.5 units a byte: "green"
    // advances by 16 + 32.5 + 16 = 64.5. The entries stay on one line, so many or long names would
    // run past the right edge.
    lx += 16 + 6.5 * static_cast<double>(series.name.size()) + 16;
  }
  s += "</svg></figure>\n";
  return s;
}

std::vector<std::pair<double, double>> PerPixel(const std::vector<double>& values) {
  std::vector<std::pair<double, double>> points;
  points.reserve(values.size());
  for (size_t x = 0; x < values.size(); ++x) points.emplace_back(static_cast<double>(x), values[x]);
  return points;
}

// --- the calibration area as an image -----------------------------------------

std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(bytes[i]) << 16 |
                       (i + 1 < bytes.size() ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// The capture at a quarter of its width, 8 bits a sample, as a PNG.
std::string CapturePng(const Capture& c) {
  constexpr int kShrink = 4;
  host::ImageInfo info;
  info.width = kPixels / kShrink;
  info.height = c.lines;
  info.channels = 3;
  info.bitsPerSample = 8;
  info.resolution = 150;
  std::vector<uint8_t> png;
  // The sink writes through a reference to `png`, which is declared before the encoder and so
  // outlives it.
  auto sink = host::CallbackSink([&png](const uint8_t* data, size_t size) {
    png.insert(png.end(), data, data + size);
    return true;
  });
  auto encoder = host::CreateImageEncoder(host::ImageFormat::Png, std::move(sink));
  std::string error;
  if (!encoder || !encoder->BeginPage(info, &error)) return {};
  std::vector<uint8_t> row(size_t{info.width} * 3);
  for (uint32_t l = 0; l < c.lines; ++l) {
    for (uint32_t x = 0; x < info.width; ++x) {
      for (int k = 0; k < kChannels; ++k) {
        uint32_t sum = 0;
        for (int i = 0; i < kShrink; ++i) sum += c.At(k, l, static_cast<int>(x) * kShrink + i);
        // Dividing by 4 takes the mean and by 16 brings 12 bits down to 8: four samples of 4095
        // sum to 16380, then 4095, then 255. A sample above 12 bits would wrap in the cast.
        row[x * 3 + static_cast<uint32_t>(k)] = static_cast<uint8_t>(sum / kShrink / 16);
      }
    }
    if (!encoder->WriteRows(row.data(), 1, &error)) return {};
  }
  // The page and the file must both be finished before the bytes are turned into Base64, or the
  // PNG could lack its end.
  if (!encoder->EndPage(&error) || !encoder->Finish(&error)) return {};
  return Base64(png);
}

// 0xFFFF is also the initial value in Diagnosis, so a word that was never filled in reads the same
// as an empty one.
std::string Word(uint16_t w) { return w == 0xFFFF ? std::string("0xFFFF (nothing stored)") : std::to_string(w); }

// Escapes both cells, so pass plain text: markup or an entity would show up literally.
std::string Row(const std::string& name, const std::string& value) {
  return "<tr><th>" + Escape(name) + "</th><td>" + Escape(value) + "</td></tr>\n";
}

// The class names must match those written by RenderPlot and RenderHtml. A rule here overrides an
// SVG presentation attribute, so .marker must not set a stroke colour, nor .tick a fill, or the
// markers would lose their own colours. The percent signs are harmless because this text is
// appended and never used as a format string.
const char* kStyle =
    "body{font-family:sans-serif;margin:2em auto;max-width:920px;color:#222;line-height:1.4}"
    "h1{font-size:1.6em}h2{font-size:1.25em;border-bottom:1px solid #ccc;margin-top:1.6em}"
    "table{border-collapse:collapse;margin:.5em 0}th,td{border:1px solid #ccc;padding:2px 8px;text-align:left}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".finding{background:#fff3e0;border-left:5px solid #e65100;padding:.4em .8em;margin:.5em 0}"
    ".healthy{background:#e8f5e9;border-left:5px solid #2e7d32;padding:.4em .8em}"
    "figure{margin:.8em 0}svg.plot{width:100%;height:auto;background:#fff}"
    "svg .grid{stroke:#e4e4e4;stroke-width:1}svg .frame{fill:none;stroke:#888}"
    "svg .title{font-size:14px;font-weight:bold}svg .tick{font-size:11px}svg .axis{font-size:12px}"
    "svg .band{fill:#ffcc80;opacity:.5}svg .marker{stroke-width:1.5;stroke-dasharray:5 3}"
    "img.capture{width:100%;height:200px;image-rendering:pixelated;border:1px solid #888}"
    "p.note{color:#555;font-size:.9em}";

}  // namespace

// Appends the sections in page order, and each copes with its own missing data by a note or by
// being left out, so a diagnosis that stopped early still gives a whole page. Analyse must have
// run before: the per-pixel plots come from its results, and an empty list of findings is reported
// as healthy.
std::string RenderHtml(const Diagnosis& d) {
  std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<title>Scanner diagnosis: " + Escape(d.deviceName) + "</title>\n<style>" + kStyle +
                  "</style>\n</head>\n<body>\n";
  h += "<h1>Scanner diagnosis</h1>\n";
  h += "<p>Device <b>" + Escape(d.deviceName) + "</b>";
  if (d.identityRead) h += ": " + Escape(d.product) + " " + Escape(d.model);
  h += ".</p>\n";

  h += "<h2 id=\"findings\">Findings</h2>\n";
  if (d.findings.empty()) {
    h += "<p class=\"healthy\" id=\"no-findings\">No findings: every check is within its healthy range.</p>\n";
  } else {
    h += "<ul id=\"finding-list\">\n";
    for (const Finding& f : d.findings) {
      h += "<li class=\"finding\"><b>" + Escape(f.title) + "</b><br>" + Escape(f.detail) + "</li>\n";
    }
    h += "</ul>\n";
  }

  h += "<h2>Identity, lamp and self-test</h2>\n<table>\n";
  if (d.identityRead) {
    h += Row("Product", d.product) + Row("Model", d.model) + Row("Version", d.version) + Row("Date", d.date);
    h += Row("Optical resolution", Format("%u x %u per inch", d.opticalX, d.opticalY));
    std::string list;
    for (unsigned r : d.resolutions) list += (list.empty() ? "" : ", ") + std::to_string(r);
    h += Row("Resolutions", list);
    // The sizes are in 1/300 inch, so times 25.4 / 300 gives millimetres: 2550 becomes 215.9.
    h += Row("Scan area", Format("%u x %u (1/300 inch: %.1f x %.1f mm)", d.maxWidth, d.maxHeight, d.maxWidth * 25.4 / 300,
                                 d.maxHeight * 25.4 / 300));
  } else {
    h += Row("Ability record", "could not be read");
  }
  // An error text takes precedence over the lit flag, which says nothing when the query itself
  // failed.
  h += Row("Lamp", !d.lampError.empty() ? d.lampError : (d.lampLit ? "lit when asked" : "does not report lit"));
  h += Row("Self-test (controller memory)", d.selfTestPassed ? "passed" : "failed: " + d.selfTestError);
  h += Row("Trace file", d.traceFile.empty() ? "none recorded" : d.traceFile);
  if (!d.dumpDirectory.empty()) h += Row("Calibration dumps", d.dumpDirectory);
  h += "</table>\n";

  if (!d.channelSeen) {
    h += "<p class=\"note\">The device calls of this access method are not seen by zscan (the library opens the VxD "
         "itself), so the front-end steps and the levels per pixel are missing below.</p>\n";
  }

  // Front end.
  h += "<h2>Front-end calibration</h2>\n";
  // Only the status text is escaped. The rest is markup with an entity in it and must stay outside
  // the call.
  h += "<p>" + Escape(d.calibrated ? std::string("Done.") : "Failed: " + d.calibrationError) +
       " Each pass programs the front end's offsets and gains and captures 20 lines of the calibration strip; the "
       "offset passes judge the dark level of the optically black pixels 30&ndash;59, the gain passes the white peak.</p>\n";
  h += "<table id=\"frontend-steps\">\n<tr><th>Pass</th><th>Kind</th><th>Line period</th><th>Offsets R G B</th>"
       "<th>Gains R G B</th><th>Dark R G B</th><th>Peak R G B</th></tr>\n";
  for (size_t i = 0; i < d.frontEndSteps.size(); ++i) {
    const Capture& c = d.frontEndSteps[i];
    // Dark level and peak are both shown for every pass, whichever of them the pass was judging;
    // the plot below keeps only the relevant one.
    h += Format("<tr><td class=\"n\">%zu</td><td>%s</td><td class=\"n\">%u</td><td class=\"n\">%u %u %u</td>"
                "<td class=\"n\">%u %u %u</td><td class=\"n\">%.0f %.0f %.0f</td><td class=\"n\">%.0f %.0f %.0f</td></tr>\n",
                i + 1, c.darkPass ? "offset" : "gain", c.linePeriod, c.offset[0], c.offset[1], c.offset[2], c.gain[0],
                c.gain[1], c.gain[2], DarkLevelOf(c, 0), DarkLevelOf(c, 1), DarkLevelOf(c, 2), PeakOf(c, 0), PeakOf(c, 1),
                PeakOf(c, 2));
  }
  h += "</table>\n";
  if (!d.frontEndSteps.empty()) {
    const double n = static_cast<double>(d.frontEndSteps.size());
    // The axis runs from half a pass before the first to half a pass after the last, so that no
    // dot sits on the frame.
    Plot offsets{"plot-frontend-offsets", "Front-end offset codes at each pass", "pass", "offset code", 0.5, n + 0.5, 0, 255,
                 {}, {}, {}, {}};
    Plot gains{"plot-frontend-gains", "Front-end gain codes at each pass", "pass", "gain code", 0.5, n + 0.5, 0, 8, {}, {}, {}, {}};
    Plot levels{"plot-frontend-levels", "Dark level (offset passes) and white peak (gain passes)", "pass", "12-bit level", 0.5,
                n + 0.5, 0, 4095, {}, {}, {}, {}};
    // Starting from the opposite ends lets the first pass set both limits; there is at least one
    // pass here.
    double offsetLow = 255, offsetHigh = 0, gainHigh = 0;
    for (int k = 0; k < kChannels; ++k) {
      Series offset{kNames[k], kColours[k], {}, true, true};
      Series gain{kNames[k], kColours[k], {}, true, true};
      Series dark{std::string(kNames[k]) + " dark", kColours[k], {}, true, true};
      Series peak{std::string(kNames[k]) + " peak", kColours[k], {}, true, true};
      for (size_t i = 0; i < d.frontEndSteps.size(); ++i) {
        const Capture& c = d.frontEndSteps[i];
        const double pass = static_cast<double>(i + 1);
        offset.points.emplace_back(pass, c.offset[k]);
        gain.points.emplace_back(pass, c.gain[k]);
        offsetLow = std::min<double>(offsetLow, c.offset[k]);
        offsetHigh = std::max<double>(offsetHigh, c.offset[k]);
        gainHigh = std::max<double>(gainHigh, c.gain[k]);
        // Each pass feeds only the series it was meant to adjust, but keeps its number in the
        // whole sequence, so a line may span passes of the other kind.
        if (c.darkPass) dark.points.emplace_back(pass, DarkLevelOf(c, k));
        else peak.points.emplace_back(pass, PeakOf(c, k));
      }
      offsets.series.push_back(offset);
      gains.series.push_back(gain);
      levels.series.push_back(dark);
      levels.series.push_back(peak);
    }
    // Widens the range to whole tens plus ten more, within what an 8-bit code can hold: codes from
    // 123 to 137 give an axis from 110 to 150.
    offsets.yMin = std::max(0.0, std::floor(offsetLow / 10) * 10 - 10);
    offsets.yMax = std::min(255.0, std::ceil(offsetHigh / 10) * 10 + 10);
    // Grows beyond 8 only when needed: a highest gain of 9 gives an axis up to 11.
    gains.yMax = std::max(8.0, gainHigh + 2);
    levels.horizontal.push_back({100, "black target 100", "#555"});
    h += RenderPlot(offsets) + RenderPlot(gains) + RenderPlot(levels);
  }

  // Levels per pixel.
  h += "<h2>Dark and white levels per pixel</h2>\n";
  // The red channel stands for all three here and for the dark levels below, so Analyse has to
  // fill the channels together.
  if (!d.white[0].empty()) {
    Plot white{"plot-white", "White level per pixel (the calibration's white reference, lamp lit)", "sensor pixel",
               "12-bit level", 0, kPixels - 1, 0, 4095, {}, {}, {}, {}};
    for (int k = 0; k < kChannels; ++k) white.series.push_back({kNames[k], kColours[k], PerPixel(d.white[k]), false});
    // The shaded ranges are read back from the finding titles. A title must contain "at pixel A–B"
    // with an en dash, matched here by its three UTF-8 bytes; changing that wording makes the band
    // vanish without an error.
    for (const Finding& f : d.findings) {
      int a = 0, b = 0;
      const size_t at = f.title.find("at pixel ");
      if (at != std::string::npos && std::sscanf(f.title.c_str() + at, "at pixel %d\xE2\x80\x93%d", &a, &b) == 2) {
        white.bands.emplace_back(a, b);
      }
    }
    white.vertical.push_back({5101, "mark may begin", "#555"});
    h += RenderPlot(white);
  } else {
    h += "<p>No white levels: the lit reference calibration was not seen.</p>\n";
  }
  if (!d.darkLevel[0].empty()) {
    double top = 0;
    // Takes the maximum of each channel without checking for an empty one, which is why all three
    // must hold values.
    for (int k = 0; k < kChannels; ++k) top = std::max(top, *std::max_element(d.darkLevel[k].begin(), d.darkLevel[k].end()));
    // Leaves room above the highest level but never shows less than 0 to 200, so ordinary noise is
    // not blown up: a top of 130 gives 200, one of 310 gives 400.
    Plot dark{"plot-dark", "Dark level per pixel (lamp off, front end as calibrated)", "sensor pixel", "12-bit level", 0,
              kPixels - 1, 0, std::max(200.0, std::ceil(top / 50) * 50 + 50), {}, {}, {}, {}};
    for (int k = 0; k < kChannels; ++k) dark.series.push_back({kNames[k], kColours[k], PerPixel(d.darkLevel[k]), false});
    h += RenderPlot(dark);
  } else {
    h += "<p>No dark levels: the capture with the lamp off was not seen.</p>\n";
  }

  // Histogram of the white area.
  if (d.haveReference) {
    constexpr int kBins = 128;
    std::vector<double> counts[kChannels];
    // Starts at 1 so that the axis keeps a height even if no sample was counted.
    double most = 1;
    // A shorter capture is counted as far as it goes, as At does not check the line.
    const uint32_t lines = std::min<uint32_t>(35, d.reference.lines);
    for (int k = 0; k < kChannels; ++k) {
      counts[k].assign(kBins, 0);
      // Pixels 60 to 5099 leave out the optically black pixels and the region where the mark may
      // begin. Each bin covers 32 levels, so 4095 falls into bin 127, the last; the index relies
      // on samples staying within 12 bits.
      for (uint32_t l = 0; l < lines; ++l)
        for (int x = 60; x < 5100; ++x) counts[k][d.reference.At(k, l, x) * kBins / 4096] += 1;
      most = std::max(most, *std::max_element(counts[k].begin(), counts[k].end()));
    }
    Plot histogram{"plot-histogram", "Histogram of the white area (capture lines 0-34, pixels 60-5099)", "12-bit level",
                   "samples", 0, 4095, 0, most * 1.05, {}, {}, {}, {}};
    for (int k = 0; k < kChannels; ++k) {
      Series s{kNames[k], kColours[k], {}, false};
      // Each count is placed at the middle of its bin: 16 for the first, 4080 for the last.
      for (int b = 0; b < kBins; ++b) s.points.emplace_back((b + 0.5) * 4096.0 / kBins, counts[k][static_cast<size_t>(b)]);
      histogram.series.push_back(s);
    }
    h += "<h2>White area</h2>\n" + RenderPlot(histogram);
  }

  // Reference mark.
  h += "<h2>Reference mark</h2>\n<table id=\"mark\">\n";
  if (!d.search.present) {
    h += Row("Search log", "not written");
  } else if (d.search.found) {
    h += Row("Found at", Format("line %d, pixel %d", d.search.beginLine, d.search.beginPixel));
  } else {
    h += Row("Found at", "not found");
  }
  h += Row("EEPROM word 46 (line) before / after", Word(d.eepromBefore[0]) + " / " + Word(d.eepromAfter[0]));
  h += Row("EEPROM word 47 (pixel) before / after", Word(d.eepromBefore[1]) + " / " + Word(d.eepromAfter[1]));
  h += "</table>\n";
  if (d.search.present && !d.search.rowPosition.empty()) {
    Plot rows{"plot-mark-rows", "Mark search: the position found in each capture row (rows without one left out)", "colour-aligned capture row",
              "pixel", -0.5, static_cast<double>(d.search.rowPosition.size()) - 0.5, 5000, 5300, {}, {}, {}, {}};
    Series found{"row's position", "#000", {}, true};
    for (size_t k = 0; k < d.search.rowPosition.size(); ++k) {
      // Zero means no position. Plotted, it would be clamped to the bottom edge and look like a
      // find at pixel 5000.
      if (d.search.rowPosition[k] != 0) found.points.emplace_back(static_cast<double>(k), d.search.rowPosition[k]);
    }
    rows.series.push_back(found);
    if (d.eepromAfter[1] != 0xFFFF) rows.horizontal.push_back({static_cast<double>(d.eepromAfter[1]), "word 47", "#e65100"});
    // Converts the stored line to a capture row, the inverse of 96 + 4 x row: 256 becomes row 40.
    // The division is in floating point, so a line between two rows is drawn between them. Values
    // below 96 have no row and get no marker.
    if (d.eepromAfter[0] != 0xFFFF && d.eepromAfter[0] >= 96) {
      rows.vertical.push_back({(d.eepromAfter[0] - 96) / 4.0, "word 46", "#e65100"});
    }
    if (d.search.found) rows.vertical.push_back({(d.search.beginLine - 96) / 4.0, "found", "#000"});
    h += RenderPlot(rows);
    if (found.points.empty()) {
      h += "<p class=\"note\">No capture row held a dark run of 48 pixels starting at pixel 5101 or later with 40 dark "
           "pixels among the last 50: the mark was seen nowhere.</p>\n";
    }
  }
  if (d.haveReference) {
    // The luminance across the mark's region in the row where it was found
    // (or the middle row), as the search walks it from pixel 5000.
    const int row = d.search.found ? (d.search.beginLine - 96) / 4 : 40;
    Plot profile{"plot-mark-profile", Format("Mark profile: luminance of capture row %d across pixels 5000-5299", row),
                 "sensor pixel", "luminance 0-255", 5000, 5299, 0, 255, {}, {}, {}, {}};
    Series lum{"luminance", "#000", {}, false};
    // Green is read one line and blue two lines after red, so two more lines must exist. The sign
    // is tested before the cast, which would turn a negative row into a huge one. If the row does
    // not fit, the plot is drawn without a curve.
    if (row >= 0 && static_cast<uint32_t>(row) + 2 < d.reference.lines) {
      for (int x = 5000; x < kPixels; ++x) {
        const int r = d.reference.At(0, static_cast<uint32_t>(row), x) / 16, g = d.reference.At(1, static_cast<uint32_t>(row) + 1, x) / 16,
                  b = d.reference.At(2, static_cast<uint32_t>(row) + 2, x) / 16;
        // Whole-number luminance with weights that add up to 1000, so full white stays 255. The
        // division drops the fraction: red 30, green 15 and blue 10 give 18915 / 1000 = 18, just
        // under the dark limit of 20.
        lum.points.emplace_back(x, (299 * r + 587 * g + 114 * b) / 1000);
      }
    }
    profile.series.push_back(lum);
    profile.horizontal.push_back({20, "dark below 20", "#555"});
    profile.vertical.push_back({5101, "5101", "#555"});
    if (d.search.found) profile.vertical.push_back({static_cast<double>(d.search.beginPixel), "found", "#000"});
    // Uses the word from before the run, so the earlier stored position can be compared with the
    // one found now.
    if (d.eepromBefore[1] != 0xFFFF) {
      profile.vertical.push_back({static_cast<double>(d.eepromBefore[1]), "word 47 before", "#e65100"});
    }
    h += RenderPlot(profile);
    const std::string png = CapturePng(d.reference);
    if (!png.empty()) {
      h += "<p>The calibration area as the lit reference calibration captured it (100 lines at 300 per inch along, a "
           "quarter of the 5300 pixels across; sensor pixel 0 at the left, the mark at the right):</p>\n"
           "<img class=\"capture\" id=\"capture-image\" alt=\"calibration area capture\" src=\"data:image/png;base64," +
           png + "\">\n";
    }
  }

  // Line period.
  h += "<h2>Line period</h2>\n<table id=\"line-period\">\n";
  for (size_t i = 0; i < d.frontEndSteps.size(); ++i) {
    h += Row(Format("Front-end pass %zu", i + 1), std::to_string(d.frontEndSteps[i].linePeriod));
  }
  if (d.haveDark) h += Row("Reference capture, lamp off", std::to_string(d.dark.linePeriod));
  if (d.haveReference) h += Row("Reference capture, lamp lit", std::to_string(d.reference.linePeriod));
  // Zero means that no line period was recorded for the scan, and then its size and means are left
  // out too.
  if (d.scanLinePeriod != 0) {
    h += Row("Small scan (150 per inch colour, 4 mm at the top)", std::to_string(d.scanLinePeriod));
    h += Row("Small scan's image", Format("%u x %u pixels, mean R G B %.0f %.0f %.0f", d.scanPixels, d.scanLines, d.scanMean[0],
                                          d.scanMean[1], d.scanMean[2]));
  }
  // Listed apart from the scan rows, so the reason still appears when there are no scan figures.
  if (!d.referenceError.empty()) h += Row("Reference calibration and scan", d.referenceError);
  h += "</table>\n<p class=\"note\">The line period is the exposure of one line in the controller's units; "
       "5408 is the normal calibration period.</p>\n";
  h += "</body>\n</html>\n";
  return h;
}

}  // namespace diagnose
