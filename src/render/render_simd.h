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
// (float)(grey * greyWeight) held as double. grey has 8 bits and greyWeight a 24-bit
// significand, so the double product is exact and its one rounding to single is what a
// single-precision multiply does.
static inline __m256d GreyPart4(__m128i grey, __m128 greyWeight) {
  return _mm256_cvtps_pd(_mm_mul_ps(_mm_cvtepi32_ps(grey), greyWeight));
}
// trunc(a * x + part) for four int32 lanes.
static inline __m128i MulAddPartTrunc4(__m128i a, __m256d x, __m256d part) {
  return _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(a), x), part));
}
using Double4 = __m256d;
static inline Double4 SplatDouble4(double v) { return _mm256_set1_pd(v); }
// trunc(a + b) for four doubles.
static inline __m128i AddTrunc4(Double4 a, Double4 b) { return _mm256_cvttpd_epi32(_mm256_add_pd(a, b)); }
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
static inline Double4 GreyPart4(__m128i grey, __m128 greyWeight) {
  const __m128 part = _mm_mul_ps(_mm_cvtepi32_ps(grey), greyWeight);  // exact as above
  return {_mm_cvtps_pd(part), _mm_cvtps_pd(_mm_movehl_ps(part, part))};
}
static inline __m128i AddTrunc4(Double4 a, Double4 b) {
  return Join(_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi));
}
static inline __m128i MulAddPartTrunc4(__m128i a, Double4 x, Double4 part) {
  return Join(_mm_add_pd(_mm_mul_pd(LowPair(a), x.lo), part.lo),
              _mm_add_pd(_mm_mul_pd(HighPair(a), x.hi), part.hi));
}
#endif

// ---- the grey window, in int32 and single-precision lanes -------------------------------

// With span = upper - lower, or 1 where upper <= lower, and x = v - lower clamped to
// [0, span], the grey ((v - lower) * 255) / span of the window and its two ends (0 at or
// below lower, 255 at or above upper; a threshold at lower where upper <= lower) is one
// expression: (x * 255) / span. x fits 16 unsigned bits.
struct WindowConsts {
  uint16_t lowerBiased;  // lower + 32768, to compare samples as unsigned
  uint16_t span;
  float spanF;
  float reciprocal;  // 1 / span in single
};

static inline WindowConsts MakeWindow(int32_t upper, int32_t lower) {
  WindowConsts w;
  w.lowerBiased = static_cast<uint16_t>(lower + 32768);
  w.span = static_cast<uint16_t>(upper > lower ? upper - lower : 1);
  w.spanF = w.span;
  w.reciprocal = 1.0f / w.spanF;
  return w;
}

// (x * 255) / span for 0 <= x <= span, two ways.
//
// Short spans (up to kShortSpan): the estimate (x * 255 + 0.5) / span, every step exact
// but the reciprocal and the product, lies within 255.5 * 2^-23 < 3.1e-5 of the exact
// value, which itself lies at least 0.5 / span >= 6.1e-5 inside (q, q + 1): truncation
// gives q. (Exhaustively, it holds through span 26455.)
//
// Any span: the dividend is below 2^24 and the quotient at most 255, so the estimate
// x * 255 / span is off by at most one either way, and the remainder, exact in single,
// corrects it.
constexpr uint16_t kShortSpan = 8192;

