// digest_test.cc -- one fixed workload through all eight exported operations, hashed per
// operation. Every build (Linux, the Windows DLL under Wine, either instruction set) must
// produce the same digests: the results are the same bytes everywhere, and a difference
// names the operation that gave it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quorvel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// FNV-1a, 64-bit.
struct Digest {
  uint64_t value = 0xcbf29ce484222325ull;
  // Continues from the current value, so 4 bytes followed by 8 hash like the same 12 in one call,
  // while a changed order gives another digest. The multiplication wraps modulo 2^64, which
  // unsigned arithmetic defines.
  void Add(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 0x100000001b3ull;
  }
  void Add(const Bytes& bytes) { Add(bytes.data(), bytes.size()); }
};

// A small generator of our own, so the inputs are the same on every platform.
struct Lcg {
  uint64_t state;
  // Returns the top 31 bits of the state, because the low bits of a power-of-two modulus repeat
  // after short periods.
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(state >> 33);
  }
  Bytes Mask(size_t n, unsigned zeroIn8) {
    Bytes b(n);
    // With zeroIn8 = 6, draws of 0 to 5 modulo 8 give a zero byte. Only the other draws take a
    // second number, whose low byte may itself be zero, so the amount of generator output used
    // depends on the values drawn.
    for (auto& x : b) x = Next() % 8 < zeroIn8 ? 0 : uint8_t(Next());
    return b;
  }
};

// kOperations has to stay last: it sizes the digest array.
enum Operation { kVolume, kVolumeImproved, kPriority, kMerge, kSetEqual, kRender, kBlend, kCapture, kOperations };

// The workload's digests: one per operation, and one of everything in the order it was
// produced. Later operations work on what earlier ones wrote, as a host's road does.
struct Digests {
  Digest of[kOperations];
  Digest all;
  void Add(Operation op, const void* data, size_t size) {
    of[op].Add(data, size);
    all.Add(data, size);
  }
  void Add(Operation op, const Bytes& bytes) { Add(op, bytes.data(), bytes.size()); }
};

// All inputs come from one generator and the planes are reused, so adding, removing or moving a
// draw or a call changes the digests after it.
Digests RunWorkload() {
  Lcg rng{2026};
  Digests digests;
  const int32_t w = 333, h = 7;
  // 2331 pixels leave a remainder of 11 after 16-byte blocks and 27 after 32-byte ones, so the
  // tails are exercised too.
  const size_t n = size_t(w) * h;
  const float weights[] = {0.0f, 0.3f, 0.5f, 1.0f, -0.75f, 3.5f, 1e8f, 123456789.0f,
                           std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};

  std::vector<Bytes> stack;
  for (int s = 0; s < 9; ++s) stack.push_back(rng.Mask(n, 6));
  std::vector<uint8_t*> slices;
  for (auto& s : stack) slices.push_back(s.data());
  for (float spacing : {0.1f, 0.7f, 1.3f}) {
    int32_t count;
    double volume;
    E_CalculateMaskVolume(slices.data(), w, h, 9, spacing, 0.3f, 0.0f, 2.5f, &count, &volume);
    digests.Add(kVolume, &count, sizeof count);
    // The raw bytes of the double are hashed, so a difference in the last bit of rounding shows.
    digests.Add(kVolume, &volume, sizeof volume);
    E_CalculateMaskVolumeImprovedVersion(slices.data(), w, h, 9, spacing, 0.3f, 0.0f, 2.5f, &count, &volume);
    digests.Add(kVolumeImproved, &count, sizeof count);
    digests.Add(kVolumeImproved, &volume, sizeof volume);
  }

  // Plane 8 is both the last source and the output.
  E_MakeOrderOfHighPriorityMask(slices.data(), 9, stack[8].data(), w, h);
  digests.Add(kPriority, stack[8]);
  // The sources are the plane pairs 0-1, 2-3 and 4-5, and the result goes over the third pair.
  uint8_t** sources[] = {&slices[0], &slices[2], &slices[4]};
  E_MergeMaskVolume(sources, &slices[4], 7, 3, w, h, 2);
  digests.Add(kMerge, stack[4]);
  digests.Add(kMerge, stack[5]);
  E_SetEqualMaskValue(slices.data(), 3, w, h, 4);
  for (int s = 0; s < 4; ++s) digests.Add(kSetEqual, stack[s]);

  std::vector<int16_t> samples(n);
  for (auto& v : samples) v = int16_t(rng.Next() % 4200) - 1100;
  Bytes labels = rng.Mask(n, 5);
  // Labels stay in 0..6 to index the seven entries below, whose values stay under 8 to index
  // colorTable.
  for (auto& l : labels) l %= 7;
  uint32_t colorTable[8];
  uint8_t labelColorIndex[7];
  for (auto& c : colorTable) c = rng.Next();
  for (auto& l : labelColorIndex) l = uint8_t(rng.Next() % 8);
  colorTable[0] = 0xFF000000u;
  for (float opacity : weights) {
    // Against the lower bound of -160, 240 is an ordinary window (sample 40 gives 200 * 255 / 400
    // = 127), -500 lies below it and so makes a threshold, and 30000 squeezes the largest sample,
    // 3099, down to grey 27.
    for (int16_t upper : {int16_t(240), int16_t(-500), int16_t(30000)}) {
      Bytes out(3 * n);
      E_MakePixelData(samples.data(), w, h, labels.data(), colorTable, labelColorIndex, opacity, upper, -160,
                      out.data());
      digests.Add(kRender, out);
    }
  }

  for (int32_t bpp : {3, 4}) {
    Bytes base = rng.Mask(n * bpp, 0), over = rng.Mask(n * bpp, 0);
    // Plants the key colour, stored low byte first, at steps of one to three pixels; random bytes
    // alone would hardly ever match it.
    for (size_t p = 0; p < n; p += 1 + rng.Next() % 3) {
      over[p * bpp] = 0x30;
      over[p * bpp + 1] = 0x20;
      over[p * bpp + 2] = 0x10;
    }
    for (float alpha : weights) {
      // Two bytes are less than a pixel at either size. They start as zero and are hashed with the
      // rest, so a write to them changes the digest.
      Bytes out(n * bpp + 2);
      E_AddAlphaBlendingImage(alpha, int32_t(n * bpp + 2), bpp, base.data(), over.data(), 0x10, 0x20, 0x30, out.data());
      digests.Add(kBlend, out);
    }
    Bytes mask = rng.Mask(n, 4);
    E_PixelDataToMaskData(over.data(), 0x102030, mask.data(), 9, w, h, bpp);
    digests.Add(kCapture, mask);
  }
  return digests;
}

