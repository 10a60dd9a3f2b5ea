// capture_sse2.cc -- colour-key mask capture compiled for SSE2.
#include "mask/capture_simd.h"

namespace quorvel {

void Capture_SSE2(const uint8_t* pixels, size_t bytesPerPixel, uint32_t rgb, uint8_t* mask,
                  uint8_t value, size_t begin, size_t end) {
  CaptureSimd(pixels, bytesPerPixel, rgb, mask, value, begin, end);
}

}  // namespace quorvel
