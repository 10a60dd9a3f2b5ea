// segmentation.h -- DICOM Segmentations both ways: one read as a label map (its segments
// as labels with their names and colours), and a label map on a DICOM series' grid written
// as one that references the series and its slices (through DCMTK's dcmseg).
#ifndef QUORVEL_TOOLS_IO_DICOM_SEGMENTATION_H
#define QUORVEL_TOOLS_IO_DICOM_SEGMENTATION_H

#include <cstdint>
#include <string>

#include "image/image.h"
#include "image/label_table.h"
#include "io/dicom/scan.h"
#include "io/read_options.h"

namespace quorvel_tool {
namespace dicom {

// Fills `image` (path and format set) with the Segmentation that `series` holds: each
// segment a label, the value its Tracking ID holds where every segment's is a distinct
// whole number (how WriteSegmentation keeps a label's value), its Segment Number otherwise.
// A FRACTIONAL one is marked where the fraction is at least one half, with a note; where
// segments overlap, the first in the file's order keeps the voxel, with a note. On
// options.reference's grid each frame is placed where it lies (exit 5 where it lies on
// none of its voxels, or where the Segmentation was drawn on another series); without it,
// the grid spans the frames.
void ReadSegmentation(const Input& input, const Series& series, const ReadOptions& options, Image* image);

// Writes `voxels` (bytes on the grid of `like`, x fastest) as a BINARY Segmentation: one
// segment per label present, named and coloured from `labels`, each frame one label's
// slice, referencing the slice it was drawn on. `like` must be a DICOM series as the reader
// returned it (exit 2 otherwise). Through the checked writer; returns nothing partial.
void WriteSegmentation(const std::string& path, const Image& like, const uint8_t* voxels, const LabelTable& labels);

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_SEGMENTATION_H
