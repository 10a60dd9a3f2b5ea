// slices.cc -- plane conversions for the library calls.
#include "image/slices.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <type_traits>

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

// Calls f(row, at) for every row of the plane: `row` points at its first voxel (the
// next is colStride away) and `at` is the pixel index it starts at. As ForEachVoxel, a
// plane within one storage slice reads that slice alone.
template <class F>
void ForEachRow(const Image& image, const Plane& plane, F&& f) {
  const auto rows = [&](const auto* voxels, int64_t base) {
    for (int64_t r = 0; r < plane.height; ++r) f(voxels + (base + r * plane.rowStride), size_t(r) * size_t(plane.width));
  };
  const int64_t z = image.Whole() ? -1 : SliceOfPlane(image, plane);
  if (z >= 0)
    image.VisitSlice(z, [&](const auto* voxels) { rows(voxels, plane.base - z * int64_t(image.geometry.PlaneVoxels())); });
  else
    image.Visit([&](const auto* voxels) { rows(voxels, plane.base); });
}

// Stored integers in the order of their values, as unsigned keys, and back.
template <class T>
uint64_t KeyOf(T v) {
  if constexpr (std::is_signed<T>::value) return uint64_t(int64_t(v)) ^ (uint64_t(1) << 63);
  else return uint64_t(v);
}
template <class T>
T FromKey(uint64_t key) {
  if constexpr (std::is_signed<T>::value) return T(int64_t(key ^ (uint64_t(1) << 63)));
  else return T(key);
}

