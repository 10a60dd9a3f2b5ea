// blend_simd.h -- the vector form of key-colour blending, compiled once per instruction
// set by blend_sse2.cc and blend_avx2.cc.
//
// Two ways to mix a byte pair, one block loop. Where the plain form's double arithmetic
// is exact (BlendIsExactInIntegers), the mix runs in 16-bit integer lanes; elsewhere it
// forms every value as the plain form does, the same products and sums in double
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

// ---- the two mixes ---------------------------------------------------------------------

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

// The plain form's arithmetic, for any alpha the vector form takes.
struct DoubleMix {
  Double4 alpha, weight;
  ByteVec operator()(ByteVec base, ByteVec over) const {
    __m128i half[kHalves];
    for (int h = 0; h < kHalves; ++h) half[h] = BlendBytes16(HalfOf(base, h), HalfOf(over, h), alpha, weight);
    return FromHalves(half);
  }
};

// The integer mix: out = p + floor((p - q) * m / 2^16) in 16-bit lanes, with (p, q) the
// (blend, base) bytes for alpha below 1/2 and (base, blend) from 1/2 up, and a multiplier
// m in [-2^15, 0]. p - q lies in [-255, 255], so the product fits in 32 bits and its high
// half is the floor; the sum is the exact result in [0, 255], so narrowing keeps it.
template <bool kFromBase>
struct WordMix {
  ByteVec multiplier;
  ByteVec operator()(ByteVec base, ByteVec over) const {
    const ByteVec p = kFromBase ? base : over, q = kFromBase ? over : base;
    const ByteVec lo = WidenLowBytes(p), hi = WidenHighBytes(p);
    return NarrowWordsInLanes(AddWords(lo, MulHighSignedWords(SubWords(lo, WidenLowBytes(q)), multiplier)),
                              AddWords(hi, MulHighSignedWords(SubWords(hi, WidenHighBytes(q)), multiplier)));
  }
};

// Whether c / 2^16 and beta = f / 2^44 have the same floor(d * x) for every d in
// [-255, 255]: the same floor and ceiling of d * x for d in [1, 255]. Everything is
// non-negative, so the shifts are floors.
static inline bool SameFloors(int64_t f, int64_t c) {
  bool same = true;
  for (int64_t d = 1; d <= 255; ++d) {
    same &= (d * c) >> 16 == (d * f) >> 44;
    same &= (d * c + 0xFFFF) >> 16 == (d * f + (int64_t(1) << 44) - 1) >> 44;
  }
  return same;
}

// The multiplier of WordMix for an alpha where BlendIsExactInIntegers holds, with
// weight = 1 - alpha.
//
// There the plain form stores floor(V) for the exact V = o + (b - o) * alpha
// = b + (o - b) * weight (o the blend byte, b the base byte), so with beta the one of alpha
// and weight that is at most 1/2, out = p + floor(d * beta) for d = q - p in [-255, 255].
// As beta varies, floor(d * beta) for these d changes only at fractions n / e with
// e <= 255. Two neighbouring such fractions are 1 / (e e') >= 1 / (255 * 254) > 2^-16
// apart, so the open interval between them that holds beta also holds some c / 2^16,
// and then floor(beta * 2^16) or ceil(beta * 2^16) is such a c. A beta that is itself one
// of the fractions is a multiple of 2^-7 (its denominator a power of two), and then both
// are beta * 2^16 exactly. So if the floor fails the check, the ceiling passes; this was
// also confirmed for every float alpha in the range. c <= 2^15 since beta <= 1/2, and
// floor(d * c / 2^16) = floor((-d) * (-c) / 2^16): m = -c is a valid 16-bit multiplier.
static inline int16_t WordMultiplier(double alpha, double weight) {
  const double beta = alpha < 0.5 ? alpha : weight;
  const int64_t f = static_cast<int64_t>(beta * 0x1p44);  // exact: beta is a multiple of 2^-44
  const int64_t below = f >> 28, above = (f + (int64_t(1) << 28) - 1) >> 28;
  return static_cast<int16_t>(-(SameFloors(f, below) ? below : above));
}

// ---- the block loop ----------------------------------------------------------------------

// A block is three ByteVecs: 48 bytes under SSE2, 96 under AVX2, whole pixels of 3 or 4
// bytes either way.
constexpr int kParts = 3;
constexpr size_t kBlockBytes = kParts * kByteLanes;
// Three-byte pixels are keyed in groups of 48 bytes, 16 pixels, so that no pixel straddles
// two groups' bit masks.
constexpr int kGroups = static_cast<int>(kBlockBytes / 48);
constexpr uint64_t kGroupBits = 0xFFFFFFFFFFFFull;
constexpr int kLanes = static_cast<int>(kByteLanes);

// Bits [48 g, 48 g + 48) of a block's byte mask, from its parts' kByteLanes-bit masks.
static inline uint64_t GroupOf(const uint32_t (&parts)[kParts], int g) {
  uint64_t bits = 0;
  for (int q = 0; q < kParts; ++q) {
    const int shift = kLanes * q - 48 * g;
    if (shift >= 0 && shift < 48) bits |= static_cast<uint64_t>(parts[q]) << shift;
    if (shift < 0 && -shift < kLanes) bits |= static_cast<uint64_t>(parts[q]) >> -shift;
  }
  return bits & kGroupBits;
}

