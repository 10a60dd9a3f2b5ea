// image.cc -- the model's small parts: type names, the voxel size of an affine.
#include "image/image.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/size.h"

namespace quorvel_tool {

const char* TypeName(VoxelType type) {
  switch (type) {
    case VoxelType::kUint8: return "uint8";
    case VoxelType::kInt8: return "int8";
    case VoxelType::kUint16: return "uint16";
    case VoxelType::kInt16: return "int16";
    case VoxelType::kUint32: return "uint32";
    case VoxelType::kInt32: return "int32";
    case VoxelType::kUint64: return "uint64";
    case VoxelType::kInt64: return "int64";
    case VoxelType::kFloat32: return "float32";
    case VoxelType::kFloat64: break;
  }
  return "float64";
}

size_t TypeSize(VoxelType type) {
  switch (type) {
    case VoxelType::kUint8:
    case VoxelType::kInt8: return 1;
    case VoxelType::kUint16:
    case VoxelType::kInt16: return 2;
    case VoxelType::kUint32:
    case VoxelType::kInt32:
    case VoxelType::kFloat32: return 4;
    default: return 8;
  }
}

bool Geometry::VoxelSizeUsable() const {
  for (double v : voxel)
    if (!std::isfinite(v) || v <= 0) return false;
  // The product is tested separately because usable sizes can still underflow or overflow
  // together: three sizes of 1e-150 multiply to 0.
  const double volume = voxel[0] * voxel[1] * voxel[2];
  return std::isfinite(volume) && volume > 0;
}

bool Geometry::AffineFinite() const {
  for (const auto& row : affine)
    for (double v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

std::string Geometry::DimensionsText() const {
  return std::to_string(dim[0]) + " x " + std::to_string(dim[1]) + " x " + std::to_string(dim[2]);
}

const uint8_t* Image::AllVoxels() const {
  if (!data_ && source_) {
    const size_t bytes = Voxels() * TypeSize(type);
    // The non-throwing new lets a failed allocation be reported as a ToolError with the path and
    // size. An empty volume still gets one byte, so that data_ is not null and the read is not
    // repeated.
    std::unique_ptr<uint8_t[]> all(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
    if (!all) throw ToolError(kUnsupported, path + ": cannot allocate " + ByteSize(bytes) + " for its voxels");
    source_->Read(0, geometry.dim[2], all.get());
    // data_ is set only after Read returns, so a failed read leaves the image on demand as before.
    // Clearing the slices then invalidates pointers that StoredSlice gave out from them.
    data_ = std::move(all);
    slices_.clear();
  }
  return data_.get();
}

const uint8_t* Image::StoredSlice(int64_t z) const {
  const size_t bytes = geometry.PlaneVoxels() * TypeSize(type);
  if (data_ || !source_) return data_.get() + size_t(z) * bytes;
  for (size_t i = 0; i < slices_.size(); ++i) {
    if (slices_[i].z != z) continue;
    // Moves the slice just used to the back, so the front is the one to evict. The byte buffers
    // move with their entries, so pointers into them stay valid.
    if (i + 1 != slices_.size()) std::rotate(slices_.begin() + std::ptrdiff_t(i), slices_.begin() + std::ptrdiff_t(i) + 1, slices_.end());
    return slices_.back().bytes.data();
  }
  std::vector<uint8_t> reuse;
  // The evicted slice's buffer is reused for the new one, saving an allocation. The entry is added
  // only after Read succeeds, so a failed read is never cached.
  if (slices_.size() >= kKeptSlices) {
    reuse = std::move(slices_.front().bytes);
    slices_.erase(slices_.begin());
  }
  reuse.resize(bytes);
  source_->Read(z, 1, reuse.data());
  slices_.push_back({z, std::move(reuse)});
  return slices_.back().bytes.data();
}

bool VoxelSizeOfAffine(const double a[3][4], double voxel[3]) {
  const auto length = [&](int c) { return std::sqrt(a[0][c] * a[0][c] + a[1][c] * a[1][c] + a[2][c] * a[2][c]); };
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  // For columns (2, 0, 0), (0, 2, 0) and (1, 0, 3) the determinant is 12 and z is 12 / 4 = 3, not
  // the third column's length of about 3.16.
  const double x = length(0), y = length(1), z = std::fabs(det) / (x * y);
  // A zero x or y makes z infinite or NaN, which is refused here before voxel is written.
  if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && x > 0 && y > 0 && z > 0)) return false;
  voxel[0] = x;
  voxel[1] = y;
  voxel[2] = z;
  return true;
}

}  // namespace quorvel_tool
