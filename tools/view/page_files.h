// page_files.h -- the viewer page's files, embedded in the tool at build time.
#ifndef QUORVEL_TOOLS_VIEW_PAGE_FILES_H
#define QUORVEL_TOOLS_VIEW_PAGE_FILES_H

#include <cstddef>
#include <vector>

namespace quorvel_tool {

struct PageFile {
  const char* path;  // "/index.html" is served as "/"
  const char* type;
  const unsigned char* data;
  size_t size;
};

const std::vector<PageFile>& PageFiles();

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_PAGE_FILES_H
