// pixel_simd.h -- the primitives of the pixel kernels (rendering and blending) that differ
// per instruction set, behind one set of names, compiled with the including file's flags.
//
// The colour passes work on quads: four int32 lanes in a 128-bit register under either
// set, whose double-precision arithmetic runs two lanes a register under SSE2 and four
// under AVX2. The grey window runs in the full width of ByteVec, as 16-bit and int32
// lanes. Every primitive rounds as its scalar counterpart: separate multiplies and adds,
// truncating conversions. Only render_simd.h and blend_simd.h include this.
#ifndef QUORVEL_RENDER_PIXEL_SIMD_H
#define QUORVEL_RENDER_PIXEL_SIMD_H

#include "common/simd.h"

namespace quorvel {
namespace {

// ---- 128-bit helpers, the same under both sets --------------------------------------------

// Lanes 4k..4k+3 of 16 bytes as int32.
static inline __m128i WidenQuarter(__m128i bytes, int k) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = k < 2 ? _mm_unpacklo_epi8(bytes, zero) : _mm_unpackhi_epi8(bytes, zero);
  return (k & 1) ? _mm_unpackhi_epi16(half, zero) : _mm_unpacklo_epi16(half, zero);
}

// Four 12-byte pieces (as Pack12 leaves them) to 48 consecutive bytes.
static inline void Store48(uint8_t* out, __m128i c0, __m128i c1, __m128i c2, __m128i c3) {
  Store128(out, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
  Store128(out + 16, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
  Store128(out + 32, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
}

// Grey in all three bytes of four int32 lanes.
static inline __m128i GreyTriples4(__m128i grey) {
  return _mm_or_si128(grey, _mm_or_si128(_mm_slli_epi32(grey, 8), _mm_slli_epi32(grey, 16)));
}

// ---- what differs per instruction set -----------------------------------------------------
//
// Double4       four doubles; SplatDouble4, ToDouble4 (from four int32 lanes), Mul4, Add4,
//               Trunc4 (to four int32 lanes), WidenFloats4 (four singles, exactly)
// Pack12        four int32 lanes of 24-bit colour to their 12 bytes at the bottom, zeros above
// FloatVec      single-precision lanes, one per DwordVec lane: SplatFloat, ToFloats,
//               TruncToDwords, MulFloats, SubFloats, AtLeast / Below (comparison masks),
//               AddDwords, SubDwords, ShiftDwordsLeft
// 16-bit lanes  of a ByteVec: SplatWord, SubSatWords and MinWords (unsigned), the
//               in-lane InterleaveLowWords / InterleaveHighWords into int32 lanes,
//               MulAddWordPairs, and NarrowDwords, their in-lane inverse;
//               NarrowWordsInOrder, two word vectors to bytes in memory order;
//               MulHighUnsignedWords, ShiftWordsLeft / ShiftWordsRight by a count
// StoreGreyPixels32  grey in all three bytes of 32 pixels, from greys[0, 32)
// Blending     WidenLowBytes / WidenHighBytes (the low / high 8 bytes of each 128-bit
//               lane, zero-extended), NarrowWordsInLanes (their inverse, for words in
//               [0, 255]), AddWords, SubWords, MulHighSignedWords (floor(a * b / 2^16));
//               ExpandBits, byte j all ones where bit j of a kByteLanes-bit mask is set;
//               kHalves 128-bit halves of a ByteVec: HalfOf, FromHalves
// DwordVec lanes of pixels: WidenBytesToDwords (kDwordLanes bytes from memory),
//               TripleBytes (byte 0 of each lane in bytes 0-2, byte 3 zero), BytesOfMasks
//               (byte b of each lane from mask b, b < 3), SelectFloats (Select, for floats),
//               StoreDwords; StorePixels32, the 96 bytes of 32 24-bit values in 32 / kDwordLanes vectors

#if defined(__AVX2__)
using Double4 = __m256d;
static inline Double4 SplatDouble4(double v) { return _mm256_set1_pd(v); }
static inline Double4 ToDouble4(__m128i v) { return _mm256_cvtepi32_pd(v); }
static inline Double4 Mul4(Double4 a, Double4 b) { return _mm256_mul_pd(a, b); }
static inline Double4 Add4(Double4 a, Double4 b) { return _mm256_add_pd(a, b); }
static inline __m128i Trunc4(Double4 v) { return _mm256_cvttpd_epi32(v); }
static inline Double4 WidenFloats4(__m128 v) { return _mm256_cvtps_pd(v); }

static inline __m128i Pack12(__m128i rgb) {
  return _mm_shuffle_epi8(rgb, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
}

using FloatVec = __m256;
static inline FloatVec SplatFloat(float v) { return _mm256_set1_ps(v); }
static inline FloatVec ToFloats(DwordVec v) { return _mm256_cvtepi32_ps(v); }
static inline DwordVec TruncToDwords(FloatVec v) { return _mm256_cvttps_epi32(v); }
static inline FloatVec MulFloats(FloatVec a, FloatVec b) { return _mm256_mul_ps(a, b); }
static inline FloatVec SubFloats(FloatVec a, FloatVec b) { return _mm256_sub_ps(a, b); }
static inline DwordVec AtLeast(FloatVec a, FloatVec b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GE_OQ)); }
static inline DwordVec Below(FloatVec a, FloatVec b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
static inline DwordVec AddDwords(DwordVec a, DwordVec b) { return _mm256_add_epi32(a, b); }
static inline DwordVec SubDwords(DwordVec a, DwordVec b) { return _mm256_sub_epi32(a, b); }
static inline DwordVec ShiftDwordsLeft(DwordVec v, int count) { return _mm256_slli_epi32(v, count); }

static inline ByteVec SplatWord(uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
static inline ByteVec SubSatWords(ByteVec a, ByteVec b) { return _mm256_subs_epu16(a, b); }
static inline ByteVec MinWords(ByteVec a, ByteVec b) { return _mm256_min_epu16(a, b); }
static inline DwordVec InterleaveLowWords(ByteVec a, ByteVec b) { return _mm256_unpacklo_epi16(a, b); }
static inline DwordVec InterleaveHighWords(ByteVec a, ByteVec b) { return _mm256_unpackhi_epi16(a, b); }
static inline DwordVec MulAddWordPairs(DwordVec a, DwordVec b) { return _mm256_madd_epi16(a, b); }
static inline ByteVec NarrowDwords(DwordVec a, DwordVec b) { return _mm256_packs_epi32(a, b); }
static inline ByteVec NarrowWordsInOrder(ByteVec a, ByteVec b) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}
static inline ByteVec MulHighUnsignedWords(ByteVec a, ByteVec b) { return _mm256_mulhi_epu16(a, b); }
static inline ByteVec ShiftWordsLeft(ByteVec v, __m128i count) { return _mm256_sll_epi16(v, count); }
static inline ByteVec ShiftWordsRight(ByteVec v, __m128i count) { return _mm256_srl_epi16(v, count); }

static inline DwordVec WidenBytesToDwords(const uint8_t* p) { return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
static inline DwordVec TripleBytes(DwordVec v) {
  return _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1,
                                                 0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1));
}
static inline FloatVec SelectFloats(DwordVec mask, FloatVec yes, FloatVec no) {
  return _mm256_blendv_ps(no, yes, _mm256_castsi256_ps(mask));
}
static inline void StoreDwords(uint32_t* p, DwordVec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
// Byte b of each lane from mask b, for b = 0, 1, 2; byte 3 of no meaning.
static inline DwordVec BytesOfMasks(DwordVec m0, DwordVec m1, DwordVec m2) {
  const __m256i byte1 = _mm256_set1_epi32(0x0000FF00), byte2 = _mm256_set1_epi32(0x00FF0000);
  return _mm256_blendv_epi8(_mm256_blendv_epi8(m0, m1, byte1), m2, byte2);
}
// The 96 bytes of 32 24-bit pixels, from four vectors of eight.
static inline void StorePixels32(uint8_t* out, const DwordVec (&rgb)[4]) {
  // Per 128-bit lane, four pixels' 12 bytes in dwords 0-2; then three stores, each
  // gathering the dwords it holds from two of the four.
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  __m256i g[4];
  for (int k = 0; k < 4; ++k) g[k] = _mm256_shuffle_epi8(rgb[k], pack);
  const auto from = [](__m256i v, int d0, int d1, int d2, int d3, int d4, int d5, int d6, int d7) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(d0, d1, d2, d3, d4, d5, d6, d7));
  };
  StoreBytes(out, _mm256_blend_epi32(from(g[0], 0, 1, 2, 4, 5, 6, 0, 0), from(g[1], 0, 0, 0, 0, 0, 0, 0, 1), 0xC0));
  StoreBytes(out + 32, _mm256_blend_epi32(from(g[1], 2, 4, 5, 6, 0, 0, 0, 0), from(g[2], 0, 0, 0, 0, 0, 1, 2, 4), 0xF0));
  StoreBytes(out + 64, _mm256_blend_epi32(from(g[2], 5, 6, 0, 0, 0, 0, 0, 0), from(g[3], 0, 0, 0, 1, 2, 4, 5, 6), 0xFC));
}

static inline void StoreGreyPixels32(uint8_t* out, const uint8_t* greys) {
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
}

static inline ByteVec WidenLowBytes(ByteVec v) { return _mm256_unpacklo_epi8(v, _mm256_setzero_si256()); }
static inline ByteVec WidenHighBytes(ByteVec v) { return _mm256_unpackhi_epi8(v, _mm256_setzero_si256()); }
static inline ByteVec NarrowWordsInLanes(ByteVec lo, ByteVec hi) { return _mm256_packus_epi16(lo, hi); }
static inline ByteVec AddWords(ByteVec a, ByteVec b) { return _mm256_add_epi16(a, b); }
static inline ByteVec SubWords(ByteVec a, ByteVec b) { return _mm256_sub_epi16(a, b); }
static inline ByteVec MulHighSignedWords(ByteVec a, ByteVec b) { return _mm256_mulhi_epi16(a, b); }

static inline ByteVec ExpandBits(uint32_t bits) {
  // Each 128-bit lane gets the mask bytes that cover its 16 bytes, every one 8 times.
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(bits)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i select = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, select), select);
}

