// input_file.h -- an input opened as a regular file, read through inflation where it is
// gzip-compressed.
#ifndef QUORVEL_TOOLS_IO_INPUT_FILE_H
#define QUORVEL_TOOLS_IO_INPUT_FILE_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel_tool {

// FIFOs, devices and directories are refused before anything could block on them; a
// file that cannot be opened or read is exit 3 naming it.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool compressed() const { return compressed_; }
  uint64_t size() const { return size_; }  // of the file as stored
  const std::string& path() const { return path_; }

  // Reads up to `size` bytes of the (inflated) stream; fewer only at its end.
  size_t Read(void* data, size_t size);
  // Moves forward to `offset` of the stream (inflating what lies between).
  uint64_t SkipTo(uint64_t offset);

 private:
  std::string path_;
  int fd_ = -1;
  gzFile gz_ = nullptr;
  bool compressed_ = false;
  uint64_t size_ = 0, position_ = 0;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_INPUT_FILE_H
