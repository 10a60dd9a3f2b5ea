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
  std::vector<Slice> slices;  // of the chosen volume, sorted along the normal
  int64_t volumes = 1;        // of one grid in the series, each position once in each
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
// errors with --strict). A series of several volumes on one grid (each position repeated
// as often) gives volume `volume` (exit 5 where it has fewer), in the order of their
// Acquisition and Instance Numbers; other series that are not one volume are exit 4.
Volume Arrange(const Input& input, const Series& series, int64_t volume);

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_ARRANGE_H
