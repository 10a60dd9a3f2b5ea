// render_floor_avx2.cc -- the floor of rendering: the arithmetic a pixel costs and nothing
// else, in the library's own exact AVX2 steps. Every pixel's grey through the window; for
// the first `labelled` pixels one colour's mix (the float product, truncation and threshold
// compares that give the exact bytes) and for the rest the grey in three bytes; the 3-byte
// stores. No label is read, no mixing table built, no block tested: what a render must
// compute per labelled and per unlabelled pixel, which a bandwidth skeleton leaves out.
#include <algorithm>

#include "render/render_simd.h"
#include "render_floor.h"

namespace quorvel_bench {
namespace {

using namespace quorvel;

// In strips of greys, then the strip's pixels, as the render runs (so the division chains
// of the grey pass run without a store between them).
template <Divide kDivide>
void Floor(const int16_t* samples, size_t n, size_t labelled, const MixClass& colour, const WindowConsts& w,
           uint8_t* out) {
  const MixClassVec c = SplatClass(colour);
  alignas(32) uint8_t greys[kStripPixels];
  for (size_t i = 0; i + 32 <= n;) {
    const size_t strip = std::min(kStripPixels, (n - i) / 32 * 32);
    for (size_t j = 0; j < strip; j += 32) GreyBlock32<kDivide>(samples + i + j, w, greys + j);
    for (size_t j = 0; j < strip; j += 32, i += 32) {
      if (i < labelled) {
        DwordVec mixed[32 / kDwordLanes];
        for (size_t k = 0; k < 32; k += kDwordLanes)
          mixed[k / kDwordLanes] = ClassMix(WidenBytesToDwords(greys + j + k), c);
        StorePixels32(out + 3 * i, mixed);
      } else {
        StoreGreyPixels32(out + 3 * i, greys + j);
      }
    }
  }
}

}  // namespace

void RenderFloor(const int16_t* samples, size_t n, size_t labelled, uint32_t colour, float opacity, int16_t upper,
                 int16_t lower, uint8_t* out) {
  WindowConsts w = MakeWindow(upper, lower);
  const MixClass c = ColourClass(colour & 0xFFFFFF, opacity, static_cast<float>(1.0 - static_cast<double>(opacity)));
  if (MultiplierHolds(w)) {
    if (w.shifted)
      Floor<Divide::byShiftedMultiplier>(samples, n, labelled, c, w, out);
    else
      Floor<Divide::byMultiplier>(samples, n, labelled, c, w, out);
  } else if (w.span <= kShortSpan) {
    Floor<Divide::shortSpan>(samples, n, labelled, c, w, out);
  } else {
    Floor<Divide::anySpan>(samples, n, labelled, c, w, out);
  }
}

}  // namespace quorvel_bench
