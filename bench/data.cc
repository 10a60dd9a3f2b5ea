// data.cc -- host-shaped benchmark inputs.
#include "data.h"

#include <algorithm>
#include <cmath>

namespace quorvel_bench {

namespace {

// Paints discs until about `coverage` of the plane is covered; calls paint(index, disc).
template <class Paint>
void Discs(int width, int height, double coverage, std::mt19937& rng, Paint paint) {
  const double target = coverage * width * height;
  // Radii run from 3 to a tenth of the shorter side, and the floor of 4 keeps that range valid on
  // small planes. A 512x512 plane allows radii up to 51.
  const int maxRadius = std::max(4, std::min(width, height) / 10);
  std::uniform_int_distribution<int> x(0, width - 1), y(0, height - 1), r(3, maxRadius);
  double covered = 0;
  for (int disc = 0; covered < target; ++disc) {
    const int cx = x(rng), cy = y(rng), radius = r(rng);
    // Centres can lie near the border, so rows and columns are clamped and paint gets only indices
    // inside the plane.
    for (int row = std::max(0, cy - radius); row <= std::min(height - 1, cy + radius); ++row)
      for (int col = std::max(0, cx - radius); col <= std::min(width - 1, cx + radius); ++col)
        if ((row - cy) * (row - cy) + (col - cx) * (col - cx) <= radius * radius)
          paint(size_t(row) * width + col, disc);
    // An estimate, not a count: radius 10 adds about 251 pixels, so the loop ends near the target
    // rather than on it.
    covered += 3.14159 * radius * radius * 0.8;  // overlaps and edges
  }
}

}  // namespace

Bytes BlobMask(int width, int height, double coverage, std::mt19937& rng) {
  Bytes mask(size_t(width) * height, 0);
  Discs(width, height, coverage, rng, [&](size_t i, int disc) { mask[i] = uint8_t(1 + disc % 3); });
  return mask;
}

std::vector<Bytes> BlobStack(int width, int height, int slices, std::mt19937& rng) {
  std::uniform_real_distribution<double> coverage(0.10, 0.30);
  std::vector<Bytes> stack;
  stack.reserve(size_t(slices));
  for (int s = 0; s < slices; ++s) stack.push_back(BlobMask(width, height, coverage(rng), rng));
  return stack;
}

std::vector<int16_t> CtSlice(int width, int height, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 12.0);
  std::vector<int16_t> slice(size_t(width) * height);
  const double cx = width / 2.0, cy = height / 2.0, rx = width * 0.45, ry = height * 0.38;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      // Scaled by the ellipse's half-axes, so d is 0 at the centre and 1 on the body's outline.
      const double d = std::hypot((c - cx) / rx, (r - cy) / ry);
      double hu = -1024;
      if (d < 1.0) hu = 40 + noise(rng);
      if (d > 0.9 && d < 1.0) hu = 900 + 300 * std::sin(c * 0.05);
      // Later tests win: bone replaces tissue, and this spot replaces either. At 512x512 it is a
      // disc of radius 5.12 around column 307.2, row 204.8.
      if (std::hypot(c - cx * 1.2, r - cy * 0.8) < width * 0.01) hu = 3000;
      slice[size_t(r) * width + c] = int16_t(std::lround(hu));
    }
  }
  return slice;
}

Bytes KeyedImage(int width, int height, int bpp, uint32_t key, double share, std::mt19937& rng) {
  Bytes image(size_t(width) * height * bpp);
  for (size_t p = 0; p < size_t(width) * height; ++p) {
    image[p * bpp] = uint8_t(key);
    image[p * bpp + 1] = uint8_t(key >> 8);
    image[p * bpp + 2] = uint8_t(key >> 16);
    if (bpp == 4) image[p * bpp + 3] = 255;
  }
  Discs(width, height, share, rng, [&](size_t p, int disc) {
    // A remainder of 1 gives 0x407120 and 4 gives 0x70D1B0, so the sum stays within 24 bits. Every
    // fifth disc is exactly 0x3050F0, the colour RegisterCapture looks for.
    const uint32_t colour = 0x3050F0u + 0x102030u * uint32_t(disc % 5);
    for (int j = 0; j < 3; ++j) image[p * bpp + j] = uint8_t(colour >> (8 * j));
  });
  return image;
}

// The pointers borrow the planes' storage, so the stack must outlive them and its planes must not
// be resized.
std::vector<uint8_t*> Pointers(std::vector<Bytes>& stack) {
  std::vector<uint8_t*> pointers;
  for (auto& plane : stack) pointers.push_back(plane.data());
  return pointers;
}

}  // namespace quorvel_bench
