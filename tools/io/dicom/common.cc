// common.cc -- the DICOM reader's shared helpers.
#include "io/dicom/common.h"

#include <gdcmTrace.h>

#include <cstdio>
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
