// size.cc -- byte sizes and the default memory bound.
#include "base/size.h"

#include <unistd.h>

#include <cstdio>

namespace quorvel_tool {

// Formats byte counts for people and derives a default memory bound from the system's page
// figures. Units are powers of two: 1572864 gives "1.5 MB", while 1048575 stays in bytes.
std::string ByteSize(uint64_t bytes) {
  char text[32];
  if (bytes >= (uint64_t(1) << 30)) std::snprintf(text, sizeof text, "%.2f GB", double(bytes) / double(1 << 30));
  else if (bytes >= (uint64_t(1) << 20)) std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / double(1 << 20));
  else std::snprintf(text, sizeof text, "%llu bytes", (unsigned long long)bytes);
  return text;
}

uint64_t DefaultMemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 on failure; the bound is then 4 GiB.
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) / 2 : uint64_t(1) << 32;
}

}  // namespace quorvel_tool
