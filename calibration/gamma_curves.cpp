#include "calibration/gamma_curves.h"

namespace zelto {

namespace {

// Each curve is pinned at eight fixed rows and runs between them along a
// monotone cubic (Hermite segments with harmonic-mean slopes, which never
// overshoot), rounded to whole codes. Each also carries two kinks away from
// the fixed rows, where one entry falls back a few codes below its
// predecessor and the curve then rises on from it.
struct Anchor {
  int index;
  int value;
};
constexpr int kAnchors = 8;
constexpr Anchor kRedGreenAnchors[kAnchors] = {{0, 0},       {256, 257},   {512, 426},
                                               {1024, 822},  {2048, 1871}, {3072, 2938},
                                               {3840, 3747}, {4095, 4095}};
constexpr Anchor kBlueAnchors[kAnchors] = {{0, 0},       {256, 240},   {512, 417},
                                           {1024, 837},  {2048, 1983}, {3072, 3135},
                                           {3840, 3891}, {4095, 4095}};

struct Kink {
  int index;
  int fallBack;  // codes below the predecessor
};
constexpr Kink kRedGreenKinks[2] = {{1536, 3}, {3456, 2}};
constexpr Kink kBlueKinks[2] = {{1792, 2}, {3328, 3}};

constexpr GammaCurve BuildCurve(const Anchor (&anchors)[kAnchors], const Kink (&kinks)[2]) {
  double secant[kAnchors - 1] = {};
  for (int k = 0; k + 1 < kAnchors; ++k) {
    secant[k] = static_cast<double>(anchors[k + 1].value - anchors[k].value) /
                (anchors[k + 1].index - anchors[k].index);
  }
  double slope[kAnchors] = {};
  slope[0] = secant[0];
  slope[kAnchors - 1] = secant[kAnchors - 2];
  for (int k = 1; k + 1 < kAnchors; ++k) {
    const double a = secant[k - 1];
    const double b = secant[k];
    slope[k] = (a > 0 && b > 0) ? 2.0 / (1.0 / a + 1.0 / b) : 0.0;
  }

  GammaCurve curve{};
  for (int k = 0; k + 1 < kAnchors; ++k) {
    const int x0 = anchors[k].index;
    const int x1 = anchors[k + 1].index;
    const double h = x1 - x0;
    for (int x = x0; x <= x1; ++x) {
      const double t = (x - x0) / h;
      const double t2 = t * t;
      const double t3 = t2 * t;
      const double value = (2 * t3 - 3 * t2 + 1) * anchors[k].value +
                           (t3 - 2 * t2 + t) * h * slope[k] +
                           (-2 * t3 + 3 * t2) * anchors[k + 1].value + (t3 - t2) * h * slope[k + 1];
      int rounded = static_cast<int>(value + 0.5);
      if (rounded < 0) rounded = 0;
      if (rounded > 4095) rounded = 4095;
      curve[static_cast<uint32_t>(x)] = static_cast<uint16_t>(rounded);
    }
  }
  for (const Kink& kink : kinks) {
    const uint32_t i = static_cast<uint32_t>(kink.index);
    curve[i] = static_cast<uint16_t>(curve[i - 1] - kink.fallBack);
  }
  return curve;
}

}  // namespace

constexpr GammaCurve kRedGreenCurveData = BuildCurve(kRedGreenAnchors, kRedGreenKinks);
constexpr GammaCurve kBlueCurveData = BuildCurve(kBlueAnchors, kBlueKinks);
const GammaCurve kBuiltInRedGreenCurve = kRedGreenCurveData;
const GammaCurve kBuiltInBlueCurve = kBlueCurveData;

static_assert(kRedGreenCurveData[256] == 257 && kRedGreenCurveData[2048] == 1871 &&
              kRedGreenCurveData[4095] == 4095);
static_assert(kBlueCurveData[256] == 240 && kBlueCurveData[3840] == 3891 &&
              kBlueCurveData[4095] == 4095);

}  // namespace zelto
