// blend_sse2.cc -- key-colour blending compiled for SSE2.
#include "render/blend_simd.h"

namespace quorvel {

void Blend_SSE2(const BlendParams& params, size_t begin, size_t end) { BlendSimd(params, begin, end); }

}  // namespace quorvel
