// segment_options.cc -- the parsers and helpers of the segmentation commands.
#include "commands/segment_options.h"

#include "commands/options.h"
#include "image/geometry.h"
#include "image/library_calls.h"
#include "image/slices.h"
#include "image/view.h"

namespace quorvel_tool {
namespace {

// Empty parts are kept, so callers can check the shape by counting: "1,,3" gives three parts,
// "1,2," gives three with the last empty, and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) parts.emplace_back();
    else parts.back() += c;
  }
  return parts;
}

[[noreturn]] void Bad(const std::string& option, const std::string& text, const std::string& want) {
  throw ToolError(kUsage, option + ": '" + text + "' is not " + want);
}

}  // namespace

std::array<int64_t, 3> ParseVoxel(const std::string& option, const std::string& text) {
  const std::vector<std::string> parts = Split(text, ',');
  if (parts.size() != 3) Bad(option, text, "a voxel X,Y,Z");
  std::array<int64_t, 3> voxel;
  // Negative indices pass, and the limit of 2^40 either way leaves ample room for 64-bit
  // arithmetic on them later. An empty part goes to ParseInteger like any other.
  for (int a = 0; a < 3; ++a) voxel[a] = ParseInteger(option, parts[size_t(a)], -(int64_t(1) << 40), int64_t(1) << 40);
  return voxel;
}

std::array<double, 3> ParsePoint(const std::string& option, const std::string& text) {
  const std::vector<std::string> parts = Split(text, ',');
  if (parts.size() != 3) Bad(option, text, "a point X,Y,Z in mm");
  std::array<double, 3> point;
  for (int a = 0; a < 3; ++a) point[a] = ParseReal(option, parts[size_t(a)], -1e9, 1e9);
  return point;
}

ValueRange ParseRange(const std::string& option, const std::string& text) {
  const std::vector<std::string> parts = Split(text, ':');
  // Both ends have to be written: "5:" splits into "5" and an empty part and is refused, not taken
  // as open-ended. A minus sign is no obstacle, as in "-5:10".
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) Bad(option, text, "a range LO:HI");
  const ValueRange range{ParseReal(option, parts[0], -1e300, 1e300), ParseReal(option, parts[1], -1e300, 1e300)};
  // Equal ends pass, so "7:7" selects a single value while "10:5" stops here.
  if (range.lower > range.upper)
    throw ToolError(kUsage, option + ": '" + text + "' is an empty range: the lower end comes first, LO:HI");
  return range;
}

VoxelBox ParseBox(const std::string& option, const std::string& text) {
  const std::vector<std::string> axes = Split(text, ',');
  if (axes.size() != 3) Bad(option, text, "a box X0:X1,Y0:Y1,Z0:Z1");
  VoxelBox box;
  for (int a = 0; a < 3; ++a) {
    // Each axis is split a second time: "0:9,0:9,2:2" gives lower 0,0,2 and upper 9,9,2, which is
    // one slice of 10 by 10 voxels.
    const std::vector<std::string> ends = Split(axes[size_t(a)], ':');
    if (ends.size() != 2) Bad(option, text, "a box X0:X1,Y0:Y1,Z0:Z1");
    box.lower[a] = ParseInteger(option, ends[0], 0, int64_t(1) << 40);
    box.upper[a] = ParseInteger(option, ends[1], 0, int64_t(1) << 40);
    if (box.lower[a] > box.upper[a])
      throw ToolError(kUsage, option + ": '" + text + "' is an empty box: each axis's lower end comes first");
  }
  return box;
}

int ParseConnectivity(const std::string& option, const std::string& text) {
  // The text itself is compared, not a parsed number, so "06" or "+6" is refused.
  if (text != "6" && text != "26") Bad(option, text, "6 or 26");
  return text == "6" ? 6 : 26;
}

std::vector<uint8_t> LabelBytes(const Image& mask) {
  const Geometry& g = mask.geometry;
  std::vector<uint8_t> bytes(mask.Voxels());
  // Each slice is written at z times the voxels of a plane, so the result is contiguous with z
  // varying slowest. The conversion to size_t comes before the multiplication.
  for (int64_t z = 0; z < g.dim[2]; ++z)
    LabelBytePlane(mask, StoragePlane(g, OwnLayout(g), z), bytes.data() + size_t(z) * g.PlaneVoxels());
  return bytes;
}

// The library gets the spacing in header units and single precision, and its result is scaled to
// mm3 afterwards: with 1000 mm per unit the factor is 1e9. VolumeFromCounts takes the improved
// variant as true, hence the negated `simple`.
double VolumeMm3(const Image& image, const std::vector<int64_t>& sliceCounts, bool simple) {
  const Geometry& g = image.geometry;
  if (!g.VoxelSizeUsable()) throw ToolError(kUnsupported, image.path + ": the voxel size is unusable for volumes");
  const float spacing[3] = {float(g.voxel[0]), float(g.voxel[1]), float(g.voxel[2])};
  return VolumeFromCounts(sliceCounts, spacing, !simple).volume * g.mmPerUnit * g.mmPerUnit * g.mmPerUnit;
}

}  // namespace quorvel_tool
