// differential_test.cc -- every vector form against the plain form, bit for bit, per
// instruction set: sizes around every vector width, unaligned starts, sentinels after
// every output, awkward weights, and aliasing the contract allows.
//
// Inputs are placed so that they end exactly where their allocation ends, so the
// sanitizer build catches any read past them; outputs carry sentinel bytes after them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSentinel = 37;
constexpr uint8_t kSentinelByte = 0xC7;

// Sizes around 16- and 32-byte vectors, 12- and 16-pixel blocks and the 255-step counter
// widening, plus a large odd one.
const size_t kSizes[] = {0,  1,  2,  3,  5,  7,  8,  11, 12, 13, 15, 16, 17,  19,  23,  24,
                         25, 31, 32, 33, 35, 36, 37, 40, 47, 48, 49, 63, 64,  65,  67,  95,
                         96, 97, 99, 127, 128, 129, 131, 160, 255, 256, 257, 1021, 4099, 40963};
const size_t kOffsets[] = {0, 1, 3};

uint64_t BaseSeed() {
  const char* env = std::getenv("QUORVEL_TEST_SEED");
  return env ? std::strtoull(env, nullptr, 0) : 20261222u;
}

// A buffer of n bytes starting `offset` bytes into its allocation and ending at its end.
struct Input {
  Bytes storage;
  size_t offset;
  Input(size_t n, size_t off) : storage(off + n), offset(off) {}
  uint8_t* data() { return storage.data() + offset; }
  size_t size() const { return storage.size() - offset; }
};

// An output of n bytes followed by sentinels.
struct Output {
  Bytes storage;
  size_t offset, n;
  Output(size_t size, size_t off, uint8_t fill) : storage(off + size + kSentinel, kSentinelByte), offset(off), n(size) {
    std::memset(storage.data() + off, fill, size);
  }
  uint8_t* data() { return storage.data() + offset; }
};

class Differential : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    if (!IsaAvailable(GetParam())) GTEST_SKIP() << IsaName(GetParam()) << " not on this CPU";
  }
  std::mt19937_64 Rng(size_t salt) const {
    const uint64_t seed = BaseSeed() * 1000003u + salt;
    return std::mt19937_64(seed);
  }
  std::string Where(size_t n, size_t off, const char* what = "") const {
    return std::string(IsaName(GetParam())) + " n=" + std::to_string(n) + " offset=" +
           std::to_string(off) + " seed=" + std::to_string(BaseSeed()) + " " + what;
  }
};

// Mask bytes in runs, mostly zero, sometimes dense, with any non-zero value.
void FillMask(std::mt19937_64& rng, uint8_t* p, size_t n, double zeroShare) {
  std::bernoulli_distribution zero(zeroShare);
  size_t i = 0;
  while (i < n) {
    const size_t run = 1 + rng() % 40;
    const bool z = zero(rng);
    for (size_t k = 0; k < run && i < n; ++k, ++i) p[i] = z ? 0 : uint8_t(1 + rng() % 255);
  }
}

const double kZeroShares[] = {1.0, 0.9, 0.5, 0.0};

TEST_P(Differential, CountMarkedAndVolumes) {
  size_t salt = 0;
  for (size_t n : kSizes) {
    for (size_t off : kOffsets) {
      for (double zeros : kZeroShares) {
        auto rng = Rng(++salt);
        Input plane(n, off);
        FillMask(rng, plane.data(), n, zeros);
        EXPECT_EQ(CountMarkedKernel(GetParam())(plane.data(), 0, n), CountMarked_Plain(plane.data(), 0, n))
            << Where(n, off);
      }
    }
  }
  // A plane of all marked bytes longer than 255 steps of counters, then both volumes.
  Bytes full(255 * 4 * 32 * 2 + 77, 9);
  EXPECT_EQ(CountMarkedKernel(GetParam())(full.data(), 0, full.size()), full.size());
  auto rng = Rng(++salt);
  const int32_t w = 37, h = 29, slices = 9;
  std::vector<Bytes> stack(slices, Bytes(size_t(w) * h));
  std::vector<uint8_t*> pointers;
  for (auto& s : stack) {
    FillMask(rng, s.data(), s.size(), 0.8);
    pointers.push_back(s.data());
  }
  for (float spacing : {0.1f, 0.7f, 1.0f}) {
    int32_t fastCount, plainCount;
    double fastVolume, plainVolume;
    CalculateMaskVolume(GetParam(), pointers.data(), w, h, slices, spacing, 0.3f, 1.7f, &fastCount, &fastVolume);
    CalculateMaskVolume(Isa::plain, pointers.data(), w, h, slices, spacing, 0.3f, 1.7f, &plainCount, &plainVolume);
    EXPECT_EQ(fastCount, plainCount);
    EXPECT_EQ(std::memcmp(&fastVolume, &plainVolume, sizeof(double)), 0);
    CalculateMaskVolumeImproved(GetParam(), pointers.data(), w, h, slices, spacing, 0.3f, 1.7f, &fastCount, &fastVolume);
    CalculateMaskVolumeImproved(Isa::plain, pointers.data(), w, h, slices, spacing, 0.3f, 1.7f, &plainCount, &plainVolume);
    EXPECT_EQ(fastCount, plainCount);
    EXPECT_EQ(std::memcmp(&fastVolume, &plainVolume, sizeof(double)), 0);
  }
}