// The static local runs the workload once, on first use, and the tests share its result.
const Digests& Workload() {
  static const Digests digests = RunWorkload();
  return digests;
}

struct Expected {
  const char* name;
  Operation op;
  uint64_t digest;
};

// googletest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Expected& expected, std::ostream* os) { *os << expected.name; }

class SameBytesOnEveryPlatform : public ::testing::TestWithParam<Expected> {};

TEST_P(SameBytesOnEveryPlatform, Digest) {
  const uint64_t value = Workload().of[GetParam().op].value;
  // The hexadecimal value in the message has the form used in the table below.
  EXPECT_EQ(value, GetParam().digest) << GetParam().name << ": digest 0x" << std::hex << value;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SameBytesOnEveryPlatform,
    ::testing::Values(Expected{"E_CalculateMaskVolume", kVolume, 0xdf3d111dfcaaf440ull},
                      Expected{"E_CalculateMaskVolumeImprovedVersion", kVolumeImproved, 0xb5f3aa0619a7ff3full},
                      Expected{"E_MakeOrderOfHighPriorityMask", kPriority, 0x94450033109d1efdull},
                      Expected{"E_MergeMaskVolume", kMerge, 0xd1e3978ed1dc0040ull},
                      Expected{"E_SetEqualMaskValue", kSetEqual, 0x9a73170fed6492a9ull},
                      Expected{"E_MakePixelData", kRender, 0x5c3e68145bbde5a3ull},
                      Expected{"E_AddAlphaBlendingImage", kBlend, 0x7fd8aa9dd8782bcdull},
                      Expected{"E_PixelDataToMaskData", kCapture, 0x174722c72ef1a824ull}),
    [](const ::testing::TestParamInfo<Expected>& info) { return std::string(info.param.name); });

// The whole road in one value, as earlier builds recorded it.
TEST(Digest, WholeWorkload) {
  // This also depends on how the operations interleave, which the separate digests do not record.
  EXPECT_EQ(Workload().all.value, 0x0657ba508eae8412ull) << std::hex << "digest 0x" << Workload().all.value;
}

}  // namespace
