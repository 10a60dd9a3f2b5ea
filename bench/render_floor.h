// render_floor.h -- the arithmetic floor of rendering (render_floor_avx2.cc says what it
// does); built where the library has its AVX2 form.
#ifndef QUORVEL_BENCH_RENDER_FLOOR_H
#define QUORVEL_BENCH_RENDER_FLOOR_H

#include <cstddef>
#include <cstdint>

namespace quorvel_bench {

// n pixels (a multiple of 32), the first `labelled` of them (a multiple of 32) in `colour`.
void RenderFloor(const int16_t* samples, size_t n, size_t labelled, uint32_t colour, float opacity, int16_t upper,
                 int16_t lower, uint8_t* out);

}  // namespace quorvel_bench

#endif  // QUORVEL_BENCH_RENDER_FLOOR_H
