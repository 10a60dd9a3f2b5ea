// input_file.h -- an input opened as a regular file, read plain (by pread, at any offset)
// or through inflation where it is gzip-compressed, with access points kept on the way so
// that reading again from an earlier offset costs one short inflation.
#ifndef QUORVEL_TOOLS_IO_INPUT_FILE_H
#define QUORVEL_TOOLS_IO_INPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvel_tool {

class Inflater;

// FIFOs, devices and directories are refused before anything could block on them; a
// file that cannot be opened or read is exit 3 naming it, a compressed stream that is
// corrupt is exit 3 saying so.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool compressed() const { return inflater_ != nullptr; }
  uint64_t size() const { return size_; }  // of the file as stored
  const std::string& path() const { return path_; }

  // Reads up to `size` bytes of the (inflated) stream from the current position; fewer
  // only at its end.
  size_t Read(void* data, size_t size);
  // Moves forward to `offset` of the stream (inflating what lies between).
  uint64_t SkipTo(uint64_t offset);
  // Reads up to `size` bytes from `offset` of the stream, before or after the current
  // position, and leaves the position after them.
  size_t ReadAt(uint64_t offset, void* data, size_t size);

  // How the stream was inflated so far: ISA-L for a gzip member (the fast path), zlib
  // for what follows it (further members of a concatenated stream). For tests.
  struct Counts {
    uint64_t fastBytes = 0, fallbackBytes = 0, accessPoints = 0, seeks = 0;
  };
  Counts counts() const;

 private:
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<Inflater> inflater_;
  uint64_t size_ = 0, position_ = 0;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_INPUT_FILE_H
