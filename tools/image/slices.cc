// slices.cc -- plane conversions for the library calls.
#include "image/slices.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace quorvel_tool {
namespace {

template <class T>
bool NonFinite(T stored) {
  if constexpr (std::is_floating_point<T>::value) {
    return !std::isfinite(stored);
  } else {
    return false;
  }
}

// An unscaled integer voxel as an int64, where it fits: the exact path for labels.
template <class T>
bool AsInt64(const Image& image, T stored, int64_t* out) {
  if (image.scaled) return false;
  if constexpr (std::is_floating_point<T>::value) {
    return false;
  } else if constexpr (std::is_same<T, uint64_t>::value) {
    if (stored > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = int64_t(stored);
    return true;
  } else {
    *out = int64_t(stored);
    return true;
  }
}

// ForEachVoxel for the finite voxels; a non-finite one writes 0 and is counted.
template <class Out, class F>
size_t ForEachFinite(const Image& image, const Plane& plane, Out* out, F&& f) {
  size_t nonFinite = 0;
  ForEachVoxel(image, plane, [&](size_t i, auto stored) {
    if (NonFinite(stored)) {
      ++nonFinite;
      out[i] = 0;
    } else {
      f(i, stored);
    }
  });
  return nonFinite;
}

std::string Text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

}  // namespace

int64_t SliceOfPlane(const Image& image, const Plane& plane) {
  if (plane.width <= 0 || plane.height <= 0) return -1;
  const int64_t last[2] = {(plane.width - 1) * plane.colStride, (plane.height - 1) * plane.rowStride};
  const int64_t low = plane.base + std::min<int64_t>(0, last[0]) + std::min<int64_t>(0, last[1]);
  const int64_t high = plane.base + std::max<int64_t>(0, last[0]) + std::max<int64_t>(0, last[1]);
  const int64_t size = int64_t(image.geometry.PlaneVoxels());
  if (size <= 0 || low < 0 || low / size != high / size) return -1;
  return low / size;
}

size_t MarkPlane(const Image& image, const Plane& plane, std::optional<double> threshold, uint8_t* out) {
  return ForEachFinite(image, plane, out, [&](size_t i, auto stored) {
    const double value = image.Scaled(double(stored));
    out[i] = threshold ? value >= *threshold : value != 0;
  });
}

int64_t LabelValue(const Image& image, double scaled) {
  if (!(scaled == std::floor(scaled)) || std::fabs(scaled) > 9.0e15)
    throw ToolError(kUnsupported, image.path + ": value " + Text(scaled) + " is not an integer label");
  return int64_t(scaled);
}

void LabelBytePlane(const Image& image, const Plane& plane, uint8_t* out) {
  ForEachVoxel(image, plane, [&](size_t i, auto stored) {
    int64_t exact;
    if (AsInt64(image, stored, &exact) && exact >= 0 && exact <= 255) {
      out[i] = uint8_t(exact);
      return;
    }
    const double value = NonFinite(stored) ? 0 : image.Scaled(double(stored));
    if (!(value >= 0 && value <= 255 && value == std::floor(value)))
      throw ToolError(kUnsupported, image.path + ": value " + Text(value) + " is not a label from 0 to 255");
    out[i] = uint8_t(value);
  });
}

size_t LabelPlane(const Image& image, const Plane& plane, int64_t* out) {
  return ForEachFinite(image, plane, out, [&](size_t i, auto stored) {
    if (!AsInt64(image, stored, &out[i])) out[i] = LabelValue(image, image.Scaled(double(stored)));
  });
}

void ScaledRange(const Image& image, const Plane& plane, double* lowest, double* highest) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  ForEachVoxel(image, plane, [&](size_t, auto stored) {
    const double value = image.Scaled(double(stored));
    if (std::isfinite(value)) {
      lo = std::min(lo, value);
      hi = std::max(hi, value);
    }
  });
  if (lo > hi) lo = hi = 0;
  *lowest = lo;
  *highest = hi;
}

Samples WindowedSamples(const Image& image, const Plane& plane, double lower, double upper) {
  Samples samples;
  samples.values.resize(plane.Pixels());
  // Stored samples serve when every one fits int16 and the window does too. A negative
  // slope reverses the order of stored values, so they are negated first: the picture
  // then shows what the scaled values say.
  const double sign = image.slope < 0 ? -1 : 1;
  bool fits = image.IsInteger();
  if (fits) {
    ForEachVoxel(image, plane, [&](size_t i, auto stored) {
      const double value = sign * double(stored);
      if (value < -32768 || value > 32767) fits = false;
      else samples.values[i] = int16_t(value);
    });
  }
  if (fits) {
    // The library's integer window gives the grey of the real one only when the bounds
    // fall on stored values.
    const double storedLower = sign * (lower - image.intercept) / image.slope;
    const double storedUpper = sign * (upper - image.intercept) / image.slope;
    const auto usable = [](double bound) {
      return bound >= -32768 && bound <= 32767 && std::fabs(bound - std::round(bound)) <= 1e-9 * (1 + std::fabs(bound));
    };
    if (usable(storedLower) && usable(storedUpper)) {
      samples.lower = int16_t(std::round(storedLower));
      samples.upper = int16_t(std::round(storedUpper));
      return samples;
    }
  }
  // The grey each value shows through the window, by the library's own rule: 0 at or
  // below the lower bound, 255 at or above the upper one, the truncated fraction between.
  samples.stored = false;
  samples.lower = 0;
  samples.upper = 255;
  ForEachVoxel(image, plane, [&](size_t i, auto stored) {
    const double value = image.Scaled(double(stored));
    int16_t grey;
    if (!std::isfinite(value)) {
      ++samples.nonFinite;
      grey = 0;
    } else if (value <= lower) {
      grey = 0;
    } else if (value >= upper) {
      grey = 255;
    } else {
      grey = int16_t(std::min(254.0, std::floor((value - lower) * 255 / (upper - lower))));
    }
    samples.values[i] = grey;
  });
  return samples;
}

}  // namespace quorvel_tool
