// decode.h -- a series' pixel data as the image's voxels, read when a command asks for its
// slices: native data from the files' own bytes, compressed frames (each one's own header
// checked against the file's first) decoded in child processes, so that a decoder that
// fails on a damaged frame ends in a one-line error.
#ifndef QUORVEL_TOOLS_IO_DICOM_DECODE_H
#define QUORVEL_TOOLS_IO_DICOM_DECODE_H

#include <cstdint>
#include <vector>

#include "image/image.h"
#include "io/dicom/arrange.h"

namespace quorvel_tool {
namespace dicom {

// Gives `image` a source of the volume's slices in z order: stored samples, or with
// `toFloat` each slice's scaled values as float32. A read decodes only the files that hold
// the slices it asks for. The volume's size is checked against `maxBytes` here.
void SetSliceSource(const Input& input, const Volume& v, bool toFloat, uint64_t maxBytes, Image* image);

// A Segmentation's frames, one byte per pixel (its bit, or its stored fraction), frame after
// frame. Read here, not by a decoder: native (deflated or not) and RLE data only.
std::vector<uint8_t> SegmentationFrames(const FileFacts& f, uint64_t maxBytes);

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_DECODE_H