#if defined(__AVX2__)
static inline __m256i QuotientLanes(__m256i x, const WindowConsts& w) {
  const __m256 dividend = _mm256_mul_ps(_mm256_cvtepi32_ps(x), _mm256_set1_ps(255.0f));
  const __m256 span = _mm256_set1_ps(w.spanF);
  __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(dividend, _mm256_set1_ps(w.reciprocal)));
  const __m256 rem = _mm256_sub_ps(dividend, _mm256_mul_ps(_mm256_cvtepi32_ps(q), span));
  q = _mm256_sub_epi32(q, _mm256_castps_si256(_mm256_cmp_ps(rem, span, _CMP_GE_OQ)));
  return _mm256_add_epi32(q, _mm256_castps_si256(_mm256_cmp_ps(rem, _mm256_setzero_ps(), _CMP_LT_OQ)));
}
// Greys of 16 samples as int16 lanes in order: the in-lane unpacks and the in-lane pack
// cancel out, so no lane crossing is needed.
template <bool kShort>
static inline __m256i GreyWords16(const int16_t* samples, const WindowConsts& w) {
  const __m256i biased = _mm256_xor_si256(LoadDwords(samples), _mm256_set1_epi16(-32768));
  const __m256i x = _mm256_min_epu16(_mm256_subs_epu16(biased, _mm256_set1_epi16(static_cast<short>(w.lowerBiased))),
                                     _mm256_set1_epi16(static_cast<short>(w.span)));
  if (kShort) {
    // (x * 255 + 0.5) * reciprocal as (510 x + 1) * (reciprocal / 2): the same product,
    // since halving is exact and 510 x + 1 < 2^24 converts exactly. Pairs (x, 1) times
    // (510, 1), added, give 510 x + 1 in one step; short spans keep x below 2^15, inside
    // the signed 16-bit lanes of the multiply.
    const __m256i ones = _mm256_set1_epi16(1), factors = _mm256_set1_epi32(510 | 1 << 16);
    const __m256 half = _mm256_set1_ps(0.5f * w.reciprocal);
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(x, ones), factors);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(x, ones), factors);
    return _mm256_packs_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(lo), half)),
                              _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(hi), half)));
  }
  const __m256i lo = _mm256_unpacklo_epi16(x, _mm256_setzero_si256());
  const __m256i hi = _mm256_unpackhi_epi16(x, _mm256_setzero_si256());
  return _mm256_packs_epi32(QuotientLanes(lo, w), QuotientLanes(hi, w));
}
// Grey bytes of 32 samples into greys[0, 32).
template <bool kShort>
static inline void GreyBlock32(const int16_t* samples, const WindowConsts& w, uint8_t* greys) {
  const __m256i bytes = _mm256_packus_epi16(GreyWords16<kShort>(samples, w), GreyWords16<kShort>(samples + 16, w));
  StoreBytes(greys, _mm256_permute4x64_epi64(bytes, 0xD8));
}
#else
// Short spans: x (an unsigned 16-bit lane below 2^15) paired with 1, as above.
static inline __m128i ShortQuotientLanes(__m128i xAndOne, const WindowConsts& w) {
  const __m128i twice = _mm_madd_epi16(xAndOne, _mm_set1_epi32(510 | 1 << 16));
  return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(twice), _mm_set1_ps(0.5f * w.reciprocal)));
}
static inline __m128i QuotientLanes(__m128i x, const WindowConsts& w) {
  const __m128 dividend = _mm_mul_ps(_mm_cvtepi32_ps(x), _mm_set1_ps(255.0f));
  const __m128 span = _mm_set1_ps(w.spanF);
  __m128i q = _mm_cvttps_epi32(_mm_mul_ps(dividend, _mm_set1_ps(w.reciprocal)));
  const __m128 rem = _mm_sub_ps(dividend, _mm_mul_ps(_mm_cvtepi32_ps(q), span));
  q = _mm_sub_epi32(q, _mm_castps_si128(_mm_cmpge_ps(rem, span)));
  return _mm_add_epi32(q, _mm_castps_si128(_mm_cmplt_ps(rem, _mm_setzero_ps())));
}
// x of eight samples as unsigned 16-bit lanes; min(a, b) = a - (a -sat b) unsigned.
static inline __m128i Clamped8(__m128i samples, const WindowConsts& w) {
  const __m128i biased = _mm_xor_si128(samples, _mm_set1_epi16(-32768));
  const __m128i above = _mm_subs_epu16(biased, _mm_set1_epi16(static_cast<short>(w.lowerBiased)));
  return _mm_sub_epi16(above, _mm_subs_epu16(above, _mm_set1_epi16(static_cast<short>(w.span))));
}
template <bool kShort>
static inline __m128i GreyBytes16(const int16_t* samples, const WindowConsts& w) {
  // Short spans pair each x with 1 for the multiply-add; long ones widen it with 0.
  const __m128i pad = kShort ? _mm_set1_epi16(1) : _mm_setzero_si128();
  const auto quotient = kShort ? ShortQuotientLanes : QuotientLanes;
  const __m128i a = Clamped8(Load128(samples), w), b = Clamped8(Load128(samples + 8), w);
  const __m128i g0 = quotient(_mm_unpacklo_epi16(a, pad), w);
  const __m128i g1 = quotient(_mm_unpackhi_epi16(a, pad), w);
  const __m128i g2 = quotient(_mm_unpacklo_epi16(b, pad), w);
  const __m128i g3 = quotient(_mm_unpackhi_epi16(b, pad), w);
  return _mm_packus_epi16(_mm_packs_epi32(g0, g1), _mm_packs_epi32(g2, g3));
}
template <bool kShort>
static inline void GreyBlock32(const int16_t* samples, const WindowConsts& w, uint8_t* greys) {
  Store128(greys, GreyBytes16<kShort>(samples, w));
  Store128(greys + 16, GreyBytes16<kShort>(samples + 16, w));
}
#endif

