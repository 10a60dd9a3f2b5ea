// blend.cc -- key-colour alpha blending of an overlay over a base image.
#include "common/convert.h"
#include "kernels.h"
#include "quorvel.h"

namespace quorvel {

void Blend_Plain(const BlendParams& params, size_t begin, size_t end) {
  const size_t bpp = params.bytesPerPixel;
  for (size_t i = begin; i < end; ++i) {
    const uint8_t* base = params.base + i * bpp;
    const uint8_t* blend = params.blend + i * bpp;
    uint8_t* out = params.out + i * bpp;
    // The key test reads the blend pixel before anything is written, and byte j of the
    // output depends only on byte j of the inputs, so out may be base or blend.
    if (PixelRgb24(blend) == params.key) {
      for (size_t j = 0; j < bpp; ++j) out[j] = base[j];
      continue;
    }
    for (size_t j = 0; j < bpp; ++j)
      out[j] = ToByte(base[j] * params.alpha + blend[j] * params.weight);
  }
}

void AddAlphaBlendingImage(Isa isa, float alpha, int32_t byteCount, int32_t bytesPerPixel,
                           const uint8_t* baseImage, const uint8_t* blendImage,
                           uint8_t keyRed, uint8_t keyGreen, uint8_t keyBlue,
                           uint8_t* outImage) {
  // Pixels narrower than three bytes hold no key colour, and zero would divide by zero.
  if (bytesPerPixel < 3 || byteCount < bytesPerPixel) return;
  BlendParams params;
  params.alpha = alpha;
  // Formed in double from the single-precision alpha, and not rounded to single.
  params.weight = 1.0 - static_cast<double>(alpha);
  params.bytesPerPixel = static_cast<size_t>(bytesPerPixel);
  params.key = uint32_t(keyRed) << 16 | uint32_t(keyGreen) << 8 | keyBlue;
  params.base = baseImage;
  params.blend = blendImage;
  params.out = outImage;
  // Bytes after the last whole pixel are neither read nor written.
  const size_t pixelCount = static_cast<size_t>(byteCount / bytesPerPixel);
  BlendKernel(isa)(params, 0, pixelCount);
}

}  // namespace quorvel

extern "C" QUORVEL_API void QUORVEL_CALL E_AddAlphaBlendingImage(
    float alpha, int32_t byteCount, int32_t bytesPerPixel, const uint8_t* baseImage,
    const uint8_t* blendImage, uint8_t keyRed, uint8_t keyGreen, uint8_t keyBlue,
    uint8_t* outImage) {
  quorvel::AddAlphaBlendingImage(quorvel::BestIsa(), alpha, byteCount, bytesPerPixel,
                                 baseImage, blendImage, keyRed, keyGreen, keyBlue, outImage);
}
