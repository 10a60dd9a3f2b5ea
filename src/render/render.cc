// render.cc -- windowed slice rendering with label colours mixed over the grey.
#include "common/convert.h"
#include "kernels.h"
#include "quorvel.h"
#include "render/window.h"

namespace quorvel {

// Turns 16-bit samples into three-byte pixels, blending each windowed grey with the colour its
// label reaches through two tables. The exported entry picks the instruction set, and
// MakePixelData packs the arguments and runs that set's kernel over the whole plane. The vector
// kernels call Render_Plain for their last pixels, so its arithmetic must match theirs bit for
// bit.
void Render_Plain(const RenderParams& params, size_t begin, size_t end) {
  const double opacity = params.opacity;
  for (size_t p = begin; p < end; ++p) {
    const int32_t grey =
        WindowGrey(params.samples[p], params.windowUpper, params.windowLower);
    const uint32_t colour =
        Rgb24(params.colorTable[params.labelColorIndex[params.labels[p]]]);
    uint8_t* out = params.pixelData + 3 * p;
    // Zero means no colour: the pixel keeps its full grey, unscaled by greyWeight.
    if (colour == 0) {
      out[0] = out[1] = out[2] = static_cast<uint8_t>(grey);
      continue;
    }
    // The grey share is rounded to single before it is added: it changes result bits.
    const double greyPart = static_cast<float>(grey * static_cast<double>(params.greyWeight));
    // With colour byte 200, opacity 0.5 and grey 100, this is 100 + 50 = 150; any fraction is
    // truncated.
    out[0] = ToByte((colour & 0xFF) * opacity + greyPart);
    out[1] = ToByte((colour >> 8 & 0xFF) * opacity + greyPart);
    out[2] = ToByte((colour >> 16) * opacity + greyPart);
  }
}

void MakePixelData(Isa isa, const int16_t* samples, int32_t width, int32_t height,
                   const uint8_t* labels, const uint32_t* colorTable,
                   const uint8_t* labelColorIndex, float opacity, int16_t windowUpper,
                   int16_t windowLower, uint8_t* pixelData) {
  const size_t n = PlaneSize(width, height);
  if (n == 0) return;
  RenderParams params;
  params.samples = samples;
  params.labels = labels;
  params.colorTable = colorTable;
  params.labelColorIndex = labelColorIndex;
  params.opacity = opacity;
  // Subtracted in double and rounded once here, so every kernel reads the same weight.
  params.greyWeight = static_cast<float>(1.0 - static_cast<double>(opacity));
  params.windowUpper = windowUpper;
  params.windowLower = windowLower;
  params.pixelData = pixelData;
  // The range is half-open, in pixels from the plane's start.
  RenderKernel(isa)(params, 0, n);
}

}  // namespace quorvel

extern "C" QUORVEL_API void QUORVEL_CALL E_MakePixelData(
    const int16_t* samples, int32_t width, int32_t height, const uint8_t* labels,
    const uint32_t* colorTable, const uint8_t* labelColorIndex, float opacity,
    int16_t windowUpper, int16_t windowLower, uint8_t* pixelData) {
  quorvel::MakePixelData(quorvel::BestIsa(), samples, width, height, labels, colorTable,
                         labelColorIndex, opacity, windowUpper, windowLower, pixelData);
}
