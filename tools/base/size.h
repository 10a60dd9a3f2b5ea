// size.h -- byte sizes for people, and the default bound on what one input may claim.
#ifndef QUORVEL_TOOLS_BASE_SIZE_H
#define QUORVEL_TOOLS_BASE_SIZE_H

#include <cstdint>
#include <string>

namespace quorvel_tool {

std::string ByteSize(uint64_t bytes);  // "2.89 GB", "1.5 MB", "300 bytes"

// Half of physical memory: what one image may claim unless --max-memory says otherwise.
uint64_t DefaultMemoryLimit();

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_BASE_SIZE_H
