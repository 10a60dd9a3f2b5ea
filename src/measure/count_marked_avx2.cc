// count_marked_avx2.cc -- marked-byte counting compiled for AVX2.
#include "measure/count_marked_simd.h"

namespace quorvel {

uint64_t CountMarked_AVX2(const uint8_t* plane, size_t begin, size_t end) {
  return CountMarkedSimd(plane, begin, end);
}

}  // namespace quorvel