TEST_P(Differential, SetEqual) {
  size_t salt = 100000;
  for (size_t n : kSizes) {
    for (size_t off : kOffsets) {
      for (double zeros : kZeroShares) {
        for (uint8_t value : {uint8_t(0), uint8_t(1), uint8_t(200)}) {
          auto rng = Rng(++salt);
          Output fast(n, off, 0), plain(n, off, 0);
          FillMask(rng, fast.data(), n, zeros);
          std::memcpy(plain.data(), fast.data(), n);
          SetEqualKernel(GetParam())(fast.data(), value, 0, n);
          SetEqual_Plain(plain.data(), value, 0, n);
          EXPECT_EQ(fast.storage, plain.storage) << Where(n, off);
        }
      }
    }
  }
}

TEST_P(Differential, MergeAndPriority) {
  size_t salt = 200000;
  for (size_t n : kSizes) {
    for (size_t off : kOffsets) {
      for (int32_t count : {0, 1, 3, 8, 17}) {
        auto rng = Rng(++salt);
        // Two slices per source; the composition uses slice 0 of every source.
        std::vector<Input> planes;
        for (int32_t l = 0; l < 2 * count; ++l) {
          planes.emplace_back(n, off);
          FillMask(rng, planes.back().data(), n, kZeroShares[rng() % 4]);
        }
        std::vector<std::vector<uint8_t*>> volumes(count);
        std::vector<uint8_t**> sources;
        std::vector<uint8_t*> firstSlices;
        for (int32_t l = 0; l < count; ++l) {
          volumes[l] = {planes[2 * l].data(), planes[2 * l + 1].data()};
          firstSlices.push_back(planes[2 * l].data());
        }
        for (auto& v : volumes) sources.push_back(v.data());
        const uint8_t value = uint8_t(rng());
        for (size_t slice = 0; slice < 2; ++slice) {
          Output fast(n, off, 0x5A), plain(n, off, 0x5A);
          MergeSliceKernel(GetParam())(sources.data(), count, slice, fast.data(), value, 0, n);
          MergeSlice_Plain(sources.data(), count, slice, plain.data(), value, 0, n);
          EXPECT_EQ(fast.storage, plain.storage) << Where(n, off, "merge");
        }
        Output fast(n, off, 0x5A), plain(n, off, 0x5A);
        PriorityKernel(GetParam())(firstSlices.data(), count, fast.data(), 0, n);
        Priority_Plain(firstSlices.data(), count, plain.data(), 0, n);
        EXPECT_EQ(fast.storage, plain.storage) << Where(n, off, "priority");
      }
    }
  }
}

