// render_simd.h -- vector forms of windowed rendering and key-colour blending, compiled
// once per instruction set by render_sse2.cc and render_avx2.cc.
//
// Byte and int32 work is done in 128-bit registers for both sets; the double-precision
// arithmetic of the contract runs two lanes a register under SSE2 and four under AVX2.
// Every value is formed as the plain forms form it: the same conversions, products and
// sums in the same order, with separate multiplies and adds.
#ifndef QUORVEL_RENDER_RENDER_SIMD_H
#define QUORVEL_RENDER_RENDER_SIMD_H

#include <cmath>

#include "common/convert.h"
#include "common/simd.h"
#include "kernels.h"

namespace quorvel {
namespace {

// Weights up to this magnitude keep every blend within int32, where the vector
// truncating conversion is exact. Larger or non-finite weights take the plain form,
// which converts through 64 bits.
constexpr double kMaxVectorWeight = 0x1p20;

// ---- 128-bit byte shuffling -------------------------------------------------------------

// Byte j of the result is all ones where bit j of bits is set.
static inline __m128i ExpandBits16(uint32_t bits) {
  const uint64_t lo = (bits & 0xFFu) * 0x0101010101010101ull;
  const uint64_t hi = (bits >> 8 & 0xFFu) * 0x0101010101010101ull;
  const __m128i v = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  const __m128i select = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  return _mm_cmpeq_epi8(_mm_and_si128(v, select), select);
}

// Four int32 lanes of 24-bit colour to their 12 bytes at the bottom, zeros above.
static inline __m128i Pack12(__m128i rgb) {
#if defined(__AVX2__)
  return _mm_shuffle_epi8(rgb, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
#else
  // Per 64-bit half p0 | p1 << 32 becomes p0 | p1 << 24; then the upper half's 6 bytes
  // move down next to the lower half's.
  const __m128i low24 = _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF);
  const __m128i t = _mm_or_si128(_mm_and_si128(rgb, low24),
                                 _mm_and_si128(_mm_srli_epi64(rgb, 8), _mm_slli_epi64(low24, 24)));
  const __m128i lowHalf = _mm_set_epi32(0, 0, -1, -1);
  return _mm_or_si128(_mm_and_si128(t, lowHalf), _mm_srli_si128(_mm_andnot_si128(lowHalf, t), 2));
#endif
}

// Four 12-byte pieces (as Pack12 leaves them) to 48 consecutive bytes.
static inline void Store48(uint8_t* out, __m128i c0, __m128i c1, __m128i c2, __m128i c3) {
  Store128(out, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
  Store128(out + 16, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
  Store128(out + 32, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
}

// Lanes 4k..4k+3 of 16 bytes as int32.
static inline __m128i WidenQuarter(__m128i bytes, int k) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = k < 2 ? _mm_unpacklo_epi8(bytes, zero) : _mm_unpackhi_epi8(bytes, zero);
  return (k & 1) ? _mm_unpackhi_epi16(half, zero) : _mm_unpacklo_epi16(half, zero);
}

// The low 8 bits of four int32 blends each, and of sixteen, as bytes in order.
static inline __m128i LowBytes16(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  const __m128i low8 = _mm_set1_epi32(0xFF);
  return _mm_packus_epi16(_mm_packs_epi32(_mm_and_si128(r0, low8), _mm_and_si128(r1, low8)),
                          _mm_packs_epi32(_mm_and_si128(r2, low8), _mm_and_si128(r3, low8)));
}

// ---- double-precision arithmetic, four values at a time ---------------------------------

#if defined(__AVX2__)
// trunc(a * x + b * y) for four int32 lanes, in double.
static inline __m128i MulAddTrunc4(__m128i a, __m256d x, __m128i b, __m256d y) {
  return _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(a), x),
                                           _mm256_mul_pd(_mm256_cvtepi32_pd(b), y)));
}
// (float)(grey * greyWeight) held as double.
static inline __m256d GreyPart4(__m128i grey, __m256d greyWeight) {
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(grey), greyWeight)));
}
// trunc(a * x + part) for four int32 lanes.
static inline __m128i MulAddPartTrunc4(__m128i a, __m256d x, __m256d part) {
  return _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(a), x), part));
}
using Double4 = __m256d;
static inline Double4 SplatDouble4(double v) { return _mm256_set1_pd(v); }
#else
struct Double4 {
  __m128d lo, hi;
};
static inline Double4 SplatDouble4(double v) { return {_mm_set1_pd(v), _mm_set1_pd(v)}; }
static inline __m128d LowPair(__m128i v) { return _mm_cvtepi32_pd(v); }
static inline __m128d HighPair(__m128i v) { return _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)); }
static inline __m128i Join(__m128d lo, __m128d hi) {
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
}
static inline __m128i MulAddTrunc4(__m128i a, Double4 x, __m128i b, Double4 y) {
  return Join(_mm_add_pd(_mm_mul_pd(LowPair(a), x.lo), _mm_mul_pd(LowPair(b), y.lo)),
              _mm_add_pd(_mm_mul_pd(HighPair(a), x.hi), _mm_mul_pd(HighPair(b), y.hi)));
}
static inline Double4 GreyPart4(__m128i grey, Double4 greyWeight) {
  const __m128d lo = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(LowPair(grey), greyWeight.lo)));
  const __m128d hi = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(HighPair(grey), greyWeight.hi)));
  return {lo, hi};
}
static inline __m128i MulAddPartTrunc4(__m128i a, Double4 x, Double4 part) {
  return Join(_mm_add_pd(_mm_mul_pd(LowPair(a), x.lo), part.lo),
              _mm_add_pd(_mm_mul_pd(HighPair(a), x.hi), part.hi));
}
#endif

