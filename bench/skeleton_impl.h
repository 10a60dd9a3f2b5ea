// skeleton_impl.h -- the bandwidth skeletons, compiled once per instruction set by
// skeleton_sse2.cc and skeleton_avx2.cc into the namespace QUORVEL_SKELETON_NAMESPACE.
#include <immintrin.h>

#include "skeleton.h"

namespace quorvel_bench {
namespace QUORVEL_SKELETON_NAMESPACE {
namespace {

#if defined(__AVX2__)
using Vec = __m256i;
// The helpers give both register widths one interface, so the loops below are written once. Loads
// and stores are unaligned, so buffers may start at any address.
static inline Vec Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
static inline void Store(uint8_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
static inline Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
static inline Vec Zero() { return _mm256_setzero_si256(); }
// Keeps only the top bit of each byte. The int result is sign-extended, so bits 32 to 63 repeat
// bit 31.
static inline uint64_t Fold(Vec v) { return uint64_t(_mm256_movemask_epi8(v)); }
static inline bool AllZero(Vec v) { return _mm256_testz_si256(v, v) != 0; }
#else
using Vec = __m128i;
static inline Vec Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
static inline void Store(uint8_t* p, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
static inline Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
static inline Vec Zero() { return _mm_setzero_si128(); }
static inline uint64_t Fold(Vec v) { return uint64_t(_mm_movemask_epi8(v)); }
// SSE2 has no direct zero test, so each byte is compared with zero; sixteen matches give 0xFFFF.
static inline bool AllZero(Vec v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; }
#endif
constexpr size_t kLanes = sizeof(Vec);

// Hides a value from the optimiser: storing back a just-loaded value is otherwise a dead
// store, and the traffic to measure vanishes.
static inline Vec Opaque(Vec v) {
  // The empty asm claims to read and change v in a register but emits no instruction.
  __asm__ volatile("" : "+x"(v));
  return v;
}

uint64_t StreamRead(const uint8_t* const* planes, int count, size_t n) {
  Vec a = Zero(), b = Zero(), c = Zero(), d = Zero();
  for (int k = 0; k < count; ++k) {
    const uint8_t* p = planes[k];
    size_t i = 0;
    // Four separate accumulators keep the loads from waiting on one chain of ORs. A tail shorter
    // than four registers is not read: with 32-byte registers and n = 200, 128 bytes of each plane
    // are.
    for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
      a = Or(a, Load(p + i));
      b = Or(b, Load(p + i + kLanes));
      c = Or(c, Load(p + i + 2 * kLanes));
      d = Or(d, Load(p + i + 3 * kLanes));
    }
  }
  return Fold(Or(Or(a, b), Or(c, d)));
}

void StreamReadWrite(const uint8_t* const* planes, int count, size_t n, uint8_t* out) {
  for (size_t i = 0; i + kLanes <= n; i += kLanes) {
    Vec v = Zero();
    // All planes advance together, so one store follows count loads; with count 0 the output is
    // zeros.
    for (int k = 0; k < count; ++k) v = Or(v, Load(planes[k] + i));
    Store(out + i, v);
  }
}

void StreamRewriteMarked(uint8_t* const* planes, int count, size_t n) {
  for (int k = 0; k < count; ++k) {
    uint8_t* p = planes[k];
    for (size_t i = 0; i + 32 <= n; i += 32) {
      // The test covers 32 bytes at either width, so both builds rewrite the same blocks; a
      // 16-byte register needs a second load.
      const Vec a = Load(p + i), b = kLanes == 32 ? a : Load(p + i + 16);
      if (AllZero(Or(a, b))) continue;
      Store(p + i, Opaque(a));
      if (kLanes == 16) Store(p + i + 16, Opaque(b));
    }
  }
}

uint64_t StreamReadTouch(const uint8_t* image, size_t bytes, uint8_t* mask, const uint64_t* blocks,
                         size_t blockWords) {
  const uint64_t folded = StreamRead(&image, 1, bytes);
  for (size_t w = 0; w < blockWords; ++w) {
    // Clearing the lowest set bit visits only the marked blocks. Bit 3 of word 1 is block 67, at
    // byte 2144 of the mask.
    for (uint64_t bits = blocks[w]; bits != 0; bits &= bits - 1) {
      uint8_t* block = mask + 32 * (64 * w + size_t(__builtin_ctzll(bits)));
      for (size_t j = 0; j < 32; j += kLanes) Store(block + j, Opaque(Load(block + j)));
    }
  }
  return folded;
}

void StreamRender(const int16_t* samples, const uint8_t* labels, size_t n, uint8_t* out) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(samples);
  // p counts pixels: with 32-byte registers a step reads 64 sample bytes and 32 label bytes and
  // writes 96.
  for (size_t p = 0; p + kLanes <= n; p += kLanes) {
    const Vec s0 = Load(s + 2 * p), s1 = Load(s + 2 * p + kLanes), l = Load(labels + p);
    Store(out + 3 * p, s0);
    Store(out + 3 * p + kLanes, s1);
    // ORing the labels in makes their load count; without a use it could be dropped.
    Store(out + 3 * p + 2 * kLanes, Or(l, s0));
  }
}

void StreamBlend(const uint8_t* a, const uint8_t* b, size_t bytes, uint8_t* out) {
  for (size_t i = 0; i + kLanes <= bytes; i += kLanes) Store(out + i, Or(Load(a + i), Load(b + i)));
}

}  // namespace

// The initialisers are positional and must follow the member order of Skeletons. The extern
// declaration in skeleton.h gives this const external linkage.
const Skeletons kSkeletons = {StreamRead, StreamReadWrite, StreamRewriteMarked, StreamReadTouch, StreamRender,
                              StreamBlend};

}  // namespace QUORVEL_SKELETON_NAMESPACE
}  // namespace quorvel_bench
