// common.cc -- the DICOM reader's shared helpers.
#include "io/dicom/common.h"

#include <gdcmTrace.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace quorvel_tool {
namespace dicom {

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string Millimetres(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g mm", value);
  return text;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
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
    if (exponent == 0) return false;
  }
  if (k != s.size()) return false;
  // What remains is a form strtod reads exactly as written: no hexadecimal, no words.
  const double v = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseIntegerString(const std::string& text, int64_t* value) {
  const std::string s = Inner(text);
  size_t k = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++k;
  if (k == s.size()) return false;
  int64_t v = 0;
  for (; k < s.size(); ++k) {
    if (!Digit(s[k])) return false;
    v = v * 10 + (s[k] - '0');
    if (v > (int64_t(1) << 53)) return false;
  }
  *value = negative ? -v : v;
  return true;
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

bool KnownSyntax(const std::string& uid) { return TransferSyntaxName(uid) != uid; }

void QuietGdcm() {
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
