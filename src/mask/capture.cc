// capture.cc -- colour-key mask capture: painting in one colour back to mask bytes.
#include "common/convert.h"
#include "kernels.h"
#include "quorvel.h"

namespace quorvel {

void Capture_Plain(const uint8_t* pixels, size_t bytesPerPixel, uint32_t rgb, uint8_t* mask,
                   uint8_t value, size_t begin, size_t end) {
  for (size_t p = begin; p < end; ++p)
    if (PixelRgb24(pixels + p * bytesPerPixel) == rgb) mask[p] = value;
}

void PixelDataToMaskData(Isa isa, const uint8_t* pixels, int32_t color, uint8_t* mask,
                         uint8_t value, int32_t width, int32_t height,
                         int32_t bytesPerPixel) {
  // Pixels narrower than three bytes cannot be tested without reading the next pixel,
  // and past the image at the last one: such a call does nothing.
  if (bytesPerPixel < 3) return;
  const size_t n = PlaneSize(width, height);
  if (n == 0) return;
  CaptureKernel(isa)(pixels, static_cast<size_t>(bytesPerPixel),
                     Rgb24(static_cast<uint32_t>(color)), mask, value, 0, n);
}

}  // namespace quorvel

extern "C" QUORVEL_API void QUORVEL_CALL E_PixelDataToMaskData(
    const uint8_t* pixels, int32_t color, uint8_t* mask, uint8_t value, int32_t width,
    int32_t height, int32_t bytesPerPixel) {
  quorvel::PixelDataToMaskData(quorvel::BestIsa(), pixels, color, mask, value, width, height,
                               bytesPerPixel);
}