// ---- the grey window, in int32 and single-precision lanes -------------------------------

struct WindowConsts {
  int32_t lower, upper;
  float span;        // upper - lower, or 1 for a threshold (no lane then uses it)
  float reciprocal;  // 1 / span
};

static inline WindowConsts MakeWindow(int32_t upper, int32_t lower) {
  WindowConsts w;
  w.lower = lower;
  w.upper = upper;
  w.span = upper > lower ? static_cast<float>(upper - lower) : 1.0f;
  w.reciprocal = 1.0f / w.span;
  return w;
}

// The int32 quotient ((v - lower) * 255) / span for lanes inside the window, where the
// dividend is below 2^24 and the quotient below 255: the single-precision estimate is
// then off by at most one, and the remainder, exact in single, corrects it.
#if defined(__AVX2__)
static inline __m256i GreyLanes(__m256i v, const WindowConsts& w) {
  const __m256i lower = _mm256_set1_epi32(w.lower), upper = _mm256_set1_epi32(w.upper);
  const __m256i x = _mm256_sub_epi32(v, lower);
  const __m256 dividend = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_slli_epi32(x, 8), x));
  const __m256 span = _mm256_set1_ps(w.span);
  __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(dividend, _mm256_set1_ps(w.reciprocal)));
  const __m256 rem = _mm256_sub_ps(dividend, _mm256_mul_ps(_mm256_cvtepi32_ps(q), span));
  q = _mm256_sub_epi32(q, _mm256_castps_si256(_mm256_cmp_ps(rem, span, _CMP_GE_OQ)));
  q = _mm256_add_epi32(q, _mm256_castps_si256(_mm256_cmp_ps(rem, _mm256_setzero_ps(), _CMP_LT_OQ)));
  // The lower test comes first: v <= lower is 0 even where v >= upper too.
  const __m256i aboveLower = _mm256_cmpgt_epi32(v, lower);
  const __m256i belowUpper = _mm256_cmpgt_epi32(upper, v);
  return _mm256_or_si256(_mm256_and_si256(_mm256_and_si256(aboveLower, belowUpper), q),
                         _mm256_and_si256(_mm256_andnot_si256(belowUpper, aboveLower),
                                          _mm256_set1_epi32(255)));
}
// Grey bytes of 16 samples.
static inline __m128i GreyBytes16(const int16_t* samples, const WindowConsts& w) {
  const __m256i g0 = GreyLanes(_mm256_cvtepi16_epi32(Load128(samples)), w);
  const __m256i g1 = GreyLanes(_mm256_cvtepi16_epi32(Load128(samples + 8)), w);
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(g0, g1), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}
#else
static inline __m128i GreyLanes(__m128i v, const WindowConsts& w) {
  const __m128i lower = _mm_set1_epi32(w.lower), upper = _mm_set1_epi32(w.upper);
  const __m128i x = _mm_sub_epi32(v, lower);
  const __m128 dividend = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_slli_epi32(x, 8), x));
  const __m128 span = _mm_set1_ps(w.span);
  __m128i q = _mm_cvttps_epi32(_mm_mul_ps(dividend, _mm_set1_ps(w.reciprocal)));
  const __m128 rem = _mm_sub_ps(dividend, _mm_mul_ps(_mm_cvtepi32_ps(q), span));
  q = _mm_sub_epi32(q, _mm_castps_si128(_mm_cmpge_ps(rem, span)));
  q = _mm_add_epi32(q, _mm_castps_si128(_mm_cmplt_ps(rem, _mm_setzero_ps())));
  const __m128i aboveLower = _mm_cmpgt_epi32(v, lower);
  const __m128i belowUpper = _mm_cmpgt_epi32(upper, v);
  return _mm_or_si128(_mm_and_si128(_mm_and_si128(aboveLower, belowUpper), q),
                      _mm_and_si128(_mm_andnot_si128(belowUpper, aboveLower), _mm_set1_epi32(255)));
}
static inline __m128i GreyBytes16(const int16_t* samples, const WindowConsts& w) {
  const __m128i a = Load128(samples), b = Load128(samples + 8);
  const __m128i g0 = GreyLanes(_mm_srai_epi32(_mm_unpacklo_epi16(a, a), 16), w);
  const __m128i g1 = GreyLanes(_mm_srai_epi32(_mm_unpackhi_epi16(a, a), 16), w);
  const __m128i g2 = GreyLanes(_mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16), w);
  const __m128i g3 = GreyLanes(_mm_srai_epi32(_mm_unpackhi_epi16(b, b), 16), w);
  return _mm_packus_epi16(_mm_packs_epi32(g0, g1), _mm_packs_epi32(g2, g3));
}
#endif

