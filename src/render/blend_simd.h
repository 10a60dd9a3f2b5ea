// blend_simd.h -- the vector form of key-colour blending, compiled once per instruction
// set by blend_sse2.cc and blend_avx2.cc.
//
// Every value is formed as the plain form forms it: the same products and sums in double
// precision in the same order, with separate multiplies and adds. What differs between
// the instruction sets lives in pixel_simd.h.
#ifndef QUORVEL_RENDER_BLEND_SIMD_H
#define QUORVEL_RENDER_BLEND_SIMD_H

#include "common/convert.h"
#include "common/forms.h"
#include "kernels.h"
#include "render/pixel_simd.h"

namespace quorvel {
namespace {

// Byte j of the result is all ones where bit j of bits is set.
static inline __m128i ExpandBits16(uint32_t bits) {
  const uint64_t lo = (bits & 0xFFu) * 0x0101010101010101ull;
  const uint64_t hi = (bits >> 8 & 0xFFu) * 0x0101010101010101ull;
  const __m128i v = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  const __m128i select = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  return _mm_cmpeq_epi8(_mm_and_si128(v, select), select);
}

// The low 8 bits of four int32 blends each, and of sixteen, as bytes in order.
static inline __m128i LowBytes16(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  const __m128i low8 = _mm_set1_epi32(0xFF);
  return _mm_packus_epi16(_mm_packs_epi32(_mm_and_si128(r0, low8), _mm_and_si128(r1, low8)),
                          _mm_packs_epi32(_mm_and_si128(r2, low8), _mm_and_si128(r3, low8)));
}

// Blend of 16 bytes: trunc(base * alpha + blend * weight), low 8 bits.
static inline __m128i BlendBytes16(__m128i base, __m128i blend, const Double4& alpha, const Double4& weight) {
  __m128i r[4];
  for (int k = 0; k < 4; ++k) r[k] = MulAddTrunc4(WidenQuarter(base, k), alpha, WidenQuarter(blend, k), weight);
  return LowBytes16(r[0], r[1], r[2], r[3]);
}

// A block of 48 bytes: 16 pixels of 3 bytes or 12 of 4, as three 16-byte parts.
constexpr int kParts = 3;

// Per byte of a block: all ones where the byte's pixel is key-coloured, that is where all
// three colour bytes of its pixel equal the key.
template <size_t kBpp>
static inline void KeyedBytes(const __m128i (&over)[kParts], const __m128i (&key)[kParts], __m128i (&keyed)[kParts]) {
  if (kBpp == 4) {
    // A pixel is one int32 lane; its fourth byte takes no part in the test.
    const __m128i low24 = _mm_set1_epi32(0xFFFFFF);
    for (int q = 0; q < kParts; ++q) keyed[q] = _mm_cmpeq_epi32(_mm_and_si128(over[q], low24), key[q]);
    return;
  }
  // Bit j set where byte j of a block lies in a pixel's first byte (three-byte pixels).
  constexpr uint64_t kPixelStarts = 0x249249249249ull;
  constexpr uint64_t kBlockBits = 0xFFFFFFFFFFFFull;
  uint64_t equal = 0;
  for (int q = 0; q < kParts; ++q)
    equal |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(over[q], key[q]))) << (16 * q);
  uint64_t bits = equal & equal >> 1 & equal >> 2 & kPixelStarts;
  bits |= bits << 1 | bits << 2;
  for (int q = 0; q < kParts; ++q) {
    if (bits == 0) {
      keyed[q] = _mm_setzero_si128();
    } else if (bits == kBlockBits) {
      keyed[q] = _mm_set1_epi8(-1);
    } else {
      keyed[q] = ExpandBits16(static_cast<uint32_t>(bits >> (16 * q) & 0xFFFF));
    }
  }
}

template <size_t kBpp>
static inline void BlendStrided(const BlendParams& params, size_t begin, size_t end) {
  constexpr size_t kPixels = 16 * kParts / kBpp;
  // Locals: the output's byte stores could alias the parameter block otherwise.
  const uint8_t* const baseImage = params.base;
  const uint8_t* const blendImage = params.blend;
  uint8_t* const outImage = params.out;
  alignas(16) uint8_t pattern[16 * kParts];
  for (size_t j = 0; j < sizeof pattern; ++j) pattern[j] = static_cast<uint8_t>(params.key >> (8 * (j % kBpp)));
  __m128i key[kParts];
  for (int q = 0; q < kParts; ++q) key[q] = Load128(pattern + 16 * q);
  const Double4 alpha = SplatDouble4(params.alpha), weight = SplatDouble4(params.weight);

  size_t i = begin;
  for (; end - i >= kPixels; i += kPixels) {
    const size_t off = i * kBpp;
    __m128i base[kParts], over[kParts], keyed[kParts];
    for (int q = 0; q < kParts; ++q) {
      base[q] = Load128(baseImage + off + 16 * q);
      over[q] = Load128(blendImage + off + 16 * q);
    }
    KeyedBytes<kBpp>(over, key, keyed);
    uint8_t* out = outImage + off;
    // Both inputs are read whole before the block is written: out may be either.
    if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(keyed[0], keyed[1]), keyed[2])) == 0xFFFF) {
      for (int q = 0; q < kParts; ++q) Store128(out + 16 * q, base[q]);
      continue;
    }
    __m128i mixed[kParts];
    for (int q = 0; q < kParts; ++q) mixed[q] = BlendBytes16(base[q], over[q], alpha, weight);
    for (int q = 0; q < kParts; ++q)
      Store128(out + 16 * q, _mm_or_si128(_mm_and_si128(keyed[q], base[q]), _mm_andnot_si128(keyed[q], mixed[q])));
  }
  Blend_Plain(params, i, end);
}

static inline void BlendSimd(const BlendParams& params, size_t begin, size_t end) {
  if (BlendStepsDown(params.alpha, params.bytesPerPixel)) {
    Blend_Plain(params, begin, end);
  } else if (params.bytesPerPixel == 3) {
    BlendStrided<3>(params, begin, end);
  } else {
    BlendStrided<4>(params, begin, end);
  }
}

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_RENDER_BLEND_SIMD_H
