// mosaic.cc -- the private header of a mosaic, and its tiles in the patient.
#include "io/dicom/mosaic.h"

#include <cmath>
#include <cstring>

#include "base/error.h"
#include "io/dicom/common.h"
#include "io/dicom/scan.h"

namespace quorvel_tool {
namespace dicom {
namespace {

// A little-endian reader over the block that fails (rather than reads past it) at its end.
class Cursor {
 public:
  explicit Cursor(const std::string& bytes) : bytes_(bytes) {}
  bool U32(uint32_t* out) {
    if (bytes_.size() - at_ < 4 || at_ > bytes_.size()) return false;
    const auto b = [&](size_t k) { return uint32_t(uint8_t(bytes_[at_ + k])); };
    *out = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    at_ += 4;
    return true;
  }
  bool Text(size_t n, std::string* out) {
    if (at_ > bytes_.size() || bytes_.size() - at_ < n) return false;
    *out = Trim(std::string(bytes_.data() + at_, strnlen(bytes_.data() + at_, n)));
    at_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (at_ > bytes_.size() || bytes_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

}  // namespace

MosaicHeader ParseMosaicHeader(const std::string& block) {
  MosaicHeader out;
  Cursor c(block);
  uint32_t tags = 0, unused = 0;
  if (block.compare(0, 4, "SV10") == 0 && !c.Skip(8)) return out;
  if (!c.U32(&tags) || !c.U32(&unused) || tags > 4096) return out;
  for (uint32_t t = 0; t < tags; ++t) {
    std::string name, vr;
    uint32_t vm, syngo, items, mark;
    if (!c.Text(64, &name) || !c.U32(&vm) || !c.Text(4, &vr) || !c.U32(&syngo) || !c.U32(&items) || !c.U32(&mark) ||
        items > 4096)
      return MosaicHeader();
    std::vector<std::string> values;
    for (uint32_t k = 0; k < items; ++k) {
      uint32_t length[4];
      for (uint32_t& l : length)
        if (!c.U32(&l)) return MosaicHeader();
      std::string value;
      if (!c.Text(length[1], &value) || !c.Skip((4 - length[1] % 4) % 4)) return MosaicHeader();
      if (!value.empty()) values.push_back(value);
    }
    int64_t count;
    if (name == "NumberOfImagesInMosaic" && !values.empty() && ParseIntegerString(values[0], &count))
      out.count = count;
    if (name == "SliceNormalVector" && values.size() == 3) {
      std::vector<double> normal(3);
      bool numbers = true;
      for (int k = 0; k < 3; ++k) numbers &= ParseDecimalString(values[size_t(k)], &normal[size_t(k)]);
      if (numbers) out.normal = normal;
    }
  }
  return out;
}

Tiling TilingOf(int64_t count, int64_t rows, int64_t columns, const std::string& path) {
  Tiling t;
  t.count = count;
  t.across = int64_t(std::ceil(std::sqrt(double(std::max<int64_t>(count, 1)))));
  if (t.across * t.across < count) ++t.across;  // where the root rounds down
  t.rows = rows / t.across;
  t.columns = columns / t.across;
  // A mosaic is a whole number of tiles a side; one that is not (a picture resized after
  // the scan) has no tile edges to cut at.
  if (count < 1 || t.rows < 1 || t.columns < 1 || rows % t.across || columns % t.across)
    throw ToolError(kUnsupported, path + ": a mosaic of " + std::to_string(count) + " slices is " +
                                      std::to_string(columns) + " x " + std::to_string(rows) + " pixels, not " +
                                      std::to_string(t.across) + " x " + std::to_string(t.across) +
                                      " whole tiles: its slices cannot be cut out");
  return t;
}

std::vector<Slice> MosaicSlices(const Slice& image, const Tiling& tiling, int64_t rows, int64_t columns,
                                double spacing, const std::optional<std::vector<double>>& normal) {
  const double* o = image.orientation;
  double n[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
  if (normal && (*normal)[0] * n[0] + (*normal)[1] * n[1] + (*normal)[2] * n[2] < 0)
    for (double& v : n) v = -v;
  // Image Position is that of the mosaic's first pixel, as one image centred where each
  // tile is: the first tile's corner lies half the difference of their sizes in.
  const double inColumns = double(columns - tiling.columns) / 2, inRows = double(rows - tiling.rows) / 2;
  std::vector<Slice> out;
  for (int64_t k = 0; k < tiling.count; ++k) {
    Slice s = image;
    s.frame = k;
    for (int c = 0; c < 3; ++c)
      s.position[c] = image.position[c] + o[c] * image.spacing[1] * inColumns + o[c + 3] * image.spacing[0] * inRows +
                      n[c] * spacing * double(k);
    out.push_back(s);
  }
  return out;
}

}  // namespace dicom
}  // namespace quorvel_tool