// The key of the first stored value where `holds` is true, given that it is false and
// then true along the values; none where it never holds.
template <class T, class P>
std::optional<uint64_t> FirstKey(P&& holds) {
  uint64_t lo = KeyOf(std::numeric_limits<T>::lowest()), hi = KeyOf(std::numeric_limits<T>::max());
  if (!holds(FromKey<T>(hi))) return std::nullopt;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (holds(FromKey<T>(mid))) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Which stored integers a mark rule marks. value = slope * stored + intercept never falls
// as stored rises (nor rises, for a negative slope), rounding included, so the values at
// least a threshold are a run of stored values, and so are those equal to 0: marked is
// inside a run [lo, hi] of keys, or outside it. Found by bisection with the very
// expression MarkPlane evaluates, so every voxel gets the mark that expression gives it.
template <class T>
struct IntegerMarks {
  bool empty = true;  // the run holds no value
  uint64_t lo = 0, hi = 0;
  bool inside = true;
};
template <class T>
IntegerMarks<T> MarksOf(const Image& image, std::optional<double> threshold) {
  const uint64_t bottom = KeyOf(std::numeric_limits<T>::lowest()), top = KeyOf(std::numeric_limits<T>::max());
  const auto value = [&](T v) { return image.Scaled(double(v)); };
  // The run of keys from the first where `from` holds to the last before `beyond` does.
  const auto run = [&](std::optional<uint64_t> first, std::optional<uint64_t> after, IntegerMarks<T>* m) {
    m->empty = !first || (after && *after <= *first);
    if (m->empty) return;
    m->lo = *first;
    m->hi = after ? *after - 1 : top;
  };
  IntegerMarks<T> m;
  if (!threshold && !image.scaled) {
    m.empty = false;
    m.lo = m.hi = KeyOf(T(0));
    m.inside = false;
  } else if (threshold) {
    const double t = *threshold;
    if (image.slope > 0) {
      run(FirstKey<T>([&](T v) { return value(v) >= t; }), std::nullopt, &m);
    } else {  // at least t up to the first value below it
      const std::optional<uint64_t> below = FirstKey<T>([&](T v) { return !(value(v) >= t); });
      run(value(std::numeric_limits<T>::lowest()) >= t ? std::optional<uint64_t>(bottom) : std::nullopt, below, &m);
    }
  } else {
    // The zero run: from the first value at least (at most) 0 to the last at most (least).
    m.inside = false;
    const bool rising = image.slope > 0;
    run(FirstKey<T>([&](T v) { return rising ? value(v) >= 0 : value(v) <= 0; }),
        FirstKey<T>([&](T v) { return rising ? value(v) > 0 : value(v) < 0; }), &m);
  }
  return m;
}

// MarkPlane for integer voxels: a typed loop over each row, no double on the way.
template <class T>
void MarkIntegers(const Image& image, const Plane& plane, std::optional<double> threshold, uint8_t* out) {
  const IntegerMarks<T> m = MarksOf<T>(image, threshold);
  const T lo = FromKey<T>(m.lo), hi = FromKey<T>(m.hi);
  const bool empty = m.empty, inside = m.inside;
  ForEachRow(image, plane, [&](const auto* voxels, size_t at) {
    const T* row = reinterpret_cast<const T*>(voxels);
    uint8_t* o = out + at;
    const int64_t n = plane.width, step = plane.colStride;
    if (empty) {
      std::fill(o, o + n, uint8_t(!inside));
    } else if (step == 1) {
      for (int64_t c = 0; c < n; ++c) o[c] = uint8_t((row[c] >= lo && row[c] <= hi) == inside);
    } else {
      for (int64_t c = 0; c < n; ++c) o[c] = uint8_t((row[c * step] >= lo && row[c * step] <= hi) == inside);
    }
  });
}

// LabelBytePlane for unscaled integer voxels: 0 to 255 as they are, the first other value
// (in pixel order) an error.
template <class T>
void IntegerLabelBytes(const Image& image, const Plane& plane, uint8_t* out) {
  ForEachRow(image, plane, [&](const auto* voxels, size_t at) {
    const T* row = reinterpret_cast<const T*>(voxels);
    uint8_t* o = out + at;
    const int64_t n = plane.width, step = plane.colStride;
    bool bad = false;
    for (int64_t c = 0; c < n; ++c) {
      const T v = row[c * step];
      bad |= KeyOf(v) - KeyOf(T(0)) > 255;
      o[c] = uint8_t(v);
    }
    if (!bad) return;
    for (int64_t c = 0; c < n; ++c) {
      const T v = row[c * step];
      if (KeyOf(v) - KeyOf(T(0)) > 255)
        throw ToolError(kUnsupported, image.path + ": value " + Text(double(v)) + " is not a label from 0 to 255");
    }
  });
}

// LabelPlane for unscaled integer voxels: widened as they are (a uint64 beyond int64 is
// an error, as LabelValue says).
template <class T>
void IntegerLabels(const Image& image, const Plane& plane, int64_t* out) {
  ForEachRow(image, plane, [&](const auto* voxels, size_t at) {
    const T* row = reinterpret_cast<const T*>(voxels);
    int64_t* o = out + at;
    const int64_t n = plane.width, step = plane.colStride;
    if (step == 1) {
      for (int64_t c = 0; c < n; ++c) o[c] = int64_t(row[c]);
    } else {
      for (int64_t c = 0; c < n; ++c) o[c] = int64_t(row[c * step]);
    }
    if constexpr (std::is_same<T, uint64_t>::value) {
      for (int64_t c = 0; c < n; ++c)
        if (row[c * step] > uint64_t(std::numeric_limits<int64_t>::max())) LabelValue(image, double(row[c * step]));
    }
  });
}

// Calls f(T{}) with the image's stored integer type; false for real voxels.
template <class F>
bool WithIntegerType(const Image& image, F&& f) {
  switch (image.type) {
    case VoxelType::kUint8: f(uint8_t()); return true;
    case VoxelType::kInt8: f(int8_t()); return true;
    case VoxelType::kUint16: f(uint16_t()); return true;
    case VoxelType::kInt16: f(int16_t()); return true;
    case VoxelType::kUint32: f(uint32_t()); return true;
    case VoxelType::kInt32: f(int32_t()); return true;
    case VoxelType::kUint64: f(uint64_t()); return true;
    case VoxelType::kInt64: f(int64_t()); return true;
    default: return false;
  }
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
  if (WithIntegerType(image, [&](auto t) { MarkIntegers<decltype(t)>(image, plane, threshold, out); })) return 0;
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

const uint8_t* StoredBytePlane(const Image& image, const Plane& plane) {
  if (image.type != VoxelType::kUint8 || image.scaled || plane.colStride != 1 || plane.rowStride != plane.width ||
      image.geometry.PlaneVoxels() != plane.Pixels() || plane.base % int64_t(plane.Pixels()) != 0)
    return nullptr;
  return image.StoredSlice(plane.base / int64_t(plane.Pixels()));
}

void LabelBytePlane(const Image& image, const Plane& plane, uint8_t* out) {
  if (!image.scaled && WithIntegerType(image, [&](auto t) { IntegerLabelBytes<decltype(t)>(image, plane, out); })) return;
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
  if (!image.scaled && WithIntegerType(image, [&](auto t) { IntegerLabels<decltype(t)>(image, plane, out); })) return 0;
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