// Grey in all three bytes of four int32 lanes.
static inline __m128i GreyTriples4(__m128i grey) {
  return _mm_or_si128(grey, _mm_or_si128(_mm_slli_epi32(grey, 8), _mm_slli_epi32(grey, 16)));
}
// Grey in all three bytes of 32 pixels, from greys[0, 32).
static inline void StoreGreyPixels32(uint8_t* out, const uint8_t* greys) {
#if defined(__AVX2__)
  // Output bytes 0-31 come from greys 0-10, 32-63 from 10-21, 64-95 from 21-31: each
  // 128-bit lane of a shuffle sees the 16 greys that hold its bytes.
  const __m256i g = LoadBytes(greys);
  const __m256i a = _mm256_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5,
                                     5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
  const __m256i b = _mm256_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15,
                                     0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
  const __m256i c = _mm256_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10,
                                     10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
  StoreBytes(out, _mm256_shuffle_epi8(_mm256_permute2x128_si256(g, g, 0x00), a));
  StoreBytes(out + 32, _mm256_shuffle_epi8(g, b));
  StoreBytes(out + 64, _mm256_shuffle_epi8(_mm256_permute2x128_si256(g, g, 0x11), c));
#else
  for (int half = 0; half < 2; ++half) {
    const __m128i grey = Load128(greys + 16 * half);
    Store48(out + 48 * half, Pack12(GreyTriples4(WidenQuarter(grey, 0))), Pack12(GreyTriples4(WidenQuarter(grey, 1))),
            Pack12(GreyTriples4(WidenQuarter(grey, 2))), Pack12(GreyTriples4(WidenQuarter(grey, 3))));
  }
#endif
}

// ---- rendering --------------------------------------------------------------------------

// Per-call constants of the colour pass.
struct ColourConsts {
  Double4 opacity;
  __m128 greyWeight;
  double opacityScalar;
};

// The three bytes of four pixels of one colour, as a 24-bit value each: trunc(component *
// opacity + greyPart) per byte, as the plain form forms it.
static inline __m128i MixOneColour4(__m128i grey, const Double4& blue, const Double4& green, const Double4& red,
                                    const ColourConsts& k) {
  const __m128i low8 = _mm_set1_epi32(0xFF);
  const Double4 greyPart = GreyPart4(grey, k.greyWeight);
  const __m128i b = _mm_and_si128(AddTrunc4(blue, greyPart), low8);
  const __m128i g = _mm_and_si128(AddTrunc4(green, greyPart), low8);
  const __m128i r = _mm_and_si128(AddTrunc4(red, greyPart), low8);
  return _mm_or_si128(b, _mm_or_si128(_mm_slli_epi32(g, 8), _mm_slli_epi32(r, 16)));
}

