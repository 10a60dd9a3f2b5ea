// decode.h -- a series' pixel data decoded into the image's voxels: every compressed
// frame's own header checked against the file's first, and the decoding done in a child
// process, so that a decoder that fails on a damaged frame ends in a one-line error.
#ifndef QUORVEL_TOOLS_IO_DICOM_DECODE_H
#define QUORVEL_TOOLS_IO_DICOM_DECODE_H

#include <cstdint>
#include <vector>

#include "image/image.h"
#include "io/dicom/arrange.h"

namespace quorvel_tool {
namespace dicom {

// Fills image->data_ with the volume's slices in z order: stored samples, or with `toFloat`
// each slice's scaled values as float32. The volume's size is checked against `maxBytes`
// before anything is allocated.
void Decode(const Input& input, const Volume& v, bool toFloat, uint64_t maxBytes, Image* image);

// A Segmentation's frames, one byte per pixel (its bit, or its stored fraction), frame after
// frame. Read here, not by a decoder: native (deflated or not) and RLE data only.
std::vector<uint8_t> SegmentationFrames(const FileFacts& f, uint64_t maxBytes);

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_DECODE_H
