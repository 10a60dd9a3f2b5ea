// palette.cc -- the edit mask's palette and label boundaries.
#include "view/palette.h"

#include <cmath>

namespace quorvel_tool {

// Computes a colour for a mask label from its number alone, without a table, and marks the pixels
// where a label's area ends in a 2D image. The two functions share no state.
uint32_t MaskColour(int label) {
  const int k = label - 1;
  const double hue = std::fmod(double(k) * 137.50776405, 360.0) / 60.0;
  const double saturation = (k / 8) % 2 ? 0.72 : 0.95;
  const double value = (k / 16) % 2 ? 0.86 : 1.0;
  const double chroma = value * saturation, x = chroma * (1 - std::fabs(std::fmod(hue, 2.0) - 1)), m = value - chroma;
  double r = 0, g = 0, b = 0;
  switch (int(hue)) {
    case 0: r = chroma, g = x; break;
    case 1: r = x, g = chroma; break;
    case 2: g = chroma, b = x; break;
    case 3: g = x, b = chroma; break;
    case 4: r = x, b = chroma; break;
    default: r = chroma, b = x; break;
  }
  // Label 1 has hue 0, chroma 0.95 and m 0.05, which gives bytes 255, 13 and 13 before Drawable.
  const auto byte = [m](double c) { return uint32_t(std::lround((c + m) * 255)); };
  return Drawable(byte(r) << 16 | byte(g) << 8 | byte(b));
}

std::vector<uint8_t> Boundaries(const std::vector<uint8_t>& labels, int64_t w, int64_t h) {
  std::vector<uint8_t> out(labels.size(), 0);
  for (int64_t r = 0; r < h; ++r)
    for (int64_t c = 0; c < w; ++c) {
      const size_t i = size_t(r * w + c);
      const uint8_t l = labels[i];
      // The edge tests come first and keep the neighbour reads inside the image. In a 3 by 3 image
      // filled with one label, eight pixels are marked and the centre stays 0.
      if (l && (c == 0 || c + 1 == w || r == 0 || r + 1 == h || labels[i - 1] != l || labels[i + 1] != l ||
                labels[i - size_t(w)] != l || labels[i + size_t(w)] != l))
        out[i] = l;
    }
  return out;
}

}  // namespace quorvel_tool
