// render_sse2.cc -- the display composition kernels compiled for SSE2.
#include "render/render_simd.h"

namespace quorvel {

void Render_SSE2(const RenderParams& params, size_t begin, size_t end) {
  RenderSimd(params, begin, end);
}

void Blend_SSE2(const BlendParams& params, size_t begin, size_t end) {
  BlendSimd(params, begin, end);
}

}  // namespace quorvel