TEST_P(Differential, MergeAndPriorityInPlace) {
  size_t salt = 300000;
  for (size_t n : kSizes) {
    auto rng = Rng(++salt);
    Bytes a(n), b(n), c(n);
    FillMask(rng, a.data(), n, 0.6);
    FillMask(rng, b.data(), n, 0.6);
    FillMask(rng, c.data(), n, 0.6);
    for (int target = 0; target < 3; ++target) {
      Bytes fastPlanes[3] = {a, b, c}, plainPlanes[3] = {a, b, c};
      uint8_t* fastSlices[3] = {fastPlanes[0].data(), fastPlanes[1].data(), fastPlanes[2].data()};
      uint8_t* plainSlices[3] = {plainPlanes[0].data(), plainPlanes[1].data(), plainPlanes[2].data()};
      MakeOrderOfHighPriorityMask(GetParam(), fastSlices, 3, fastSlices[target], int32_t(n), 1);
      MakeOrderOfHighPriorityMask(Isa::plain, plainSlices, 3, plainSlices[target], int32_t(n), 1);
      EXPECT_EQ(fastPlanes[target], plainPlanes[target]) << Where(n, 0, "priority in place");

      Bytes fastMerge[3] = {a, b, c}, plainMerge[3] = {a, b, c};
      uint8_t* fv[3] = {fastMerge[0].data(), fastMerge[1].data(), fastMerge[2].data()};
      uint8_t* pv[3] = {plainMerge[0].data(), plainMerge[1].data(), plainMerge[2].data()};
      uint8_t* fastVolumes[3][1] = {{fv[0]}, {fv[1]}, {fv[2]}};
      uint8_t* plainVolumes[3][1] = {{pv[0]}, {pv[1]}, {pv[2]}};
      uint8_t** fastSources[3] = {fastVolumes[0], fastVolumes[1], fastVolumes[2]};
      uint8_t** plainSources[3] = {plainVolumes[0], plainVolumes[1], plainVolumes[2]};
      MergeMaskVolume(GetParam(), fastSources, fastVolumes[target], 4, 3, int32_t(n), 1, 1);
      MergeMaskVolume(Isa::plain, plainSources, plainVolumes[target], 4, 3, int32_t(n), 1, 1);
      EXPECT_EQ(fastMerge[target], plainMerge[target]) << Where(n, 0, "merge in place");
    }
  }
}

// Colour images drawn from a few colours, with near misses of the key colour in each
// byte, so that matches and non-matches interleave at every position.
void FillPixels(std::mt19937_64& rng, uint8_t* p, size_t n, size_t bpp, uint32_t key) {
  size_t i = 0;
  while (i < n) {
    const size_t run = 1 + rng() % 9;
    const uint32_t choice = uint32_t(rng() % 6);
    uint32_t rgb = key;
    if (choice == 1) rgb = key ^ 0x000001;
    if (choice == 2) rgb = key ^ 0x000100;
    if (choice == 3) rgb = key ^ 0x800000;
    if (choice >= 4) rgb = uint32_t(rng()) & 0xFFFFFF;
    for (size_t k = 0; k < run && i < n; ++k, ++i) {
      uint8_t* px = p + i * bpp;
      px[0] = uint8_t(rgb);
      px[1] = uint8_t(rgb >> 8);
      px[2] = uint8_t(rgb >> 16);
      for (size_t j = 3; j < bpp; ++j) px[j] = uint8_t(rng());
    }
  }
}

TEST_P(Differential, Capture) {
  size_t salt = 400000;
  for (size_t n : kSizes) {
    for (size_t off : kOffsets) {
      for (size_t bpp : {3, 4, 5}) {
        auto rng = Rng(++salt);
        const uint32_t rgb = uint32_t(rng()) & 0xFFFFFF;
        Input pixels(n * bpp, off);
        FillPixels(rng, pixels.data(), n, bpp, rgb);
        Output fast(n, off, 0), plain(n, off, 0);
        FillMask(rng, fast.data(), n, 0.5);
        std::memcpy(plain.data(), fast.data(), n);
        const uint8_t value = uint8_t(rng());
        CaptureKernel(GetParam())(pixels.data(), bpp, rgb, fast.data(), value, 0, n);
        Capture_Plain(pixels.data(), bpp, rgb, plain.data(), value, 0, n);
        EXPECT_EQ(fast.storage, plain.storage) << Where(n, off) << "bpp=" << bpp;
      }
    }
  }
}