constexpr int kHalves = 2;
static inline __m128i HalfOf(ByteVec v, int h) {
  return h == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
}
static inline ByteVec FromHalves(const __m128i (&h)[kHalves]) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(h[0]), h[1], 1);
}
#else
struct Double4 {
  __m128d lo, hi;
};
static inline Double4 SplatDouble4(double v) { return {_mm_set1_pd(v), _mm_set1_pd(v)}; }
static inline Double4 ToDouble4(__m128i v) { return {_mm_cvtepi32_pd(v), _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE))}; }
static inline Double4 Mul4(Double4 a, Double4 b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
static inline Double4 Add4(Double4 a, Double4 b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
static inline __m128i Trunc4(Double4 v) { return _mm_unpacklo_epi64(_mm_cvttpd_epi32(v.lo), _mm_cvttpd_epi32(v.hi)); }
static inline Double4 WidenFloats4(__m128 v) { return {_mm_cvtps_pd(v), _mm_cvtps_pd(_mm_movehl_ps(v, v))}; }

static inline __m128i Pack12(__m128i rgb) {
  // Per 64-bit half p0 | p1 << 32 becomes p0 | p1 << 24; then the upper half's 6 bytes
  // move down next to the lower half's.
  const __m128i low24 = _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF);
  const __m128i t = _mm_or_si128(_mm_and_si128(rgb, low24),
                                 _mm_and_si128(_mm_srli_epi64(rgb, 8), _mm_slli_epi64(low24, 24)));
  const __m128i lowHalf = _mm_set_epi32(0, 0, -1, -1);
  return _mm_or_si128(_mm_and_si128(t, lowHalf), _mm_srli_si128(_mm_andnot_si128(lowHalf, t), 2));
}

using FloatVec = __m128;
static inline FloatVec SplatFloat(float v) { return _mm_set1_ps(v); }
static inline FloatVec ToFloats(DwordVec v) { return _mm_cvtepi32_ps(v); }
static inline DwordVec TruncToDwords(FloatVec v) { return _mm_cvttps_epi32(v); }
static inline FloatVec MulFloats(FloatVec a, FloatVec b) { return _mm_mul_ps(a, b); }
static inline FloatVec SubFloats(FloatVec a, FloatVec b) { return _mm_sub_ps(a, b); }
static inline DwordVec AtLeast(FloatVec a, FloatVec b) { return _mm_castps_si128(_mm_cmpge_ps(a, b)); }
static inline DwordVec Below(FloatVec a, FloatVec b) { return _mm_castps_si128(_mm_cmplt_ps(a, b)); }
static inline DwordVec AddDwords(DwordVec a, DwordVec b) { return _mm_add_epi32(a, b); }
static inline DwordVec SubDwords(DwordVec a, DwordVec b) { return _mm_sub_epi32(a, b); }
static inline DwordVec ShiftDwordsLeft(DwordVec v, int count) { return _mm_slli_epi32(v, count); }

static inline ByteVec SplatWord(uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
static inline ByteVec SubSatWords(ByteVec a, ByteVec b) { return _mm_subs_epu16(a, b); }
// SSE2 has no unsigned 16-bit minimum: min(a, b) = a - (a -sat b).
static inline ByteVec MinWords(ByteVec a, ByteVec b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }
static inline DwordVec InterleaveLowWords(ByteVec a, ByteVec b) { return _mm_unpacklo_epi16(a, b); }
static inline DwordVec InterleaveHighWords(ByteVec a, ByteVec b) { return _mm_unpackhi_epi16(a, b); }
static inline DwordVec MulAddWordPairs(DwordVec a, DwordVec b) { return _mm_madd_epi16(a, b); }
static inline ByteVec NarrowDwords(DwordVec a, DwordVec b) { return _mm_packs_epi32(a, b); }
static inline ByteVec NarrowWordsInOrder(ByteVec a, ByteVec b) { return _mm_packus_epi16(a, b); }
static inline ByteVec MulHighUnsignedWords(ByteVec a, ByteVec b) { return _mm_mulhi_epu16(a, b); }
static inline ByteVec ShiftWordsLeft(ByteVec v, __m128i count) { return _mm_sll_epi16(v, count); }
static inline ByteVec ShiftWordsRight(ByteVec v, __m128i count) { return _mm_srl_epi16(v, count); }

static inline DwordVec WidenBytesToDwords(const uint8_t* p) {
  int32_t four;
  std::memcpy(&four, p, sizeof four);
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
}
static inline DwordVec TripleBytes(DwordVec v) {
  const __m128i low = _mm_and_si128(v, _mm_set1_epi32(0xFF));
  return _mm_or_si128(_mm_or_si128(low, _mm_slli_epi32(low, 8)), _mm_slli_epi32(low, 16));
}
static inline FloatVec SelectFloats(DwordVec mask, FloatVec yes, FloatVec no) {
  return _mm_castsi128_ps(Select(mask, _mm_castps_si128(yes), _mm_castps_si128(no)));
}
static inline void StoreDwords(uint32_t* p, DwordVec v) { Store128(p, v); }
static inline DwordVec BytesOfMasks(DwordVec m0, DwordVec m1, DwordVec m2) {
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(m0, _mm_set1_epi32(0xFF)), _mm_and_si128(m1, _mm_set1_epi32(0xFF00))),
                      _mm_and_si128(m2, _mm_set1_epi32(0xFF0000)));
}
// StorePixels32 needs Pack12 and Store48, below.

