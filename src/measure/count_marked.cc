// count_marked.cc -- counting a plane's marked (non-zero) bytes: the plain form.
#include "kernels.h"

namespace quorvel {

uint64_t CountMarked_Plain(const uint8_t* plane, size_t begin, size_t end) {
  uint64_t count = 0;
  for (size_t i = begin; i < end; ++i) count += plane[i] != 0;
  return count;
}

}  // namespace quorvel
