// arrange.h -- one series as a volume: its slices sorted by position along the slice
// normal (never by file name or instance number), the z spacing from those positions
// (never the Slice Thickness), uneven spacing and gantry tilt found and described.
#ifndef QUORVEL_TOOLS_IO_DICOM_ARRANGE_H
#define QUORVEL_TOOLS_IO_DICOM_ARRANGE_H

#include <string>
#include <vector>

#include "io/dicom/scan.h"

namespace quorvel_tool {
namespace dicom {

struct Volume {
  std::vector<Slice> slices;  // sorted along the normal
  double row[3], column[3], normal[3];
  double dx = 1, dy = 1, dz = 1;
  double step[3];  // from one slice to the next, in LPS
  double origin[3];
  std::string spacingSource;
  std::vector<std::string> notes, issues;  // issues: warnings, or errors with --strict
};

// A slice's name in messages: its file, and its frame in a multi-frame file.
std::string SliceName(const Input& input, const Slice& s);

// The series' slices in order, its grid in LPS, and what deserves a warning (`issues`:
// errors with --strict). Series that are not one volume are exit 4.
Volume Arrange(const Input& input, const Series& series);

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_ARRANGE_H