// Kernels take [begin, end) of whole planes: a range that starts inside the planes must
// touch exactly its own elements, as the plain form does.
TEST_P(Differential, RangesInsidePlanes) {
  auto rng = Rng(800000);
  const size_t n = 1000;
  Bytes a(4 * n), b(4 * n), colours(4 * n);
  FillMask(rng, a.data(), a.size(), 0.5);
  FillMask(rng, b.data(), b.size(), 0.5);
  FillPixels(rng, colours.data(), n, 4, 0x123456);
  uint8_t* planes[2] = {a.data(), b.data()};
  uint8_t* slice0[1] = {a.data()};
  uint8_t* slice1[1] = {b.data()};
  uint8_t** sources[2] = {slice0, slice1};
  for (size_t begin : {1, 5, 33, 100}) {
    for (size_t end : {begin, begin + 1, begin + 97, n}) {
      const std::string where = Where(end - begin, begin, "range");
      EXPECT_EQ(CountMarkedKernel(GetParam())(a.data(), begin, end), CountMarked_Plain(a.data(), begin, end)) << where;
      Bytes fast = b, plain = b;
      SetEqualKernel(GetParam())(fast.data(), 7, begin, end);
      SetEqual_Plain(plain.data(), 7, begin, end);
      EXPECT_EQ(fast, plain) << where << " set equal";
      fast = plain = Bytes(n, 0x5A);
      MergeSliceKernel(GetParam())(sources, 2, 0, fast.data(), 3, begin, end);
      MergeSlice_Plain(sources, 2, 0, plain.data(), 3, begin, end);
      EXPECT_EQ(fast, plain) << where << " merge";
      fast = plain = Bytes(n, 0x5A);
      PriorityKernel(GetParam())(planes, 2, fast.data(), begin, end);
      Priority_Plain(planes, 2, plain.data(), begin, end);
      EXPECT_EQ(fast, plain) << where << " priority";
      for (size_t bpp : {3, 4}) {
        fast = plain = Bytes(n, 0x5A);
        CaptureKernel(GetParam())(colours.data(), bpp, 0x123456, fast.data(), 9, begin, end);
        Capture_Plain(colours.data(), bpp, 0x123456, plain.data(), 9, begin, end);
        EXPECT_EQ(fast, plain) << where << " capture bpp=" << bpp;
      }
    }
  }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kWeights[] = {0.0f,  1.0f,   0.5f,    0.3f,        0.999f, -0.0f,   -0.25f,
                          1.75f, 3.0f,   -7.5f,   1048576.0f,  1048577.0f, 1e8f, -1e8f,
                          1e30f, 1e-30f, kNaN,    kInf,        -kInf};

TEST_P(Differential, Render) {
  struct Window { int16_t upper, lower; };
  const Window windows[] = {{240, -160}, {100, 0}, {40, 40}, {10, 40}, {32767, -32768},
                            {-32767, -32768}, {3, 1}, {2000, -1000}};
  size_t salt = 500000;
  for (size_t n : kSizes) {
    for (size_t off : kOffsets) {
      auto rng = Rng(++salt);
      const Window w = windows[rng() % (sizeof windows / sizeof windows[0])];
      const float opacity = kWeights[rng() % (sizeof kWeights / sizeof kWeights[0])];
      // Samples at and around the window bounds and anywhere in range.
      Input sampleBytes(n * 2, off * 2);
      int16_t* samples = reinterpret_cast<int16_t*>(sampleBytes.data());
      for (size_t p = 0; p < n; ++p) {
        const int pick = int(rng() % 4);
        int v = pick == 0 ? w.lower + int(rng() % 5) - 2 : pick == 1 ? w.upper + int(rng() % 5) - 2
              : pick == 2 ? w.lower + int(rng() % (uint64_t(std::abs(w.upper - w.lower)) + 1))
                          : int(int16_t(rng()));
        if (v < -32768) v = -32768;
        if (v > 32767) v = 32767;
        samples[p] = int16_t(v);
      }
      // Labels 0..5 only, unlabelled runs most common; the tables hold only entries
      // for what occurs, so a lookup ahead of need would read past them.
      Input labels(n, off);
      FillMask(rng, labels.data(), n, 0.7);
      for (size_t p = 0; p < n; ++p) labels.data()[p] %= 6;
      Bytes labelColorIndex = {0, 1, 2, 3, 1, 4};
      std::vector<uint32_t> colorTable = {uint32_t(rng() % 2) * 0x00203040u, 0xFF0000FFu,
                                          0x00FFFFFFu, 0xFF000000u, uint32_t(rng())};
      Output fast(3 * n, off, 0), plain(3 * n, off, 0);
      MakePixelData(GetParam(), samples, int32_t(n), 1, labels.data(), colorTable.data(),
                    labelColorIndex.data(), opacity, w.upper, w.lower, fast.data());
      MakePixelData(Isa::plain, samples, int32_t(n), 1, labels.data(), colorTable.data(),
                    labelColorIndex.data(), opacity, w.upper, w.lower, plain.data());
      EXPECT_EQ(fast.storage, plain.storage)
          << Where(n, off) << "opacity=" << opacity << " window=" << w.lower << ".." << w.upper;
    }
  }
}

TEST_P(Differential, RenderEveryWeight) {
  // Every weight over every grey level and colour component: in short runs of three
  // labels, in blocks of one label, and in blocks of two (a coloured run starting at
  // every offset), since each takes its own way through the vector form.
  const size_t n = 4099 + 3 * 1024 + 32 * 256;
  std::vector<int16_t> samples(n);
  Bytes labels(n);
  for (size_t p = 0; p < n; ++p) {
    samples[p] = int16_t(p < 4099 ? int(p % 300) - 20 : int(p % 256));
    const size_t q = p - 4099;
    labels[p] = p < 4099 ? uint8_t(p / 7 % 3)
              : q < 3 * 1024 ? uint8_t(q / 1024)
                             : uint8_t(q % 32 < q / 32 % 32 ? 0 : 1 + q / 1024 % 2);
  }
  uint32_t colorTable[3] = {0, 0x00FF7F01, 0x12345678};
  uint8_t labelColorIndex[3] = {0, 1, 2};
  std::vector<float> opacities(std::begin(kWeights), std::end(kWeights));
  // Opacities in [0, 1] whose digits are not short.
  for (float o : {0.4f, 0.1f, 0.37140226f, 0.99999994f, 1e-7f, 0.75f}) opacities.push_back(o);
  for (float opacity : opacities) {
    Bytes fast(3 * n), plain(3 * n);
    MakePixelData(GetParam(), samples.data(), int32_t(n), 1, labels.data(), colorTable, labelColorIndex,
                  opacity, 255, 0, fast.data());
    MakePixelData(Isa::plain, samples.data(), int32_t(n), 1, labels.data(), colorTable, labelColorIndex,
                  opacity, 255, 0, plain.data());
    EXPECT_EQ(fast, plain) << IsaName(GetParam()) << " opacity=" << opacity;
  }
}

TEST_P(Differential, RenderEverySampleOfAWindow) {
  // The vector division estimates the quotient in single precision and corrects it by
  // one: spans of 115 need the upward correction, 52912 and 54668 the downward one.
  struct Window { int16_t upper, lower; };
  // Spans up to 8192 take a quotient estimate that needs no correction: both sides of
  // that boundary are here too.
  const Window windows[] = {{115, 0},   {32767, -20145}, {32767, -21901}, {32767, -32768},
                            {2, 0},     {8192, 0},       {8193, 0},       {7000, -1193}};
  for (const Window& w : windows) {
    std::vector<int16_t> samples;
    for (int v = w.lower - 2; v <= w.upper + 2 && v <= 32767; ++v) samples.push_back(int16_t(v));
    const Bytes labels(samples.size(), 0);
    const uint32_t colorTable[1] = {0};
    const uint8_t labelColorIndex[1] = {0};
    Bytes fast(3 * samples.size()), plain(3 * samples.size());
    MakePixelData(GetParam(), samples.data(), int32_t(samples.size()), 1, labels.data(), colorTable,
                  labelColorIndex, 0.5f, w.upper, w.lower, fast.data());
    MakePixelData(Isa::plain, samples.data(), int32_t(samples.size()), 1, labels.data(), colorTable,
                  labelColorIndex, 0.5f, w.upper, w.lower, plain.data());
    EXPECT_EQ(fast, plain) << IsaName(GetParam()) << " window " << w.lower << ".." << w.upper;
  }
}

TEST_P(Differential, RenderEverySpanOfLargeSlices) {
  // Large slices may divide by a 16-bit multiplier that holds for some spans only: every
  // span to 1100 (each side of 255, 256 and 510, and many factorings) and larger ones, with
  // every sample of each window and around it, on slices large enough to try it.
  std::vector<int> spans;
  for (int span = 1; span <= 1100; ++span) spans.push_back(span);
  for (int span : {1500, 2000, 2040, 2047, 2048, 4080, 4095, 8160, 8191, 8192, 8193, 16320, 16383})
    spans.push_back(span);
  const uint32_t colorTable[1] = {0};
  const uint8_t labelColorIndex[1] = {0};
  for (int span : spans) {
    const int lower = -37, upper = lower + span;
    const size_t n = 17 * size_t(span + 1) + 13;
    std::vector<int16_t> samples(n);
    for (size_t p = 0; p < n; ++p) samples[p] = int16_t(lower - 2 + int(p % size_t(span + 5)));
    const Bytes labels(n, 0);
    Bytes fast(3 * n), plain(3 * n);
    MakePixelData(GetParam(), samples.data(), int32_t(n), 1, labels.data(), colorTable, labelColorIndex, 0.5f,
                  int16_t(upper), int16_t(lower), fast.data());
    MakePixelData(Isa::plain, samples.data(), int32_t(n), 1, labels.data(), colorTable, labelColorIndex, 0.5f,
                  int16_t(upper), int16_t(lower), plain.data());
    ASSERT_EQ(fast, plain) << IsaName(GetParam()) << " span " << span;
  }
}

TEST_P(Differential, RenderManyColours) {
  // More distinct colours than the renderer keeps mixing tables for, in every block, and
  // blocks of one label of each kind.
  const size_t n = 5003;
  std::vector<int16_t> samples(n);
  Bytes labels(n);
  auto rng = Rng(700000);
  for (size_t p = 0; p < n; ++p) {
    samples[p] = int16_t(int(rng() % 700) - 200);
    labels[p] = p < 2000 ? uint8_t(rng() % 16) : uint8_t(p / 64 % 16);
  }
  std::vector<uint32_t> colorTable(16);
  Bytes labelColorIndex(16);
  for (size_t l = 0; l < 16; ++l) {
    labelColorIndex[l] = uint8_t(l);
    colorTable[l] = l % 5 == 0 ? 0xFF000000u : uint32_t(rng());
  }
  for (float opacity : {0.4f, 1.0f, -2.5f}) {
    Bytes fast(3 * n), plain(3 * n);
    MakePixelData(GetParam(), samples.data(), int32_t(n), 1, labels.data(), colorTable.data(),
                  labelColorIndex.data(), opacity, 240, -160, fast.data());
    MakePixelData(Isa::plain, samples.data(), int32_t(n), 1, labels.data(), colorTable.data(),
                  labelColorIndex.data(), opacity, 240, -160, plain.data());
    EXPECT_EQ(fast, plain) << IsaName(GetParam()) << " opacity=" << opacity;
  }
}

// Blend weights at the edges of the integer form: its range ends (2^-21 and the float
// below it, 1 and the float below it), either side of 1/2 where the mix changes sides,
// 2^-16 and below (no multiplier but the smallest fits), the floats nearest fractions
// n / e with e <= 255 (where the multiplier must round the other way), and a few plain ones.
const float kBlendWeights[] = {0x1p-21f,    0x1.fffffep-22f, 0.99999994f, 1.0f,        0.5f,
                               0.49999997f, 0.50000006f,     0x1p-16f,    0x1.8p-17f,  0x1.fffffep-17f,
                               1.0f / 3,    0.33333331f,     2.0f / 3,    0.66666663f, 1.0f / 255,
                               254.0f / 255, 127.0f / 255,   128.0f / 255, 1.0f / 254, 3.0f / 128,
                               0.4f,        0.1f,            0.37140226f};

// Any of both tables.
float BlendWeight(std::mt19937_64& rng) {
  const size_t n = sizeof kWeights / sizeof kWeights[0], m = sizeof kBlendWeights / sizeof kBlendWeights[0];
  const size_t pick = rng() % (n + m);
  return pick < n ? kWeights[pick] : kBlendWeights[pick - n];
}

TEST_P(Differential, Blend) {
  size_t salt = 600000;
  for (size_t n : kSizes) {
    for (size_t off : kOffsets) {
      for (int32_t bpp : {3, 4, 5}) {
        auto rng = Rng(++salt);
        const float alpha = BlendWeight(rng);
        const uint32_t key = uint32_t(rng()) & 0xFFFFFF;
        // byteCount need not be a multiple of the pixel size.
        const size_t bytes = n * size_t(bpp) + rng() % size_t(bpp);
        Input base(bytes, off), blend(bytes, off);
        for (size_t j = 0; j < bytes; ++j) base.data()[j] = uint8_t(rng());
        FillPixels(rng, blend.data(), n, size_t(bpp), key);
        const uint8_t kr = uint8_t(key >> 16), kg = uint8_t(key >> 8), kb = uint8_t(key);

        Output fast(bytes, off, 0x11), plain(bytes, off, 0x11);
        AddAlphaBlendingImage(GetParam(), alpha, int32_t(bytes), bpp, base.data(), blend.data(), kr, kg, kb, fast.data());
        AddAlphaBlendingImage(Isa::plain, alpha, int32_t(bytes), bpp, base.data(), blend.data(), kr, kg, kb, plain.data());
        EXPECT_EQ(fast.storage, plain.storage) << Where(n, off) << "bpp=" << bpp << " alpha=" << alpha;

        // The output may be either input.
        Bytes inBase(base.data(), base.data() + bytes), inBlend(blend.data(), blend.data() + bytes);
        AddAlphaBlendingImage(GetParam(), alpha, int32_t(bytes), bpp, inBase.data(), blend.data(), kr, kg, kb, inBase.data());
        AddAlphaBlendingImage(GetParam(), alpha, int32_t(bytes), bpp, base.data(), inBlend.data(), kr, kg, kb, inBlend.data());
        // Whole pixels as the plain form wrote them; the trailing bytes keep the input's.
        const size_t whole = n * size_t(bpp);
        const Bytes expected(plain.data(), plain.data() + whole);
        EXPECT_EQ(Bytes(inBase.begin(), inBase.begin() + whole), expected) << Where(n, off, "out = base");
        EXPECT_EQ(Bytes(inBlend.begin(), inBlend.begin() + whole), expected) << Where(n, off, "out = blend");
        EXPECT_EQ(Bytes(inBase.begin() + whole, inBase.end()), Bytes(base.data() + whole, base.data() + bytes));
        EXPECT_EQ(Bytes(inBlend.begin() + whole, inBlend.end()), Bytes(blend.data() + whole, blend.data() + bytes));
      }
    }
  }
}

TEST_P(Differential, BlendEveryWeight) {
  // Every byte pair under every weight, in both pixel sizes.
  Bytes base(65536 * 4), blend(65536 * 4);
  for (size_t j = 0; j < base.size(); ++j) {
    base[j] = uint8_t(j / 256);
    blend[j] = uint8_t(j);
  }
  // Both tables, and weights drawn anywhere in the integer form's range [2^-21, 1]:
  // uniform in value, and uniform in bits (so small weights come up as often as large).
  std::vector<float> weights(std::begin(kWeights), std::end(kWeights));
  weights.insert(weights.end(), std::begin(kBlendWeights), std::end(kBlendWeights));
  auto rng = Rng(700000);
  uint32_t lowest, one;
  const float low = 0x1p-21f, high = 1.0f;
  std::memcpy(&lowest, &low, sizeof low);
  std::memcpy(&one, &high, sizeof high);
  for (int k = 0; k < 64; ++k) {
    weights.push_back(std::uniform_real_distribution<float>(0x1p-21f, 1.0f)(rng));
    const uint32_t bits = lowest + uint32_t(rng() % (one - lowest + 1));
    float w;
    std::memcpy(&w, &bits, sizeof w);
    weights.push_back(w);
  }
  for (float alpha : weights) {
    for (int32_t bpp : {3, 4}) {
      Bytes fast(base.size()), plain(base.size());
      AddAlphaBlendingImage(GetParam(), alpha, int32_t(base.size()), bpp, base.data(), blend.data(), 0, 0, 0, fast.data());
      AddAlphaBlendingImage(Isa::plain, alpha, int32_t(base.size()), bpp, base.data(), blend.data(), 0, 0, 0, plain.data());
      EXPECT_EQ(fast, plain) << IsaName(GetParam()) << " alpha=" << alpha << " bpp=" << bpp;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, Differential, ::testing::ValuesIn(kVectorIsas),
                         [](const ::testing::TestParamInfo<Isa>& info) { return std::string(IsaName(info.param)); });

}  // namespace
}  // namespace quorvel
