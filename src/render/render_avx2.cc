// render_avx2.cc -- the display composition kernels compiled for AVX2.
#include "render/render_simd.h"

namespace quorvel {

void Render_AVX2(const RenderParams& params, size_t begin, size_t end) {
  RenderSimd(params, begin, end);
}

void Blend_AVX2(const BlendParams& params, size_t begin, size_t end) {
  BlendSimd(params, begin, end);
}

}  // namespace quorvel
