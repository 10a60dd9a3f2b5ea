// options.h -- strict parsing of the tool's option values: every number range-checked, a
// usage error (exit 2) naming the option otherwise.
#ifndef QUORVEL_TOOLS_COMMANDS_OPTIONS_H
#define QUORVEL_TOOLS_COMMANDS_OPTIONS_H

#include <array>
#include <cstdint>
#include <string>

#include "image/geometry.h"
#include "image/view.h"

namespace quorvel_tool {

int64_t ParseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max);
// A finite number from min to max.
double ParseReal(const std::string& option, const std::string& text, double min, double max);
// R,G,B with each from 0 to 255, as 0x00RRGGBB.
uint32_t ParseColour(const std::string& option, const std::string& text);
// Bytes, with an optional K, M, G or T (binary) suffix.
uint64_t ParseByteSize(const std::string& option, const std::string& text);
// X,Y,Z, each finite and positive.
std::array<double, 3> ParseVoxelSize(const std::string& option, const std::string& text);
// T or T,R: the translation (of a voxel) and rotation tolerances.
void ParseTolerance(const std::string& option, const std::string& text, GeometryOptions* geometry);
// An anatomical plane: axial, coronal or sagittal, or z, y or x.
PlaneKind ParsePlaneOption(const std::string& option, const std::string& text);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_COMMANDS_OPTIONS_H
