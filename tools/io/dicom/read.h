// read.h -- DICOM series in: a directory of files, a DICOMDIR or a single file, read
// through GDCM into the tool's image model.
#ifndef QUORVEL_TOOLS_IO_DICOM_READ_H
#define QUORVEL_TOOLS_IO_DICOM_READ_H

#include <string>
#include <vector>

#include "image/image.h"
#include "image/label_table.h"
#include "io/read_options.h"

namespace quorvel_tool {

// A directory, or a regular file that holds DICOM (DICOMDIR included; with its preamble and
// DICM marker, or without them). Opens nothing that is not a regular file.
bool IsDicomInput(const std::string& path);

// The series found in a DICOM input, in the order --series numbers them.
std::vector<SeriesEntry> ListDicomSeries(const std::string& path, const ReadOptions& options);

// Reads one series as a 3-D image: slices sorted by their position along the slice normal,
// z spacing from those positions, the affine in RAS; the series' Window Center/Width as its
// default window, and what `info` shows of it as the image's facts.
Image ReadDicom(const std::string& path, const ReadOptions& options);

// A label map on the grid of a DICOM series (`like`) as a DICOM Segmentation at `path`, or
// in the directory `path` under a name of its own; returns the file written.
std::string WriteDicomSegmentation(const std::string& path, const Image& like, const uint8_t* voxels,
                                   const LabelTable& labels);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_READ_H
