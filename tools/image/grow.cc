// grow.cc -- breadth-first region growing over a visited bit per voxel of the box.
#include "image/grow.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace quorvel_tool {
namespace {

// One bit per voxel of the box, from calloc: the pages a small region never reaches are
// never touched, so a grow on a large volume costs what the region costs.
class Visited {
 public:
  // The extra word covers the remainder of the division and keeps the request above zero bytes for
  // an empty box. The zeroed memory means no voxel is marked yet.
  explicit Visited(size_t voxels) : bits_(static_cast<uint64_t*>(std::calloc(voxels / 64 + 1, 8))) {
    if (!bits_) throw ToolError(kUnsupported, "out of memory for a region of " + std::to_string(voxels) + " voxels");
  }
  ~Visited() { std::free(bits_); }
  // The destructor frees bits_, so a copy would lead to freeing the same memory twice.
  Visited(const Visited&) = delete;
  Visited& operator=(const Visited&) = delete;
  // Marks the voxel; true if it was not marked before.
  bool Mark(size_t i) {
    // The high part of the index picks the word and the low six bits the bit: voxel 130 is bit 2
    // of word 2.
    uint64_t& word = bits_[i >> 6];
    const uint64_t bit = uint64_t(1) << (i & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  uint64_t* bits_;
};

std::string RangeText(const Image& image, const ValueRange& range) {
  char text[96];
  std::snprintf(text, sizeof text, "%g..%g%s%s", range.lower, range.upper, image.valueUnit.empty() ? "" : " ",
                image.valueUnit.c_str());
  return text;
}

template <class T>
Region GrowTyped(const Image& image, const T* voxels, const GrowOptions& o, const VoxelBox& box) {
  const Geometry& g = image.geometry;
  const InRange<T> inRange(image, o.range);
  const int64_t nx = g.dim[0];
  const size_t plane = g.PlaneVoxels();
  int64_t size[3];
  for (int a = 0; a < 3; ++a) size[a] = box.upper[a] - box.lower[a] + 1;
  // The bits cover only the box, so they are indexed by position within it, while region.voxels
  // and the voxel array use indices of the whole image. With a box starting at x = 10, voxel x =
  // 12 in its first row has local index 2.
  Visited visited(size_t(size[0]) * size_t(size[1]) * size_t(size[2]));
  const auto local = [&](int64_t x, int64_t y, int64_t z) {
    return (size_t(z - box.lower[2]) * size_t(size[1]) + size_t(y - box.lower[1])) * size_t(size[0]) +
           size_t(x - box.lower[0]);
  };
  Region region;
  for (const auto& s : o.seeds) {
    const size_t index = size_t(s[2]) * plane + size_t(s[1] * nx + s[0]);
    if (!inRange(voxels[index])) {
      char value[64];
      std::snprintf(value, sizeof value, "%g", image.Scaled(double(voxels[index])));
      throw ToolError(kMismatch, image.path + ": the seed " + VoxelText(s) + " has the value " + value +
                                     ", outside the range " + RangeText(image, o.range));
    }
    // A seed given twice is stored once, because the second Mark returns false.
    if (visited.Mark(local(s[0], s[1], s[2]))) region.voxels.push_back(index);
  }
  const int reach = o.connectivity == 26 ? 1 : 0;
  size_t layerBegin = 0, layerEnd = region.voxels.size();
  region.layers = 1;
  // If the seeds alone exceed the limit, not even the first layer fits, so the region comes back
  // empty with zero layers. A count equal to the limit is accepted.
  if (o.maxVoxels && layerEnd > *o.maxVoxels) {
    region.voxels.clear();
    region.layers = 0;
    region.stopped = true;
    return region;
  }
  while (layerBegin < layerEnd) {
    // region.voxels is both the result and the queue. The range [layerBegin, layerEnd) stays fixed
    // while neighbours are appended behind it, which keeps the layers apart. Elements are read by
    // index since push_back may move the storage.
    for (size_t n = layerBegin; n < layerEnd; ++n) {
      const size_t index = region.voxels[n];
      // Undoes the storage index: with nx = 4 and plane = 20, index 69 gives z = 3, rest = 9, y =
      // 2 and x = 1.
      const int64_t z = int64_t(index / plane), rest = int64_t(index % plane), y = rest / nx, x = rest % nx;
      for (int64_t dz = -1; dz <= 1; ++dz) {
        const int64_t zz = z + dz;
        if (zz < box.lower[2] || zz > box.upper[2]) continue;
        for (int64_t dy = -1; dy <= 1; ++dy) {
          const int64_t yy = y + dy;
          if (yy < box.lower[1] || yy > box.upper[1]) continue;
          for (int64_t dx = -1; dx <= 1; ++dx) {
            // steps counts the axes that change: 0 is the voxel itself, 1 a face neighbour, 2 an
            // edge and 3 a corner. Only faces pass when reach is 0.
            const int64_t xx = x + dx, steps = (dx != 0) + (dy != 0) + (dz != 0);
            if (steps == 0 || (reach == 0 && steps > 1) || xx < box.lower[0] || xx > box.upper[0]) continue;
            const size_t next = size_t(zz) * plane + size_t(yy * nx + xx);
            // Mark changes the bits, so it comes last: only voxels in range are marked, and each
            // is queued once.
            if (!inRange(voxels[next]) || !visited.Mark(local(xx, yy, zz))) continue;
            region.voxels.push_back(next);
          }
        }
      }
      // Cutting back to layerEnd drops the whole unfinished layer. With a limit of 10 and layers
      // of 1, 6 and 18 voxels, the region ends with 7 voxels and 2 layers. Testing after each
      // voxel bounds the excess to one voxel's neighbours.
      if (o.maxVoxels && region.voxels.size() > *o.maxVoxels) {
        region.voxels.resize(layerEnd);
        region.stopped = true;
        return region;
      }
    }
    layerBegin = layerEnd;
    layerEnd = region.voxels.size();
    if (layerEnd > layerBegin) ++region.layers;
  }
  return region;
}

}  // namespace

std::string VoxelText(const std::array<int64_t, 3>& v) {
  return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]);
}