// Bits [kByteLanes q, kByteLanes (q + 1)) of a block's byte mask, from its groups.
static inline uint32_t PartOf(const uint64_t (&groups)[kGroups], int q) {
  uint64_t bits = 0;
  for (int g = 0; g < kGroups; ++g) {
    const int shift = 48 * g - kLanes * q;
    if (shift >= 0 && shift < kLanes) bits |= groups[g] << shift;
    if (shift < 0 && -shift < 48) bits |= groups[g] >> -shift;
  }
  return static_cast<uint32_t>(bits & kAllLanes);
}

// Whether every pixel of the block is key-coloured, that is has all three colour bytes
// equal to the key's; if not, keyed holds all ones in the bytes of the pixels that are.
template <size_t kBpp>
static inline bool KeyedBytes(const ByteVec (&over)[kParts], const ByteVec (&key)[kParts], ByteVec (&keyed)[kParts]) {
  if (kBpp == 4) {
    // A pixel is one int32 lane; its fourth byte takes no part in the test.
    const DwordVec low24 = SplatDword(0xFFFFFF);
    for (int q = 0; q < kParts; ++q) keyed[q] = EqualDwords(AndDwords(over[q], low24), key[q]);
    return MoveMask(And(And(keyed[0], keyed[1]), keyed[2])) == kAllLanes;
  }
  uint32_t equal[kParts];
  for (int q = 0; q < kParts; ++q) equal[q] = MoveMask(Equal(over[q], key[q]));
  if ((equal[0] & equal[1] & equal[2]) == kAllLanes) return true;
  // Bit j set where byte j of a group starts a pixel.
  constexpr uint64_t kPixelStarts = 0x249249249249ull;
  uint64_t groups[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    const uint64_t e = GroupOf(equal, g);
    const uint64_t starts = e & e >> 1 & e >> 2 & kPixelStarts;
    groups[g] = starts | starts << 1 | starts << 2;
  }
  for (int q = 0; q < kParts; ++q) keyed[q] = ExpandBits(PartOf(groups, q));
  return false;
}

template <size_t kBpp, class Mix>
static inline void BlendBlocks(const BlendParams& params, size_t begin, size_t end, const Mix& mix) {
  constexpr size_t kPixels = kBlockBytes / kBpp;
  // Locals: the output's byte stores could alias the parameter block otherwise.
  const uint8_t* const baseImage = params.base;
  const uint8_t* const blendImage = params.blend;
  uint8_t* const outImage = params.out;
  alignas(32) uint8_t pattern[kBlockBytes];
  for (size_t j = 0; j < sizeof pattern; ++j) pattern[j] = static_cast<uint8_t>(params.key >> (8 * (j % kBpp)));
  ByteVec key[kParts];
  for (int q = 0; q < kParts; ++q) key[q] = LoadBytes(pattern + kByteLanes * q);

  size_t i = begin;
  for (; end - i >= kPixels; i += kPixels) {
    const size_t off = i * kBpp;
    ByteVec base[kParts], over[kParts], keyed[kParts];
    for (int q = 0; q < kParts; ++q) {
      base[q] = LoadBytes(baseImage + off + kByteLanes * q);
      over[q] = LoadBytes(blendImage + off + kByteLanes * q);
    }
    uint8_t* out = outImage + off;
    // Both inputs are read whole before the block is written: out may be either.
    if (KeyedBytes<kBpp>(over, key, keyed)) {
      for (int q = 0; q < kParts; ++q) StoreBytes(out + kByteLanes * q, base[q]);
      continue;
    }
    ByteVec mixed[kParts];
    for (int q = 0; q < kParts; ++q) mixed[q] = mix(base[q], over[q]);
    for (int q = 0; q < kParts; ++q) StoreBytes(out + kByteLanes * q, Select(keyed[q], base[q], mixed[q]));
  }
  Blend_Plain(params, i, end);
}

template <size_t kBpp>
static inline void BlendPixelSize(const BlendParams& params, size_t begin, size_t end) {
  if (!BlendIsExactInIntegers(params.alpha)) {
    BlendBlocks<kBpp>(params, begin, end, DoubleMix{SplatDouble4(params.alpha), SplatDouble4(params.weight)});
    return;
  }
  const ByteVec multiplier = SplatWord(static_cast<uint16_t>(WordMultiplier(params.alpha, params.weight)));
  if (params.alpha < 0.5) {
    BlendBlocks<kBpp>(params, begin, end, WordMix<false>{multiplier});
  } else {
    BlendBlocks<kBpp>(params, begin, end, WordMix<true>{multiplier});
  }
}

static inline void BlendSimd(const BlendParams& params, size_t begin, size_t end) {
  if (BlendStepsDown(params.alpha, params.bytesPerPixel)) {
    Blend_Plain(params, begin, end);
  } else if (params.bytesPerPixel == 3) {
    BlendPixelSize<3>(params, begin, end);
  } else {
    BlendPixelSize<4>(params, begin, end);
  }
}

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_RENDER_BLEND_SIMD_H
