// palette.h -- the edit mask's own colours, and label boundaries for outlines.
#ifndef QUORVEL_TOOLS_VIEW_PALETTE_H
#define QUORVEL_TOOLS_VIEW_PALETTE_H

#include <cstdint>
#include <vector>

namespace quorvel_tool {

// The key colour of keyed pictures: pixels of exactly this colour are transparent.
constexpr uint32_t kKeyColour = 0xFF00FF;

// A distinct, saturated, bright colour for each label from 1 to 255 (0x00RRGGBB): hues a
// golden angle apart, so that neighbouring labels differ most, at a value and saturation
// that stand out on grey and on black; never black, grey or the key colour.
uint32_t MaskColour(int label);

// A colour that can be drawn in a keyed picture: the key itself moved by one step of blue.
inline uint32_t Drawable(uint32_t colour) { return (colour & 0xFFFFFF) == kKeyColour ? 0xFE00FF : colour & 0xFFFFFF; }

// Each region's boundary in a plane of labels: labelled pixels with a 4-neighbour of
// another value or at the plane's edge keep their label, every other pixel is 0.
std::vector<uint8_t> Boundaries(const std::vector<uint8_t>& labels, int64_t width, int64_t height);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_PALETTE_H
