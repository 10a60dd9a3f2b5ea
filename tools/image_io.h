// image_io.h -- NIfTI volumes and PNG images for the quorvel tool. Outputs are written
// to a temporary file beside the target and renamed on success: no partial output.
#ifndef QUORVEL_TOOLS_IMAGE_IO_H
#define QUORVEL_TOOLS_IMAGE_IO_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel_tool {

// A NIfTI-1 or NIfTI-2 volume: its header and its voxels as int64 values (scaling not
// applied), x fastest, then y, then z (further dimensions are refused).
struct Volume {
  std::string path;
  int64_t nx = 0, ny = 0, nz = 0;
  double dx = 1, dy = 1, dz = 1;  // voxel size in the file's units
  std::string units;              // "mm", "m", "um" or "unknown"
  double mmPerUnit = 1;           // 1 for mm and unknown
  int datatype = 0;
  std::string datatypeName;
  double slope = 1, intercept = 0;  // scaled value = slope * stored + intercept
  bool scaled = false;              // the header sets a scaling
  int orientation[3] = {0, 0, 0};   // per voxel axis, a NIFTI_L2R ... NIFTI_S2I code
  std::vector<int64_t> values;
  std::shared_ptr<void> header;  // the library's image, for writing with the same geometry

  size_t Voxels() const { return size_t(nx) * size_t(ny) * size_t(nz); }
};

// Reads a volume; integer datatypes only (floating types are refused, naming the file).
Volume ReadVolume(const std::string& path);

// Writes bytes with the geometry of `like` as an unsigned 8-bit volume.
void WriteMask(const std::string& path, const Volume& like, const std::vector<uint8_t>& bytes);

// A PNG as 3-byte pixels in blue, green, red order.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgr;
};
Picture ReadPng(const std::string& path);
void WritePng(const std::string& path, const Picture& picture);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_IO_H