// The same for four pixels of four colours (0 where a pixel has none, which shows grey).
static inline __m128i MixColours4(__m128i grey, __m128i colours, const ColourConsts& k) {
  const __m128i low8 = _mm_set1_epi32(0xFF);
  const Double4 greyPart = GreyPart4(grey, k.greyWeight);
  const __m128i b = MulAddPartTrunc4(_mm_and_si128(colours, low8), k.opacity, greyPart);
  const __m128i g = MulAddPartTrunc4(_mm_and_si128(_mm_srli_epi32(colours, 8), low8), k.opacity, greyPart);
  const __m128i r = MulAddPartTrunc4(_mm_srli_epi32(colours, 16), k.opacity, greyPart);
  const __m128i mixed = _mm_or_si128(_mm_and_si128(b, low8), _mm_or_si128(_mm_slli_epi32(_mm_and_si128(g, low8), 8),
                                                                          _mm_slli_epi32(_mm_and_si128(r, low8), 16)));
  const __m128i uncoloured = _mm_cmpeq_epi32(colours, _mm_setzero_si128());
  return _mm_or_si128(_mm_and_si128(uncoloured, GreyTriples4(grey)), _mm_andnot_si128(uncoloured, mixed));
}

// Label colours and, per colour, its mix over every grey level, built as labels occur
// and never ahead: the caller's tables need hold only the entries its labels reach. A
// coloured pixel's bytes depend only on its colour and its grey, so a table of 256 mixes
// per colour serves every pixel of that colour; table 0 is the plain grey of uncoloured
// pixels. It all lives on the stack for one call.
class LabelMixes {
 public:
  static constexpr int kTables = 5;  // grey and four colours
  static constexpr uint8_t kUnknown = 0xFF, kNoTable = 0xFE;

  LabelMixes(const RenderParams& params, const ColourConsts& k) : params_(params), k_(k) {
    std::memset(table_of_, kUnknown, sizeof table_of_);
    const __m128i step = _mm_set1_epi32(4 * 0x010101);
    __m128i grey = _mm_setr_epi32(0, 0x010101, 2 * 0x010101, 3 * 0x010101);
    for (int g = 0; g < 256; g += 4, grey = _mm_add_epi32(grey, step)) {
      Store128(mixes_[0] + g, grey);
      Store128(mixes_[kTables] + g, grey);  // read in place of a table that could not be had
    }
  }

  // The label's table, or kNoTable once all are taken; 0 for an uncoloured label.
  uint8_t Table(uint8_t label) {
    uint8_t t = table_of_[label];
    if (t == kUnknown) t = table_of_[label] = Assign(label);
    return t;
  }
  const uint32_t* Mixes(uint8_t table) const { return mixes_[table == kNoTable ? kTables : table]; }
  uint32_t Colour(uint8_t label) const { return Rgb24(params_.colorTable[params_.labelColorIndex[label]]); }

 private:
  uint8_t Assign(uint8_t label) {
    const uint32_t colour = Colour(label);
    if (colour == 0) return 0;
    for (int t = 1; t < used_; ++t)
      if (colours_[t] == colour) return static_cast<uint8_t>(t);
    if (used_ == kTables) return kNoTable;
    const Double4 blue = SplatDouble4((colour & 0xFF) * k_.opacityScalar);
    const Double4 green = SplatDouble4((colour >> 8 & 0xFF) * k_.opacityScalar);
    const Double4 red = SplatDouble4((colour >> 16) * k_.opacityScalar);
    for (int g = 0; g < 256; g += 4)
      Store128(mixes_[used_] + g, MixOneColour4(_mm_setr_epi32(g, g + 1, g + 2, g + 3), blue, green, red, k_));
    colours_[used_] = colour;
    return static_cast<uint8_t>(used_++);
  }

  const RenderParams& params_;
  const ColourConsts& k_;
  uint8_t table_of_[256];
  int used_ = 1;
  uint32_t colours_[kTables] = {};
  alignas(16) uint32_t mixes_[kTables + 1][256];
};