// Grey in all three bytes of 16 pixels.
static inline __m128i GreyTriples4(__m128i grey) {
  return _mm_or_si128(grey, _mm_or_si128(_mm_slli_epi32(grey, 8), _mm_slli_epi32(grey, 16)));
}
static inline void StoreGreyPixels16(uint8_t* out, __m128i grey) {
#if defined(__AVX2__)
  Store128(out, _mm_shuffle_epi8(grey, _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5)));
  Store128(out + 16, _mm_shuffle_epi8(grey, _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10)));
  Store128(out + 32, _mm_shuffle_epi8(grey, _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15)));
#else
  Store48(out, Pack12(GreyTriples4(WidenQuarter(grey, 0))), Pack12(GreyTriples4(WidenQuarter(grey, 1))),
          Pack12(GreyTriples4(WidenQuarter(grey, 2))), Pack12(GreyTriples4(WidenQuarter(grey, 3))));
#endif
}

// ---- rendering --------------------------------------------------------------------------

// Label colours looked up as labels occur, never ahead: the caller's tables need hold
// only the entries that its labels reach. Lives on the stack for one call.
class LabelColours {
 public:
  explicit LabelColours(const RenderParams& p) : params_(p) { std::memset(colour_, 0xFF, sizeof colour_); }
  uint32_t operator()(uint8_t label) {
    if (colour_[label] < 0)
      colour_[label] = static_cast<int32_t>(Rgb24(params_.colorTable[params_.labelColorIndex[label]]));
    return static_cast<uint32_t>(colour_[label]);
  }

