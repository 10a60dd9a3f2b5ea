// convert.h -- the byte conversion and plane sizing shared by every operation.
#ifndef QUORVEL_COMMON_CONVERT_H
#define QUORVEL_COMMON_CONVERT_H

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// A value becomes a byte by truncation toward zero to a 64-bit integer, of which the low
// 8 bits are kept: no rounding to nearest, no clamping. The conversion must be 64-bit:
// 2.55e10 is far outside int32 but has a well-defined low byte. Values that are not
// finite or reach 2^63 in magnitude store 0 (NaN fails the comparison).
static inline uint8_t ToByte(double v) {
  if (!(std::fabs(v) < 0x1p63)) return 0;
  return static_cast<uint8_t>(static_cast<int64_t>(v));
}

// Bytes (or pixels) in a width x height plane. A count of zero or less in either
// dimension means an empty plane; two negative counts must not multiply to a size.
static inline size_t PlaneSize(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<size_t>(width) * static_cast<size_t>(height);
}

// Bits 0-23 of a packed colour as red << 16 | green << 8 | blue.
static inline uint32_t Rgb24(uint32_t packed) { return packed & 0xFFFFFFu; }

// The 24-bit colour value of a pixel's first three bytes: byte 0 lowest.
static inline uint32_t PixelRgb24(const uint8_t* pixel) {
  return uint32_t(pixel[0]) | uint32_t(pixel[1]) << 8 | uint32_t(pixel[2]) << 16;
}

}  // namespace quorvel

#endif  // QUORVEL_COMMON_CONVERT_H
