// measure_test.cc -- volume measurement through the exported operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <cstdint>
#include <limits>
#include <vector>

#include "quorvel.h"

namespace {

using VolumeFn = decltype(&E_CalculateMaskVolume);

struct Stack {
  int32_t width, height;
  std::vector<std::vector<uint8_t>> planes;
  std::vector<uint8_t*> pointers;

  Stack(int32_t w, int32_t h, int32_t slices)
      : width(w), height(h), planes(slices, std::vector<uint8_t>(size_t(w) * h)) {
    for (auto& p : planes) pointers.push_back(p.data());
  }
  uint8_t* const* data() { return pointers.data(); }
  // Writes into the plane in place: the pointers handed out stay valid.
  void Set(size_t s, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), planes[s].begin());
  }
};

struct Result {
  int32_t slices;
  double volume;
};

Result Measure(VolumeFn fn, Stack& stack, int32_t sliceCount, float sx, float sy,
               float thickness, float reserved = 0.0f) {
  // Poisoned so that a result the call fails to write shows.
  Result r{-77, -77.0};
  fn(stack.data(), stack.width, stack.height, sliceCount, sx, sy, reserved, thickness,
     &r.slices, &r.volume);
  return r;
}

TEST(MaskVolume, WorkedExampleAgreesInBothVariants) {
  // Three 2x2 slices with 1, 0 and 4 marked bytes; marks of any value count once.
  Stack stack(2, 2, 3);
  stack.Set(0, {0, 255, 0, 0});
  stack.Set(2, {1, 2, 3, 255});
  for (VolumeFn fn : {&E_CalculateMaskVolume, &E_CalculateMaskVolumeImprovedVersion}) {
    const Result r = Measure(fn, stack, 3, 0.5f, 0.5f, 2.0f);
    EXPECT_EQ(r.slices, 2);
    // 2.0 * (0.25 + 1.0): the improved variant no longer weighs pixelSpacingX twice.
    EXPECT_EQ(r.volume, 2.5);
  }
}

TEST(MaskVolume, EmptyOrNonPositiveCountsWriteZeros) {
  struct Case { int32_t w, h, slices; };
  const Case cases[] = {{0, 2, 2}, {2, 0, 2}, {2, 2, 0}, {2, 2, -1}, {-2, -2, 2}, {-2, 2, 2}};
  Stack stack(2, 2, 2);
  stack.Set(0, {1, 1, 1, 1});
  stack.Set(1, {1, 1, 1, 1});
  for (const Case& c : cases) {
    for (VolumeFn fn : {&E_CalculateMaskVolume, &E_CalculateMaskVolumeImprovedVersion}) {
      Result r{-77, -77.0};
      fn(stack.data(), c.w, c.h, c.slices, 1.0f, 1.0f, 0.0f, 1.0f, &r.slices, &r.volume);
      EXPECT_EQ(r.slices, 0) << c.w << "x" << c.h << "x" << c.slices;
      EXPECT_EQ(r.volume, 0.0) << c.w << "x" << c.h << "x" << c.slices;
    }
  }
}

TEST(MaskVolume, AllEmptyStackIgnoresNonFiniteThickness) {
  Stack stack(3, 3, 4);
  for (float thickness : {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()}) {
    for (VolumeFn fn : {&E_CalculateMaskVolume, &E_CalculateMaskVolumeImprovedVersion}) {
      const Result r = Measure(fn, stack, 4, 0.7f, 0.7f, thickness);
      EXPECT_EQ(r.slices, 0);
      EXPECT_EQ(r.volume, 0.0);
      EXPECT_FALSE(std::signbit(r.volume));
    }
  }
}

TEST(MaskVolume, ReservedArgumentChangesNothing) {
  Stack stack(5, 3, 3);
  stack.planes[0][4] = 9;
  std::fill(stack.planes[2].begin(), stack.planes[2].end(), 1);
  for (VolumeFn fn : {&E_CalculateMaskVolume, &E_CalculateMaskVolumeImprovedVersion}) {
    const Result base = Measure(fn, stack, 3, 0.3f, 0.9f, 1.25f, 0.0f);
    for (float reserved : {1.0f, -1e30f, std::numeric_limits<float>::quiet_NaN()}) {
      const Result r = Measure(fn, stack, 3, 0.3f, 0.9f, 1.25f, reserved);
      EXPECT_EQ(r.slices, base.slices);
      EXPECT_EQ(r.volume, base.volume);
    }
  }
}

// Many slices of inexact area: the simple variant's running sum is rounded to single
// after every slice, the improved variant's total is double. Beyond 512 non-empty
// slices the improved variant goes on summing.
TEST(MaskVolume, RoundingOfRunningSumsOverADeepStack) {
  const int32_t kSlices = 1500;
  Stack stack(4, 4, kSlices);
  for (int32_t s = 0; s < kSlices; ++s)
    for (int32_t i = 0; i <= s % 7; ++i) stack.planes[s][i * 2] = uint8_t(s | 1);

  const float sx = 0.1f, sy = 0.3f, thickness = 1.7f;
  float singleSum = 0.0f;
  double doubleSum = 0.0, improved = 0.0;
  for (int32_t s = 0; s < kSlices; ++s) {
    const double n = s % 7 + 1;
    singleSum = float((n * sx) * sy + singleSum);
    doubleSum = (n * sx) * sy + doubleSum;
    improved = double(thickness) * double(float((n * sx) * sy)) + improved;
  }

  const Result simple = Measure(&E_CalculateMaskVolume, stack, kSlices, sx, sy, thickness);
  EXPECT_EQ(simple.slices, kSlices);
  EXPECT_EQ(simple.volume, double(thickness) * singleSum);
  // The single-precision running sum is observable: a double sum gives other bits.
  EXPECT_NE(simple.volume, double(thickness) * doubleSum);

  const Result better =
      Measure(&E_CalculateMaskVolumeImprovedVersion, stack, kSlices, sx, sy, thickness);
  EXPECT_EQ(better.slices, kSlices);
  EXPECT_EQ(better.volume, improved);
}

TEST(MaskVolume, EmptySlicesAreSkippedBetweenMarkedOnes) {
  Stack stack(3, 2, 6);
  stack.planes[1][5] = 1;
  stack.planes[4][0] = 1;
  stack.planes[4][1] = 1;
  for (VolumeFn fn : {&E_CalculateMaskVolume, &E_CalculateMaskVolumeImprovedVersion}) {
    const Result r = Measure(fn, stack, 6, 2.0f, 0.5f, 4.0f);
    EXPECT_EQ(r.slices, 2);
    EXPECT_EQ(r.volume, 12.0);
    // Slices past sliceCount are not read.
    EXPECT_EQ(Measure(fn, stack, 4, 2.0f, 0.5f, 4.0f).slices, 1);
  }
}

}  // namespace