 private:
  const RenderParams& params_;
  int32_t colour_[256];  // -1 until looked up
};

static inline void RenderSimd(const RenderParams& params, size_t begin, size_t end) {
  if (!(std::fabs(static_cast<double>(params.opacity)) <= kMaxVectorWeight)) {
    Render_Plain(params, begin, end);
    return;
  }
  const WindowConsts window = MakeWindow(params.windowUpper, params.windowLower);
  const Double4 opacity = SplatDouble4(params.opacity);
  const Double4 greyWeight = SplatDouble4(params.greyWeight);
  const __m128i low8 = _mm_set1_epi32(0xFF);
  LabelColours colourOf(params);
  size_t i = begin;
  for (; end - i >= 16; i += 16) {
    const __m128i grey = GreyBytes16(params.samples + i, window);
    const uint8_t* labels = params.labels + i;
    uint8_t* out = params.pixelData + 3 * i;
    // Unlabelled blocks, the most common, are grey.
    const __m128i unlabelled = _mm_cmpeq_epi8(Load128(labels), _mm_setzero_si128());
    if (_mm_movemask_epi8(unlabelled) == 0xFFFF && colourOf(0) == 0) {
      StoreGreyPixels16(out, grey);
      continue;
    }
    alignas(16) uint32_t colours[16];
    uint32_t any = 0;
    for (int k = 0; k < 16; ++k) any |= colours[k] = colourOf(labels[k]);
    if (any == 0) {
      StoreGreyPixels16(out, grey);
      continue;
    }
    __m128i pieces[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i g = WidenQuarter(grey, k);
      const __m128i c = Load128(colours + 4 * k);
      const Double4 greyPart = GreyPart4(g, greyWeight);
      const __m128i b = MulAddPartTrunc4(_mm_and_si128(c, low8), opacity, greyPart);
      const __m128i gr = MulAddPartTrunc4(_mm_and_si128(_mm_srli_epi32(c, 8), low8), opacity, greyPart);
      const __m128i r = MulAddPartTrunc4(_mm_srli_epi32(c, 16), opacity, greyPart);
      const __m128i mixed = _mm_or_si128(
          _mm_and_si128(b, low8),
          _mm_or_si128(_mm_slli_epi32(_mm_and_si128(gr, low8), 8), _mm_slli_epi32(_mm_and_si128(r, low8), 16)));
      const __m128i uncoloured = _mm_cmpeq_epi32(c, _mm_setzero_si128());
      pieces[k] = Pack12(_mm_or_si128(_mm_and_si128(uncoloured, GreyTriples4(g)),
                                      _mm_andnot_si128(uncoloured, mixed)));
    }
    Store48(out, pieces[0], pieces[1], pieces[2], pieces[3]);
  }
  Render_Plain(params, i, end);
}

// ---- blending ---------------------------------------------------------------------------

// Blend of 16 bytes: trunc(base * alpha + blend * weight), low 8 bits.
static inline __m128i BlendBytes16(__m128i base, __m128i blend, const Double4& alpha,
                                   const Double4& weight) {
  __m128i r[4];
  for (int k = 0; k < 4; ++k)
    r[k] = MulAddTrunc4(WidenQuarter(base, k), alpha, WidenQuarter(blend, k), weight);
  return LowBytes16(r[0], r[1], r[2], r[3]);
}

