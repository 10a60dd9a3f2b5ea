// capture_simd.h -- the vector form of colour-key mask capture, compiled once per
// instruction set by capture_sse2.cc and capture_avx2.cc.
#ifndef QUORVEL_MASK_CAPTURE_SIMD_H
#define QUORVEL_MASK_CAPTURE_SIMD_H

#include "common/forms.h"
#include "common/simd.h"
#include "kernels.h"

namespace quorvel {
namespace {

// The 24-bit colour values of kDwordLanes consecutive pixels, one per int32 lane.
static inline DwordVec LoadRgb4(const uint8_t* p) {
  return AndDwords(LoadDwords(p), SplatDword(0xFFFFFFu));
}

// Three-byte pixels: reads 4 bytes past the pixels, so callers keep slack after them.
// Under AVX2 a byte shuffle places them; under SSE2 shifts and masks do.
#if defined(__AVX2__)
constexpr bool kHasByteShuffle = true;
static inline DwordVec LoadRgb3(const uint8_t* p) {
  // Bytes 0-15 to the low 128-bit lane and 12-27 to the high one, then 3 bytes a lane.
  const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(Load128(p)), Load128(p + 12), 1);
  return _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                                 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
}
#else
constexpr bool kHasByteShuffle = false;
static inline DwordVec LoadRgb3(const uint8_t* p) {
  // Pixel k's bytes 3k..3k+2 move up by k bytes into int32 lane k.
  const __m128i v = Load128(p);
  const __m128i low3 = _mm_setr_epi32(0xFFFFFF, 0, 0, 0);
  return _mm_or_si128(
      _mm_or_si128(_mm_and_si128(v, low3), _mm_and_si128(_mm_slli_si128(v, 1), _mm_slli_si128(low3, 4))),
      _mm_or_si128(_mm_and_si128(_mm_slli_si128(v, 2), _mm_slli_si128(low3, 8)),
                   _mm_and_si128(_mm_slli_si128(v, 3), _mm_slli_si128(low3, 12))));
}
#endif

// A block of 4 * kDwordLanes pixels: the mask bytes of the matching pixels become value.
template <size_t kBpp>
static inline void CaptureBlock(const uint8_t* p, DwordVec key, ByteVec value, uint8_t* mask) {
  DwordVec hits[4];
  for (size_t g = 0; g < 4; ++g) {
    const uint8_t* q = p + g * kDwordLanes * kBpp;
    hits[g] = EqualDwords(kBpp == 3 ? LoadRgb3(q) : LoadRgb4(q), key);
  }
  // Painting is sparse: most blocks match nowhere and leave the mask unwritten.
  if (AllZeroDwords(OrDwords(OrDwords(hits[0], hits[1]), OrDwords(hits[2], hits[3])))) return;
  const ByteVec hit = NarrowMasks(hits[0], hits[1], hits[2], hits[3]);
  StoreBytes(mask, Select(hit, value, LoadBytes(mask)));
}

// Whether any of the 4 * kDwordLanes three-byte pixels at p holds the colour. With d_s
// the bytes from p + s XORed with the colour's bytes in the same phase, byte j of
// d_0 | d_1 | d_2 is zero where bytes j, j + 1 and j + 2 all match; a pixel matches where
// that holds at its first byte. Reads two bytes past the pixels: callers keep slack.
struct Rgb3Patterns {
  ByteVec phase[3];      // phase[r] byte j: the colour's byte (j + r) % 3
  ByteVec notStart[3];   // notStart[r] byte j: 0 where (j + r) % 3 == 0, else all ones
};

static inline Rgb3Patterns MakeRgb3Patterns(uint32_t rgb) {
  alignas(32) uint8_t bytes[3][kByteLanes], starts[3][kByteLanes];
  for (size_t r = 0; r < 3; ++r) {
    for (size_t j = 0; j < kByteLanes; ++j) {
      bytes[r][j] = static_cast<uint8_t>(rgb >> (8 * ((j + r) % 3)));
      starts[r][j] = (j + r) % 3 == 0 ? 0 : 0xFF;
    }
  }
  Rgb3Patterns patterns;
  for (size_t r = 0; r < 3; ++r) {
    patterns.phase[r] = LoadBytes(bytes[r]);
    patterns.notStart[r] = LoadBytes(starts[r]);
  }
  return patterns;
}

static inline bool AnyRgb3(const uint8_t* p, const Rgb3Patterns& k) {
  ByteVec found = ZeroBytes();
  for (size_t g = 0; g < 3; ++g) {
    const uint8_t* q = p + g * kByteLanes;
    const size_t r = g * kByteLanes % 3;
    const ByteVec differ =
        Or(Or(Xor(LoadBytes(q), k.phase[r]), Xor(LoadBytes(q + 1), k.phase[(r + 1) % 3])),
           Or(Xor(LoadBytes(q + 2), k.phase[(r + 2) % 3]), k.notStart[r]));
    found = Or(found, IsZero(differ));
  }
  return MoveMask(found) != 0;
}

template <size_t kBpp>
static inline void CaptureStrided(const uint8_t* pixels, uint32_t rgb, uint8_t* mask, uint8_t value,
                                  size_t begin, size_t end) {
  constexpr size_t kStep = 4 * kDwordLanes;  // pixels a block: one byte vector of mask
  constexpr size_t kSlack = kBpp == 3 ? kDwordLanes : 0;  // pixels kept after the last load
  const DwordVec key = SplatDword(rgb);
  const ByteVec v = SplatByte(value);
  size_t i = begin;
  if (kBpp == 3 && !kHasByteShuffle) {
    // Without a byte shuffle, gathering three-byte pixels costs more than ruling a block
    // out by its bytes first.
    const Rgb3Patterns patterns = MakeRgb3Patterns(rgb);
    for (; end - i >= kStep + kSlack; i += kStep) {
      const uint8_t* p = pixels + i * 3;
      if (AnyRgb3(p, patterns)) CaptureBlock<3>(p, key, v, mask + i);
    }
  }
  for (; end - i >= kStep + kSlack; i += kStep) CaptureBlock<kBpp>(pixels + i * kBpp, key, v, mask + i);
  Capture_Plain(pixels, kBpp, rgb, mask, value, i, end);
}

static inline void CaptureSimd(const uint8_t* pixels, size_t bytesPerPixel, uint32_t rgb,
                               uint8_t* mask, uint8_t value, size_t begin, size_t end) {
  if (CaptureStepsDown(bytesPerPixel)) {
    Capture_Plain(pixels, bytesPerPixel, rgb, mask, value, begin, end);
  } else if (bytesPerPixel == 3) {
    CaptureStrided<3>(pixels, rgb, mask, value, begin, end);
  } else {
    CaptureStrided<4>(pixels, rgb, mask, value, begin, end);
  }
}

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_MASK_CAPTURE_SIMD_H
