// png.h -- PNG pictures in and out, read as stored (no gamma or colour-space conversion)
// and written through the checked writer.
#ifndef QUORVEL_TOOLS_IO_PNG_H
#define QUORVEL_TOOLS_IO_PNG_H

#include <cstdint>
#include <string>
#include <vector>

#include "image/picture.h"

namespace quorvel_tool {

// A PNG that must be `width` x `height` pixels (checked before it is decoded: exit 5
// otherwise). 8-bit samples are read exactly; 16-bit ones are reduced by >> 8 and alpha
// is dropped, each with a warning.
Picture ReadPng(const std::string& path, int64_t width, int64_t height, uint64_t maxBytes,
                std::vector<std::string>* warnings);

void WritePng(const std::string& path, const Picture& picture);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_PNG_H
