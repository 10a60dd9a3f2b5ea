// blend_avx2.cc -- key-colour blending compiled for AVX2.
#include "render/blend_simd.h"

namespace quorvel {

void Blend_AVX2(const BlendParams& params, size_t begin, size_t end) { BlendSimd(params, begin, end); }

}  // namespace quorvel
