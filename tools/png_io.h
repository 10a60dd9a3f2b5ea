// png_io.h -- PNG images as 3-byte pixels in blue, green, red order, read as stored (no
// gamma or colour-space conversion) and written through the checked writer.
#ifndef QUORVEL_TOOLS_PNG_IO_H
#define QUORVEL_TOOLS_PNG_IO_H

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel_tool {

struct Picture {
  int64_t width = 0, height = 0;
  std::vector<uint8_t> bgr;
};

// Reads a PNG that must be `width` x `height` pixels (checked before it is decoded: exit
// 5 otherwise). 8-bit samples are read exactly; 16-bit ones are reduced by >> 8 and alpha
// is dropped, each with a warning.
Picture ReadPng(const std::string& path, int64_t width, int64_t height);

void WritePng(const std::string& path, const Picture& picture);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_PNG_IO_H