Region Grow(const Image& image, const GrowOptions& o) {
  if (o.connectivity != 6 && o.connectivity != 26)
    throw ToolError(kUsage, "connectivity must be 6 or 26, not " + std::to_string(o.connectivity));
  if (o.seeds.empty()) throw ToolError(kUsage, "a grow needs at least one seed");
  // Written as a negation so that a NaN end is refused as well.
  if (!(o.range.lower <= o.range.upper)) throw ToolError(kUsage, "the range is empty: its lower end comes first");
  const Geometry& g = image.geometry;
  VoxelBox box;
  for (int a = 0; a < 3; ++a) box.upper[a] = g.dim[a] - 1;
  const VoxelBox whole = box;
  if (o.box) {
    // A box that misses the image ends up with lower above upper and contains no seed, so the
    // checks below throw before GrowTyped computes its sizes. They also keep its seed indices
    // inside the voxel array.
    for (int a = 0; a < 3; ++a) {
      box.lower[a] = std::max(box.lower[a], o.box->lower[a]);
      box.upper[a] = std::min(box.upper[a], o.box->upper[a]);
    }
  }
  for (const auto& s : o.seeds) {
    if (!whole.Contains(s))
      throw ToolError(kMismatch, image.path + ": the seed " + VoxelText(s) + " lies outside the image of " +
                                     g.DimensionsText() + " voxels");
    if (!box.Contains(s)) throw ToolError(kMismatch, image.path + ": the seed " + VoxelText(s) + " lies outside the box");
  }
  return image.Visit([&](const auto* voxels) { return GrowTyped(image, voxels, o, box); });
}

}  // namespace quorvel_tool
