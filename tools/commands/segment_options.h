// segment_options.h -- the option values of grow, interpolate and components: voxels and
// points as X,Y,Z, value ranges as LO:HI, boxes, connectivity, and the mask bytes they
// work on.
#ifndef QUORVEL_TOOLS_COMMANDS_SEGMENT_OPTIONS_H
#define QUORVEL_TOOLS_COMMANDS_SEGMENT_OPTIONS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/grow.h"
#include "image/image.h"
#include "image/value_range.h"

namespace quorvel_tool {

// X,Y,Z voxel indices (whether they lie in an image is the operation's check).
std::array<int64_t, 3> ParseVoxel(const std::string& option, const std::string& text);
// X,Y,Z finite numbers.
std::array<double, 3> ParsePoint(const std::string& option, const std::string& text);
// LO:HI, finite, lower end first (LO equal to HI is the one value).
ValueRange ParseRange(const std::string& option, const std::string& text);
// X0:X1,Y0:Y1,Z0:Z1 voxels, both ends included.
VoxelBox ParseBox(const std::string& option, const std::string& text);
// 6 or 26.
int ParseConnectivity(const std::string& option, const std::string& text);

// The storage-order label bytes of a whole label map (values 0 to 255, exit 4 otherwise).
std::vector<uint8_t> LabelBytes(const Image& mask);

// The volume in mm3 of per-slice counts on a grid, through the library (the improved
// variant unless `simple`); the voxel size must be usable (exit 4 otherwise).
double VolumeMm3(const Image& image, const std::vector<int64_t>& sliceCounts, bool simple = false);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_COMMANDS_SEGMENT_OPTIONS_H
