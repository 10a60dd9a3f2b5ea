// value_range.h -- a range of scaled values (HU for CT) that a voxel must lie in, tested on
// stored values: the intensity bound of the brushes and of region growing.
#ifndef QUORVEL_TOOLS_IMAGE_VALUE_RANGE_H
#define QUORVEL_TOOLS_IMAGE_VALUE_RANGE_H

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "image/image.h"

namespace quorvel_tool {

// lower <= value <= upper, both ends included; a non-finite value is never inside.
struct ValueRange {
  double lower = 0, upper = 0;
  bool Contains(double scaled) const { return scaled >= lower && scaled <= upper; }
};

// The test of one stored type: a table of every value for 8- and 16-bit integers (a grow
// tests each voxel it reaches, often more than once), the scaled value otherwise.
template <class T>
class InRange {
 public:
  InRange(const Image& image, const ValueRange& range) : image_(image), range_(range) {
    if constexpr (kTabled) {
      table_.resize(size_t(1) << (8 * sizeof(T)));
      for (size_t key = 0; key < table_.size(); ++key)
        table_[key] = range.Contains(image.Scaled(double(T(std::make_unsigned_t<T>(key)))));
    }
  }
  bool operator()(T stored) const {
    if constexpr (kTabled) {
      return table_[std::make_unsigned_t<T>(stored)];
    } else {
      const double scaled = image_.Scaled(double(stored));
      return std::isfinite(scaled) && range_.Contains(scaled);
    }
  }

 private:
  static constexpr bool kTabled = std::is_integral<T>::value && sizeof(T) <= 2;
  const Image& image_;
  ValueRange range_;
  std::vector<uint8_t> table_;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_VALUE_RANGE_H
