// simd.h -- a thin layer of byte and int32 vectors over SSE2 (16-byte) or AVX2 (32-byte)
// registers, chosen by the instruction-set flags of the including translation unit.
//
// Only the *_sse2.cc and *_avx2.cc files include this. Everything here sits in an
// anonymous namespace so that each instruction set's copy stays in its own object and
// the linker can never hand the AVX2 copy to an SSE2 caller.
#ifndef QUORVEL_COMMON_SIMD_H
#define QUORVEL_COMMON_SIMD_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel {
namespace {

// 128-bit helpers, used by both instruction sets (VEX-encoded under AVX2).
static inline __m128i Load128(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
static inline void Store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

#if defined(__AVX2__)
using ByteVec = __m256i;
constexpr size_t kByteLanes = 32;
constexpr uint32_t kAllLanes = 0xFFFFFFFFu;

static inline ByteVec LoadBytes(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
static inline void StoreBytes(uint8_t* p, ByteVec v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
static inline ByteVec SplatByte(uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
static inline ByteVec ZeroBytes() { return _mm256_setzero_si256(); }
static inline ByteVec IsZero(ByteVec v) { return _mm256_cmpeq_epi8(v, _mm256_setzero_si256()); }
static inline ByteVec Equal(ByteVec a, ByteVec b) { return _mm256_cmpeq_epi8(a, b); }
static inline ByteVec Or(ByteVec a, ByteVec b) { return _mm256_or_si256(a, b); }
static inline ByteVec Xor(ByteVec a, ByteVec b) { return _mm256_xor_si256(a, b); }
static inline ByteVec And(ByteVec a, ByteVec b) { return _mm256_and_si256(a, b); }
static inline ByteVec AndNot(ByteVec a, ByteVec b) { return _mm256_andnot_si256(a, b); }
static inline ByteVec Add(ByteVec a, ByteVec b) { return _mm256_add_epi8(a, b); }
static inline ByteVec Sub(ByteVec a, ByteVec b) { return _mm256_sub_epi8(a, b); }
static inline uint32_t MoveMask(ByteVec v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
// Bytes where mask is all ones take yes, the others (where it is zero) no. Masks are
// compare results, whole bytes of ones or zeros, so lanes of any width may use it.
static inline ByteVec Select(ByteVec mask, ByteVec yes, ByteVec no) { return _mm256_blendv_epi8(no, yes, mask); }
// Sum of all 32 byte lanes.
static inline uint64_t SumBytes(ByteVec v) {
  const __m256i s = _mm256_sad_epu8(v, _mm256_setzero_si256());
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  // Each 64-bit sum is at most 4 * 2 * 255: 32-bit reads suffice, also on 32-bit x86.
  return static_cast<uint32_t>(_mm_cvtsi128_si32(t)) +
         static_cast<uint64_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(t, t))));
}
#else
using ByteVec = __m128i;
constexpr size_t kByteLanes = 16;
constexpr uint32_t kAllLanes = 0xFFFFu;

static inline ByteVec LoadBytes(const uint8_t* p) { return Load128(p); }
static inline void StoreBytes(uint8_t* p, ByteVec v) { Store128(p, v); }
static inline ByteVec SplatByte(uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
static inline ByteVec ZeroBytes() { return _mm_setzero_si128(); }
static inline ByteVec IsZero(ByteVec v) { return _mm_cmpeq_epi8(v, _mm_setzero_si128()); }
static inline ByteVec Equal(ByteVec a, ByteVec b) { return _mm_cmpeq_epi8(a, b); }
static inline ByteVec Or(ByteVec a, ByteVec b) { return _mm_or_si128(a, b); }
static inline ByteVec Xor(ByteVec a, ByteVec b) { return _mm_xor_si128(a, b); }
static inline ByteVec And(ByteVec a, ByteVec b) { return _mm_and_si128(a, b); }
static inline ByteVec AndNot(ByteVec a, ByteVec b) { return _mm_andnot_si128(a, b); }
static inline ByteVec Add(ByteVec a, ByteVec b) { return _mm_add_epi8(a, b); }
static inline ByteVec Sub(ByteVec a, ByteVec b) { return _mm_sub_epi8(a, b); }
static inline uint32_t MoveMask(ByteVec v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
static inline ByteVec Select(ByteVec mask, ByteVec yes, ByteVec no) { return Or(And(mask, yes), AndNot(mask, no)); }
static inline uint64_t SumBytes(ByteVec v) {
  const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
  // Two 16-bit sums in the low words of each 64-bit half; both fit in 32 bits.
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(s))) +
         static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
}
#endif

#if defined(__AVX2__)
// Eight int32 lanes: one per pixel in the pixel kernels.
using DwordVec = __m256i;
constexpr size_t kDwordLanes = 8;
static inline DwordVec LoadDwords(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
static inline DwordVec SplatDword(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
static inline DwordVec AndDwords(DwordVec a, DwordVec b) { return _mm256_and_si256(a, b); }
static inline DwordVec EqualDwords(DwordVec a, DwordVec b) { return _mm256_cmpeq_epi32(a, b); }
static inline DwordVec OrDwords(DwordVec a, DwordVec b) { return _mm256_or_si256(a, b); }
static inline bool AllZeroDwords(DwordVec v) { return _mm256_testz_si256(v, v) != 0; }
// Four vectors of int32 masks (0 or -1) narrowed to one byte mask per lane, in order.
static inline ByteVec NarrowMasks(DwordVec a, DwordVec b, DwordVec c, DwordVec d) {
  const __m256i ab = _mm256_packs_epi32(a, b);  // per 128-bit lane: a0-3 b0-3 | a4-7 b4-7
  const __m256i cd = _mm256_packs_epi32(c, d);
  const __m256i abcd = _mm256_packs_epi16(ab, cd);  // groups of four: a0 b0 c0 d0 a1 b1 c1 d1
  return _mm256_permutevar8x32_epi32(abcd, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
#else
using DwordVec = __m128i;
constexpr size_t kDwordLanes = 4;
static inline DwordVec LoadDwords(const void* p) { return Load128(p); }
static inline DwordVec SplatDword(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
static inline DwordVec AndDwords(DwordVec a, DwordVec b) { return _mm_and_si128(a, b); }
static inline DwordVec EqualDwords(DwordVec a, DwordVec b) { return _mm_cmpeq_epi32(a, b); }
static inline DwordVec OrDwords(DwordVec a, DwordVec b) { return _mm_or_si128(a, b); }
static inline bool AllZeroDwords(DwordVec v) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
}
static inline ByteVec NarrowMasks(DwordVec a, DwordVec b, DwordVec c, DwordVec d) {
  return _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}
#endif

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_COMMON_SIMD_H
