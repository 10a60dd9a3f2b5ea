// skeleton.cc -- the choice of bandwidth skeletons: the same widest registers the
// dispatch would choose, so a CPU without AVX2 never runs an AVX2 instruction here.
#include "skeleton.h"

#include "kernels.h"

namespace quorvel_bench {

const Skeletons& Limits() {
#if QUORVEL_HAVE_FAST_PATHS
  if (quorvel::IsaAvailable(quorvel::Isa::avx2)) return avx2::kSkeletons;
#endif
  return sse2::kSkeletons;
}

}  // namespace quorvel_bench