// Sixteen pixels coloured through their labels' mixing tables (one label's table for all
// of them where they share a label), or mixed pixel by pixel once the tables run out.
static inline void ColourBlock16(const uint8_t* greys, const uint8_t* labels, uint8_t* out, const ColourConsts& k,
                                 LabelMixes& mixes) {
  alignas(16) uint32_t rgb[16];
  uint8_t table = mixes.Table(labels[0]);
  const __m128i same = _mm_cmpeq_epi8(Load128(labels), _mm_set1_epi8(static_cast<char>(labels[0])));
  if (_mm_movemask_epi8(same) == 0xFFFF) {
    const uint32_t* mix = mixes.Mixes(table);
    for (int p = 0; p < 16; ++p) rgb[p] = mix[greys[p]];
  } else {
    for (int p = 0; p < 16; ++p) {
      const uint8_t t = mixes.Table(labels[p]);
      table = t == LabelMixes::kNoTable ? t : table;
      rgb[p] = mixes.Mixes(t)[greys[p]];
    }
  }
  if (table == LabelMixes::kNoTable) {
    // More colours than tables: this block is mixed pixel by pixel.
    const __m128i grey = Load128(greys);
    for (int q = 0; q < 4; ++q) {
      const __m128i colours = _mm_setr_epi32(
          static_cast<int>(mixes.Colour(labels[4 * q])), static_cast<int>(mixes.Colour(labels[4 * q + 1])),
          static_cast<int>(mixes.Colour(labels[4 * q + 2])), static_cast<int>(mixes.Colour(labels[4 * q + 3])));
      Store128(rgb + 4 * q, MixColours4(WidenQuarter(grey, q), colours, k));
    }
  }
  Store48(out, Pack12(Load128(rgb)), Pack12(Load128(rgb + 4)), Pack12(Load128(rgb + 8)), Pack12(Load128(rgb + 12)));
}

// Strips of this many pixels: the grey pass runs over a whole strip without a branch,
// so the label tests of the colour pass, which mispredict at blob edges, never hold up
// the long division chains.
constexpr size_t kStripPixels = 256;

template <bool kShort>
static inline void RenderStrips(const RenderParams& params, size_t begin, size_t end) {
  const WindowConsts window = MakeWindow(params.windowUpper, params.windowLower);
  ColourConsts k;
  k.opacity = SplatDouble4(params.opacity);
  k.greyWeight = _mm_set1_ps(params.greyWeight);
  k.opacityScalar = params.opacity;
  LabelMixes mixes(params, k);
  // Locals: the output's byte stores could alias the parameter block otherwise.
  const int16_t* const samples = params.samples;
  const uint8_t* const labelPlane = params.labels;
  uint8_t* const pixelData = params.pixelData;
  alignas(32) uint8_t greys[kStripPixels];
  size_t i = begin;
  while (end - i >= 32) {
    const size_t strip = (end - i) / 32 * 32 < kStripPixels ? (end - i) / 32 * 32 : kStripPixels;
    for (size_t j = 0; j < strip; j += 32) GreyBlock32<kShort>(samples + i + j, window, greys + j);
    for (size_t j = 0; j < strip; j += 32, i += 32) {
      const uint8_t* labels = labelPlane + i;
      uint8_t* out = pixelData + 3 * i;
      // Unlabelled blocks, the most common, are grey.
      const ByteVec same = Equal(LoadBytes(labels), SplatByte(labels[0]));
      if (MoveMask(same) == kAllLanes &&
          (kByteLanes == 32 || MoveMask(Equal(LoadBytes(labels + 16), SplatByte(labels[0]))) == kAllLanes) &&
          mixes.Table(labels[0]) == 0) {
        StoreGreyPixels32(out, greys + j);
        continue;
      }
      ColourBlock16(greys + j, labels, out, k, mixes);
      ColourBlock16(greys + j + 16, labels + 16, out + 48, k, mixes);
    }
  }
  Render_Plain(params, i, end);
}