static inline void StoreGreyPixels32(uint8_t* out, const uint8_t* greys) {
  for (int half = 0; half < 2; ++half) {
    const __m128i grey = Load128(greys + 16 * half);
    __m128i pieces[4];
    for (int q = 0; q < 4; ++q) pieces[q] = Pack12(GreyTriples4(WidenQuarter(grey, q)));
    Store48(out + 48 * half, pieces[0], pieces[1], pieces[2], pieces[3]);
  }
}

static inline ByteVec WidenLowBytes(ByteVec v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
static inline ByteVec WidenHighBytes(ByteVec v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
static inline ByteVec NarrowWordsInLanes(ByteVec lo, ByteVec hi) { return _mm_packus_epi16(lo, hi); }
static inline ByteVec AddWords(ByteVec a, ByteVec b) { return _mm_add_epi16(a, b); }
static inline ByteVec SubWords(ByteVec a, ByteVec b) { return _mm_sub_epi16(a, b); }
static inline ByteVec MulHighSignedWords(ByteVec a, ByteVec b) { return _mm_mulhi_epi16(a, b); }

static inline ByteVec ExpandBits(uint32_t bits) {
  const uint64_t lo = (bits & 0xFFu) * 0x0101010101010101ull;
  const uint64_t hi = (bits >> 8 & 0xFFu) * 0x0101010101010101ull;
  const __m128i v = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  const __m128i select = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm_cmpeq_epi8(_mm_and_si128(v, select), select);
}

constexpr int kHalves = 1;
static inline __m128i HalfOf(ByteVec v, int) { return v; }
static inline ByteVec FromHalves(const __m128i (&h)[kHalves]) { return h[0]; }
#endif

// ---- built from the above ---------------------------------------------------------------

// trunc(a * x + b * y) for four int32 lanes, in double.
static inline __m128i MulAddTrunc4(__m128i a, const Double4& x, __m128i b, const Double4& y) {
  return Trunc4(Add4(Mul4(ToDouble4(a), x), Mul4(ToDouble4(b), y)));
}

// trunc(a * x + part) for four int32 lanes.
static inline __m128i MulAddPartTrunc4(__m128i a, const Double4& x, const Double4& part) {
  return Trunc4(Add4(Mul4(ToDouble4(a), x), part));
}

// trunc(a + b) for four doubles.
static inline __m128i AddTrunc4(const Double4& a, const Double4& b) { return Trunc4(Add4(a, b)); }

#if !defined(__AVX2__)
static inline void StorePixels32(uint8_t* out, const DwordVec (&rgb)[8]) {
  for (int half = 0; half < 2; ++half)
    Store48(out + 48 * half, Pack12(rgb[4 * half]), Pack12(rgb[4 * half + 1]), Pack12(rgb[4 * half + 2]),
            Pack12(rgb[4 * half + 3]));
}
#endif

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_RENDER_PIXEL_SIMD_H
