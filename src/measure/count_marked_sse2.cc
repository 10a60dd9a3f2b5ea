// count_marked_sse2.cc -- marked-byte counting compiled for SSE2.
#include "measure/count_marked_simd.h"

namespace quorvel {

uint64_t CountMarked_SSE2(const uint8_t* plane, size_t begin, size_t end) {
  return CountMarkedSimd(plane, begin, end);
}

}  // namespace quorvel
