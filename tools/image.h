// image.h -- the tool's image model: a header, a geometry and one 3-D volume of voxels in
// their stored type, read once. Commands convert a plane at a time into what a library
// call needs (mask bytes, int16 samples) through the helpers of slices.h.
#ifndef QUORVEL_TOOLS_IMAGE_H
#define QUORVEL_TOOLS_IMAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nifti2_io.h"
#include "output_file.h"
#include "tool_error.h"

namespace quorvel_tool {

struct DicomSeries;  // dicom_io.h

enum class VoxelType { kUint8, kInt8, kUint16, kInt16, kUint32, kInt32, kUint64, kInt64, kFloat32, kFloat64 };

struct Geometry {
  int64_t dim[3] = {1, 1, 1};
  // Voxel (i, j, k) to world, in the file's spatial unit: the sform, else the qform, else
  // the voxel size alone.
  double affine[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  const char* affineSource = "pixdim";  // "sform", "qform" or "pixdim"
  // The voxel size: |pixdim|, or the affine's column lengths where the two disagree.
  double voxel[3] = {1, 1, 1};
  std::string units = "unknown";  // "mm", "m", "um" or "unknown" (millimetres assumed)
  double mmPerUnit = 1;

  size_t Voxels() const { return size_t(dim[0]) * size_t(dim[1]) * size_t(dim[2]); }
  size_t PlaneVoxels() const { return size_t(dim[0]) * size_t(dim[1]); }
  bool VoxelSizeUsable() const;
  std::string DimensionsText() const;  // "181 x 217 x 181"
};

class Image {
 public:
  std::string path;
  int niftiVersion = 1;
  Geometry geometry;
  int64_t volumes = 1;  // 3-D volumes along the fourth dimension
  int64_t volume = 0;   // the one held
  VoxelType type = VoxelType::kUint8;
  std::string typeName;
  bool scaled = false;  // value = slope * stored + intercept
  double slope = 1, intercept = 0;
  std::vector<std::string> headerNotes;  // disagreements in the header, for `info` and warnings
  std::shared_ptr<const nifti_image> header;  // niftilib's view of the header (no data)
  std::shared_ptr<const DicomSeries> dicom;   // the series an image read from DICOM came from

  bool HasData() const { return data_ != nullptr; }
  bool IsInteger() const { return type != VoxelType::kFloat32 && type != VoxelType::kFloat64; }
  size_t Voxels() const { return geometry.Voxels(); }
  double Scaled(double stored) const { return scaled ? slope * stored + intercept : stored; }

  // Calls f(const T* voxels) with the voxels in their stored type.
  template <class F>
  decltype(auto) Visit(F&& f) const;

  // Filled by the reader.
  std::unique_ptr<uint8_t[]> data_;
};

struct ReadOptions {
  // A constructor keeps `{false, 0}` free of missing-initializer warnings.
  ReadOptions(bool data_ = true, int64_t volume_ = 0, std::string series_ = {})
      : data(data_), volume(volume_), series(std::move(series_)) {}
  bool data = true;    // false: the header and geometry only
  int64_t volume = 0;  // which 3-D volume of a 4-D file
  std::string series;  // which series of a DICOM input (else --series, else its only one)
};

// The largest amount of voxel data one image may claim (--max-memory); by default half of
// physical memory. A larger claim is refused before anything is allocated.
void SetMemoryLimit(uint64_t bytes);
uint64_t MemoryLimit();
std::string ByteSize(uint64_t bytes);  // "2.89 GB"

// Reads a NIfTI-1 or NIfTI-2 image (.nii, .nii.gz, or a .hdr/.img pair), or a DICOM
// series (a directory, a DICOMDIR or a file: dicom_io.h). Only regular
// files are opened; the claimed size is checked against the file and the memory limit
// before allocating, and compressed data is inflated against that bound.
Image ReadImage(const std::string& path, const ReadOptions& options = {});

// Writes unsigned 8-bit voxels (x fastest) with the geometry of `like`, through the
// checked writer: NIfTI-2 if `like` is, or if a dimension needs it.
void WriteLabelImage(const std::string& path, OutputKind kind, const Image& like, const uint8_t* voxels);

template <class F>
decltype(auto) Image::Visit(F&& f) const {
  const uint8_t* p = data_.get();
  switch (type) {
    case VoxelType::kUint8: return f(reinterpret_cast<const uint8_t*>(p));
    case VoxelType::kInt8: return f(reinterpret_cast<const int8_t*>(p));
    case VoxelType::kUint16: return f(reinterpret_cast<const uint16_t*>(p));
    case VoxelType::kInt16: return f(reinterpret_cast<const int16_t*>(p));
    case VoxelType::kUint32: return f(reinterpret_cast<const uint32_t*>(p));
    case VoxelType::kInt32: return f(reinterpret_cast<const int32_t*>(p));
    case VoxelType::kUint64: return f(reinterpret_cast<const uint64_t*>(p));
    case VoxelType::kInt64: return f(reinterpret_cast<const int64_t*>(p));
    case VoxelType::kFloat32: return f(reinterpret_cast<const float*>(p));
    case VoxelType::kFloat64: break;
  }
  return f(reinterpret_cast<const double*>(p));
}

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_H