static inline void RenderSimd(const RenderParams& params, size_t begin, size_t end) {
  // Images shorter than one block never reach the vector loop: skip building its tables.
  if (end - begin < 32 || !(std::fabs(static_cast<double>(params.opacity)) <= kMaxVectorWeight)) {
    Render_Plain(params, begin, end);
  } else if (MakeWindow(params.windowUpper, params.windowLower).span <= kShortSpan) {
    RenderStrips<true>(params, begin, end);
  } else {
    RenderStrips<false>(params, begin, end);
  }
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
  // Bit j set where byte j of a block lies in a pixel's first byte (three-byte pixels).
  constexpr uint64_t kPixelStarts = 0x249249249249ull;
  constexpr uint64_t kBlockBits = 0xFFFFFFFFFFFFull;
  // Locals: the output's byte stores could alias the parameter block otherwise.
  const uint8_t* const baseImage = params.base;
  const uint8_t* const blendImage = params.blend;
  uint8_t* const outImage = params.out;
  alignas(16) uint8_t pattern[48];
  for (size_t j = 0; j < 48; ++j) pattern[j] = static_cast<uint8_t>(params.key >> (8 * (j % kBpp)));
  const __m128i key0 = Load128(pattern), key1 = Load128(pattern + 16), key2 = Load128(pattern + 32);
  const __m128i low24 = _mm_set1_epi32(0xFFFFFF);
  const Double4 alpha = SplatDouble4(params.alpha), weight = SplatDouble4(params.weight);

  size_t i = begin;
  for (; end - i >= kPixels; i += kPixels) {
    const size_t off = i * kBpp;
    const __m128i base0 = Load128(baseImage + off), base1 = Load128(baseImage + off + 16),
                  base2 = Load128(baseImage + off + 32);
    const __m128i over0 = Load128(blendImage + off), over1 = Load128(blendImage + off + 16),
                  over2 = Load128(blendImage + off + 32);
    // Per byte: all ones where the byte's pixel is key-coloured.
    __m128i k0, k1, k2;
    if (kBpp == 4) {
      // A pixel is one int32 lane; its fourth byte takes no part in the test.
      k0 = _mm_cmpeq_epi32(_mm_and_si128(over0, low24), key0);
      k1 = _mm_cmpeq_epi32(_mm_and_si128(over1, low24), key1);
      k2 = _mm_cmpeq_epi32(_mm_and_si128(over2, low24), key2);
    } else {
      const uint64_t equal = static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(over0, key0))) |
                             static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(over1, key1))) << 16 |
                             static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(over2, key2))) << 32;
      uint64_t keyed = equal & equal >> 1 & equal >> 2 & kPixelStarts;
      keyed |= keyed << 1 | keyed << 2;
      if (keyed == 0) {
        k0 = k1 = k2 = _mm_setzero_si128();
      } else if (keyed == kBlockBits) {
        k0 = k1 = k2 = _mm_set1_epi8(-1);
      } else {
        k0 = ExpandBits16(static_cast<uint32_t>(keyed & 0xFFFF));
        k1 = ExpandBits16(static_cast<uint32_t>(keyed >> 16 & 0xFFFF));
        k2 = ExpandBits16(static_cast<uint32_t>(keyed >> 32 & 0xFFFF));
      }
    }
    uint8_t* out = outImage + off;
    // Both inputs are read whole before the block is written: out may be either.
    if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(k0, k1), k2)) == 0xFFFF) {
      Store128(out, base0);
      Store128(out + 16, base1);
      Store128(out + 32, base2);
      continue;
    }
    const __m128i mixed0 = BlendBytes16(base0, over0, alpha, weight);
    const __m128i mixed1 = BlendBytes16(base1, over1, alpha, weight);
    const __m128i mixed2 = BlendBytes16(base2, over2, alpha, weight);
    Store128(out, _mm_or_si128(_mm_and_si128(k0, base0), _mm_andnot_si128(k0, mixed0)));
    Store128(out + 16, _mm_or_si128(_mm_and_si128(k1, base1), _mm_andnot_si128(k1, mixed1)));
    Store128(out + 32, _mm_or_si128(_mm_and_si128(k2, base2), _mm_andnot_si128(k2, mixed2)));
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
