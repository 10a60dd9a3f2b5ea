// capture_simd.h -- the vector form of colour-key mask capture, compiled once per
// instruction set by mask_sse2.cc and mask_avx2.cc.
#ifndef QUORVEL_MASK_CAPTURE_SIMD_H
#define QUORVEL_MASK_CAPTURE_SIMD_H

#include "common/simd.h"
#include "kernels.h"

namespace quorvel {
namespace {

// The 24-bit colour values of kDwordLanes consecutive pixels, one per int32 lane.
static inline DwordVec LoadRgb4(const uint8_t* p) {
  return AndDwords(LoadDwords(p), SplatDword(0xFFFFFFu));
}

// Three-byte pixels: reads kDwordLanes bytes more than the pixels hold, so callers keep
// that much of the image after them.
#if defined(__AVX2__)
static inline DwordVec LoadRgb3(const uint8_t* p) {
  // Bytes 0-11 to the low 128-bit lane and 12-23 to the high one, then 3 bytes a lane.
  const __m256i v = _mm256_permutevar8x32_epi32(LoadDwords(p), _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
  return _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                                 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
}
#else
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

template <size_t kBpp>
static inline void CaptureStrided(const uint8_t* pixels, size_t n, uint32_t rgb, uint8_t* mask,
                                  uint8_t value) {
  constexpr size_t kStep = 4 * kDwordLanes;  // pixels a step: one byte vector of mask
  constexpr size_t kSlack = kBpp == 3 ? kDwordLanes : 0;  // pixels kept after the last load
  const DwordVec key = SplatDword(rgb);
  const ByteVec v = SplatByte(value);
  size_t i = 0;
  for (; n - i >= kStep + kSlack; i += kStep) {
    const uint8_t* p = pixels + i * kBpp;
    DwordVec hits[4];
    for (size_t g = 0; g < 4; ++g) {
      const uint8_t* q = p + g * kDwordLanes * kBpp;
      hits[g] = EqualDwords(kBpp == 3 ? LoadRgb3(q) : LoadRgb4(q), key);
    }
    const ByteVec hit = NarrowMasks(hits[0], hits[1], hits[2], hits[3]);
    // Painting is sparse: most blocks match nowhere and leave the mask unwritten.
    if (MoveMask(hit) == 0) continue;
    StoreBytes(mask + i, Select(hit, v, LoadBytes(mask + i)));
  }
  Capture_Plain(pixels + i * kBpp, n - i, kBpp, rgb, mask + i, value);
}

static inline void CaptureSimd(const uint8_t* pixels, size_t n, size_t bytesPerPixel,
                               uint32_t rgb, uint8_t* mask, uint8_t value) {
  if (bytesPerPixel == 3) {
    CaptureStrided<3>(pixels, n, rgb, mask, value);
  } else if (bytesPerPixel == 4) {
    CaptureStrided<4>(pixels, n, rgb, mask, value);
  } else {
    Capture_Plain(pixels, n, bytesPerPixel, rgb, mask, value);
  }
}

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_MASK_CAPTURE_SIMD_H
