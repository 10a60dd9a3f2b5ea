// distance.h -- exact Euclidean distance maps of planes, in millimetres with the pixel
// spacing of each axis: the separable lower-envelope transform (one pass down the columns,
// one of parabolas along the rows).
#ifndef QUORVEL_TOOLS_IMAGE_DISTANCE_H
#define QUORVEL_TOOLS_IMAGE_DISTANCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel_tool {

// out[y * width + x] = the squared distance from pixel (x, y) to the nearest pixel whose
// `feature` byte is non-zero, with a step of spacingX along x and spacingY along y;
// infinity where no pixel is a feature. Each value is f + spacingX^2 * dx^2 for the
// nearest feature's column term f = spacingY^2 * dy^2, evaluated in that order.
void SquaredDistances(const uint8_t* feature, int64_t width, int64_t height, double spacingX, double spacingY,
                      std::vector<double>* out);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_DISTANCE_H