// Blocks of 48 bytes: 16 pixels of 3 bytes or 12 of 4. A byte of the block belongs to a
// key-coloured pixel where all three colour bytes of its pixel equal the key.
template <size_t kBpp>
static inline void BlendStrided(const BlendParams& params, size_t begin, size_t end) {
  constexpr size_t kPixels = 48 / kBpp;
  // Bit j set where byte j of a block lies in a pixel's first byte.
  constexpr uint64_t kPixelStarts = kBpp == 3 ? 0x249249249249ull : 0x111111111111ull;
  constexpr uint64_t kBlockBits = 0xFFFFFFFFFFFFull;
  alignas(16) uint8_t pattern[48];
  for (size_t j = 0; j < 48; ++j) pattern[j] = static_cast<uint8_t>(params.key >> (8 * (j % kBpp)));
  const __m128i key0 = Load128(pattern), key1 = Load128(pattern + 16), key2 = Load128(pattern + 32);
  const Double4 alpha = SplatDouble4(params.alpha), weight = SplatDouble4(params.weight);

  size_t i = begin;
  for (; end - i >= kPixels; i += kPixels) {
    const size_t off = i * kBpp;
    const __m128i base0 = Load128(params.base + off), base1 = Load128(params.base + off + 16),
                  base2 = Load128(params.base + off + 32);
    const __m128i over0 = Load128(params.blend + off), over1 = Load128(params.blend + off + 16),
                  over2 = Load128(params.blend + off + 32);
    uint64_t equal = static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(over0, key0))) |
                     static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(over1, key1))) << 16 |
                     static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(over2, key2))) << 32;
    uint64_t keyed;
    if (kBpp == 3) {
      keyed = equal & equal >> 1 & equal >> 2 & kPixelStarts;
      keyed |= keyed << 1 | keyed << 2;
    } else {
      equal |= kPixelStarts << 3;  // the fourth byte takes no part in the key test
      keyed = equal & equal >> 1 & equal >> 2 & equal >> 3 & kPixelStarts;
      keyed |= keyed << 1 | keyed << 2 | keyed << 3;
    }
    uint8_t* out = params.out + off;
    // Both inputs are read whole before the block is written: out may be either.
    if (keyed == kBlockBits) {
      Store128(out, base0);
      Store128(out + 16, base1);
      Store128(out + 32, base2);
      continue;
    }
    __m128i mixed0 = BlendBytes16(base0, over0, alpha, weight);
    __m128i mixed1 = BlendBytes16(base1, over1, alpha, weight);
    __m128i mixed2 = BlendBytes16(base2, over2, alpha, weight);
    if (keyed != 0) {
      const __m128i k0 = ExpandBits16(static_cast<uint32_t>(keyed & 0xFFFF));
      const __m128i k1 = ExpandBits16(static_cast<uint32_t>(keyed >> 16 & 0xFFFF));
      const __m128i k2 = ExpandBits16(static_cast<uint32_t>(keyed >> 32 & 0xFFFF));
      mixed0 = _mm_or_si128(_mm_and_si128(k0, base0), _mm_andnot_si128(k0, mixed0));
      mixed1 = _mm_or_si128(_mm_and_si128(k1, base1), _mm_andnot_si128(k1, mixed1));
      mixed2 = _mm_or_si128(_mm_and_si128(k2, base2), _mm_andnot_si128(k2, mixed2));
    }
    Store128(out, mixed0);
    Store128(out + 16, mixed1);
    Store128(out + 32, mixed2);
  }
  Blend_Plain(params, i, end);
}

static inline void BlendSimd(const BlendParams& params, size_t begin, size_t end) {
  // alpha is finite and small exactly when weight = 1 - alpha is.
  if (!(std::fabs(params.alpha) <= kMaxVectorWeight)) {
    Blend_Plain(params, begin, end);
  } else if (params.bytesPerPixel == 3) {
    BlendStrided<3>(params, begin, end);
  } else if (params.bytesPerPixel == 4) {
    BlendStrided<4>(params, begin, end);
  } else {
    Blend_Plain(params, begin, end);
  }
}

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_RENDER_RENDER_SIMD_H
