// fuzz_capture.cc -- colour-key capture: every vector form against the plain one.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel_fuzz;
  FuzzInput in(data, size);
  const int32_t width = int32_t(in.Below(300)) - 2, height = int32_t(in.Below(5)) - 1;
  const int32_t bpp = int32_t(in.Below(8)) - 1;
  const int32_t color = int32_t(in.Word());
  const uint8_t value = in.Byte();
  const size_t n = width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
  // The image is exactly as long as the pixels it holds, so over-reads show.
  Bytes pixels(bpp > 0 ? n * size_t(bpp) : n);
  in.Fill(pixels.data(), pixels.size());
  // Make the colour occur: copy it into some pixels.
  for (size_t p = 0; bpp >= 3 && p < n; p += 1 + p % 5) {
    pixels[p * size_t(bpp)] = uint8_t(color);
    pixels[p * size_t(bpp) + 1] = uint8_t(color >> 8);
    pixels[p * size_t(bpp) + 2] = uint8_t(color >> 16);
  }
  Bytes original(n);
  in.Fill(original.data(), n);
  Bytes expected = original;
  quorvel::PixelDataToMaskData(quorvel::Isa::plain, pixels.data(), color, expected.data(), value, width, height, bpp);
  ForEachFastIsa([&](quorvel::Isa isa) {
    Bytes mask = original;
    quorvel::PixelDataToMaskData(isa, pixels.data(), color, mask.data(), value, width, height, bpp);
    Agree(mask == expected);
  });
  return 0;
}
