// render_avx2.cc -- windowed rendering compiled for AVX2.
#include "render/render_simd.h"

namespace quorvel {

void Render_AVX2(const RenderParams& params, size_t begin, size_t end) { RenderSimd(params, begin, end); }

}  // namespace quorvel
