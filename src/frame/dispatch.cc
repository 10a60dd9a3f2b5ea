// dispatch.cc -- the one place that maps an instruction set to each family's kernel.
//
// Each selector is a switch over constants, so no table of pointers of our own exists;
// the choice of set is made per call by BestIsa().
#include "kernels.h"

namespace quorvel {

#if QUORVEL_HAVE_FAST_PATHS
#define QUORVEL_SELECT(Family)                              \
  switch (isa) {                                            \
    case Isa::avx2: return &Family##_AVX2;                  \
    case Isa::sse2: return &Family##_SSE2;                  \
    case Isa::plain: break;                                 \
  }                                                         \
  return &Family##_Plain
#else
#define QUORVEL_SELECT(Family) \
  (void)isa;                   \
  return &Family##_Plain
#endif

CountMarkedFn CountMarkedKernel(Isa isa) { QUORVEL_SELECT(CountMarked); }
SetEqualFn SetEqualKernel(Isa isa) { QUORVEL_SELECT(SetEqual); }
MergeSliceFn MergeSliceKernel(Isa isa) { QUORVEL_SELECT(MergeSlice); }
PriorityFn PriorityKernel(Isa isa) { QUORVEL_SELECT(Priority); }
CaptureFn CaptureKernel(Isa isa) { QUORVEL_SELECT(Capture); }
RenderFn RenderKernel(Isa isa) { QUORVEL_SELECT(Render); }
BlendFn BlendKernel(Isa isa) { QUORVEL_SELECT(Blend); }

#undef QUORVEL_SELECT

}  // namespace quorvel
