// options.cc -- the option value parsers.
#include "commands/options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "base/error.h"

namespace quorvel_tool {
namespace {

// Turns option text into checked numbers, colours, sizes and planes, or throws a usage error
// naming the option, the text and what was wanted. ParseInteger and ParseReal do the strict number
// reading; the parsers for lists split the text at commas and pass each part to them, and
// ParseByteSize strips its unit first. Bad does not return, so the code after each check can rely
// on it having held.
[[noreturn]] void Bad(const std::string& option, const std::string& text, const std::string& want) {
  throw ToolError(kUsage, option + ": '" + text + "' is not " + want);
}

// Empty fields are kept: "1,,2" gives three parts and empty text gives one. Callers can thus index
// the first part freely, and the number parsers reject the empty ones.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ',') parts.emplace_back();
    else parts.back() += c;
  }
  return parts;
}

std::string Range(double min, double max) {
  char text[96];
  std::snprintf(text, sizeof text, "from %g to %g", min, max);
  return text;
}

}  // namespace

int64_t ParseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max) {
  const std::string want = max == std::numeric_limits<int64_t>::max()
                               ? "an integer from " + std::to_string(min) + " up"
                               : "an integer from " + std::to_string(min) + " to " + std::to_string(max);
  // strtoll skips leading white space and reads empty text as 0, so both are refused before it
  // runs.
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) Bad(option, text, want);
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
  // look like a failure.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Parsing stops at the first character that is not a digit, so "12x" leaves `end` on the x and
  // is refused.
  if (errno != 0 || *end != '\0' || value < min || value > max) Bad(option, text, want);
  return value;
}

double ParseReal(const std::string& option, const std::string& text, double min, double max) {
  const std::string want = "a number " + Range(min, max);
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) Bad(option, text, want);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod accepts "nan" and "inf" and turns 1e999 into infinity. A NaN would pass both range
  // comparisons, so finiteness is tested on its own.
  if (*end != '\0' || !std::isfinite(value) || value < min || value > max) Bad(option, text, want);
  return value;
}

uint32_t ParseColour(const std::string& option, const std::string& text) {
  const std::vector<std::string> parts = Split(text);
  if (parts.size() != 3) Bad(option, text, "a colour R,G,B");
  uint32_t colour = 0;
  // Each part shifts the earlier ones up by a byte, red ending highest: 255,0,255 goes 0xFF,
  // 0xFF00, 0xFF00FF.
  for (const std::string& part : parts) colour = colour << 8 | uint32_t(ParseInteger(option, part, 0, 255));
  return colour;
}

uint64_t ParseByteSize(const std::string& option, const std::string& text) {
  const std::string want = "a size in bytes (with K, M, G or T)";
  if (text.empty()) Bad(option, text, want);
  std::string digits = text;
  uint64_t unit = 1;
  const char last = char(std::toupper(static_cast<unsigned char>(text.back())));
  const std::string units = "KMGT";
  if (units.find(last) != std::string::npos) {
    // The letter's position gives the power of 1024: K is 2^10, G is 2^30. "1.5G" becomes 1.5 *
    // 1073741824 = 1610612736 bytes.
    unit = uint64_t(1) << (10 * (units.find(last) + 1));
    digits.pop_back();
  }
  const double value = ParseReal(option, digits, 0, 1e15);
  const double bytes = value * double(unit);
  // The upper bound lies just below 2^64 (about 1.845e19), as converting a larger double to
  // uint64_t is undefined. Less than one byte is refused, so the result is never 0.
  if (!(bytes >= 1 && bytes < 1.8e19)) Bad(option, text, want);
  return uint64_t(bytes);
}

std::array<double, 3> ParseVoxelSize(const std::string& option, const std::string& text) {
  const std::vector<std::string> parts = Split(text);
  if (parts.size() != 3) Bad(option, text, "a voxel size X,Y,Z");
  std::array<double, 3> size;
  for (int a = 0; a < 3; ++a) {
    size[a] = ParseReal(option, parts[a], 0, 1e9);
    // ParseReal's range includes its lower end, so zero has to be excluded here.
    if (size[a] <= 0) Bad(option, text, "a voxel size X,Y,Z of positive numbers");
  }
  return size;
}

void ParseTolerance(const std::string& option, const std::string& text, GeometryOptions* geometry) {
  const std::vector<std::string> parts = Split(text);
  if (parts.size() > 2) Bad(option, text, "T or T,R (translation in voxels, rotation)");
  geometry->translation = ParseReal(option, parts[0], 0, 0.5);
  // With T alone, the rotation tolerance already in `geometry` stays as it was.
  if (parts.size() == 2) geometry->rotation = ParseReal(option, parts[1], 0, 0.5);
}

PlaneKind ParsePlaneOption(const std::string& option, const std::string& text) {
  const std::optional<PlaneKind> plane = ParsePlane(text);
  if (!plane) Bad(option, text, "axial, coronal or sagittal (or z, y, x)");
  return *plane;
}

}  // namespace quorvel_tool
