// picture.h -- a colour picture as the library draws it: 3-byte pixels in blue, green, red
// order, rows top to bottom with no padding.
#ifndef QUORVEL_TOOLS_IMAGE_PICTURE_H
#define QUORVEL_TOOLS_IMAGE_PICTURE_H

#include <cstdint>
#include <vector>

namespace quorvel_tool {

struct Picture {
  int64_t width = 0, height = 0;
  std::vector<uint8_t> bgr;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_PICTURE_H
