// common.cc -- the DICOM reader's shared helpers.
#include "io/dicom/common.h"

#include <gdcmTrace.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace quorvel_tool {
namespace dicom {

// Converts between DICOM's textual or scaled header values and plain numbers, colours and names.
// The two parsers strip padding through Inner, check the whole text against a strict form, and
// write the caller's value only on success. The two Lab functions run the same chain in opposite
// directions, through XYZ and linear sRGB, on shared constants. KnownSyntax gets its answer from
// the table inside TransferSyntaxName. Nothing carries over between calls except that constant
// table and the once-flag in QuietGdcm.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string Millimetres(double value) {
  char text[32];
  // Four significant digits: 0.48828125 becomes "0.4883 mm".
  std::snprintf(text, sizeof text, "%.4g mm", value);
  return text;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  // For text that is all padding, start equals the size here and substr gives an empty string.
  return text.substr(start);
}

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The text between the spaces that may pad it.
std::string Inner(const std::string& text) {
  size_t start = 0, stop = text.size();
  while (start < stop && text[start] == ' ') ++start;
  while (stop > start && (text[stop - 1] == ' ' || text[stop - 1] == '\0')) --stop;
  return text.substr(start, stop - start);
}

}  // namespace

bool ParseDecimalString(const std::string& text, double* value) {
  const std::string s = Inner(text);
  size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and a lone sign
  // fail.
  size_t digits = 0;
  while (k < s.size() && Digit(s[k])) ++k, ++digits;
  if (k < s.size() && s[k] == '.') {
    ++k;
    while (k < s.size() && Digit(s[k])) ++k, ++digits;
  }
  if (digits == 0) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    size_t exponent = 0;
    while (k < s.size() && Digit(s[k])) ++k, ++exponent;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (exponent == 0) return false;
  }
  // Anything left over fails: "0x10" stops at the x, "1 2" at the inner space.
  if (k != s.size()) return false;
  // What remains is a form strtod reads exactly as written: no hexadecimal, no words.
  const double v = std::strtod(s.c_str(), nullptr);
  // "1e999" has a valid form but overflows to infinity, so it is refused here.
  if (!std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseIntegerString(const std::string& text, int64_t* value) {
  const std::string s = Inner(text);
  size_t k = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++k;
  // Empty text or a sign alone.
  if (k == s.size()) return false;
  int64_t v = 0;
  for (; k < s.size(); ++k) {
    if (!Digit(s[k])) return false;
    v = v * 10 + (s[k] - '0');
    // Checked after each digit, so v is at most 2^53 before the next multiplication by ten and
    // cannot overflow int64_t. 2^53 itself is accepted.
    if (v > (int64_t(1) << 53)) return false;
  }
  *value = negative ? -v : v;
  return true;
}

namespace {

// sRGB's primaries and D65 white, the CIE's functions.
constexpr double kToXyz[3][3] = {{0.4124564, 0.3575761, 0.1804375},
                                 {0.2126729, 0.7151522, 0.0721750},
                                 {0.0193339, 0.1191920, 0.9503041}};
constexpr double kToRgb[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                                 {-0.9692660, 1.8760108, 0.0415560},
                                 {0.0556434, -0.2040259, 1.0572252}};
constexpr double kWhite[3] = {0.95047, 1.0, 1.08883};
// Where the cube root in LabF meets its straight segment: at t = kDelta^3 both forms give 6/29, so
// the curve has no step.
constexpr double kDelta = 6.0 / 29.0;

double Linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double Gamma(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
double LabF(double t) { return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29.0; }
double LabFInverse(double f) { return f > kDelta ? f * f * f : 3 * kDelta * kDelta * (f - 4.0 / 29.0); }

}  // namespace

uint32_t RgbOfDicomLab(const double lab[3]) {
  // Undoes the 16-bit scaling: a stored 32896 gives 32896 * 255 / 65535 - 128 = 0, the neutral
  // value of a and b.
  const double l = lab[0] * 100 / 65535, a = lab[1] * 255 / 65535 - 128, b = lab[2] * 255 / 65535 - 128;
  const double fy = (l + 16) / 116;
  const double xyz[3] = {kWhite[0] * LabFInverse(fy + a / 500), kWhite[1] * LabFInverse(fy),
                         kWhite[2] * LabFInverse(fy - b / 200)};
  uint32_t rgb = 0;
  for (int c = 0; c < 3; ++c) {
    // Lab reaches colours outside sRGB, whose linear channels fall below 0 or above 1. Clamping
    // before Gamma keeps each result within eight bits, so no channel spills into its neighbour in
    // the packed value.
    const double v = Gamma(std::clamp(kToRgb[c][0] * xyz[0] + kToRgb[c][1] * xyz[1] + kToRgb[c][2] * xyz[2], 0.0, 1.0));
    rgb = rgb << 8 | uint32_t(std::lround(v * 255));
  }
  return rgb;
}

void DicomLabOfRgb(uint32_t rgb, uint16_t lab[3]) {
  const double linear[3] = {Linear(double(rgb >> 16 & 0xFF) / 255), Linear(double(rgb >> 8 & 0xFF) / 255),
                            Linear(double(rgb & 0xFF) / 255)};
  double f[3];
  // Dividing by the white point makes 0xFFFFFF give about 1 in all three f values, hence l = 100
  // and a = b = 0, stored as 65535, 32896, 32896.
  for (int c = 0; c < 3; ++c)
    f[c] = LabF((kToXyz[c][0] * linear[0] + kToXyz[c][1] * linear[1] + kToXyz[c][2] * linear[2]) / kWhite[c]);
  const double l = 116 * f[1] - 16, a = 500 * (f[0] - f[1]), b = 200 * (f[1] - f[2]);
  lab[0] = uint16_t(std::lround(std::clamp(l, 0.0, 100.0) * 65535 / 100));
  lab[1] = uint16_t(std::lround(std::clamp(a + 128, 0.0, 255.0) * 65535 / 255));
  lab[2] = uint16_t(std::lround(std::clamp(b + 128, 0.0, 255.0) * 65535 / 255));
}

std::string TransferSyntaxName(const std::string& uid) {
  static const std::map<std::string, std::string> kNames = {
      {"1.2.840.10008.1.2", "Implicit VR Little Endian"},
      {"1.2.840.10008.1.2.1", "Explicit VR Little Endian"},
      {kDeflated, "Deflated Explicit VR Little Endian"},
      {"1.2.840.10008.1.2.2", "Explicit VR Big Endian"},
      {"1.2.840.10008.1.2.4.50", "JPEG Baseline"},
      {"1.2.840.10008.1.2.4.51", "JPEG Extended"},
      {"1.2.840.10008.1.2.4.57", "JPEG Lossless"},
      {"1.2.840.10008.1.2.4.70", "JPEG Lossless, first-order prediction"},
      {"1.2.840.10008.1.2.4.80", "JPEG-LS Lossless"},
      {"1.2.840.10008.1.2.4.81", "JPEG-LS Near-Lossless"},
      {"1.2.840.10008.1.2.4.90", "JPEG 2000 Lossless"},
      {"1.2.840.10008.1.2.4.91", "JPEG 2000"},
      {"1.2.840.10008.1.2.5", "RLE Lossless"},
  };
  const auto found = kNames.find(uid);
  return found == kNames.end() ? (uid.empty() ? std::string("no transfer syntax") : uid) : found->second;
}

// A non-empty UID outside the table comes back unchanged, so equality marks it as unknown. A name
// in the table must therefore never equal its own UID.
bool KnownSyntax(const std::string& uid) { return TransferSyntaxName(uid) != uid; }

void QuietGdcm() {
  // GDCM's trace switches are global to the process; call_once sets them a single time, and
  // threads arriving meanwhile wait until that is done.
  static std::once_flag once;
  // GDCM reports to std::cerr; the tool's errors are one line of its own.
  std::call_once(once, [] {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
  });
}

}  // namespace dicom
}  // namespace quorvel_tool
