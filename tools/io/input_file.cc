// input_file.cc -- regular files, read plain or through zlib's inflation.
#include "io/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error.h"

namespace quorvel_tool {

InputFile::InputFile(const std::string& path) : path_(path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int error = errno;
    throw ToolError(kUnreadable, path + (error == ENOENT ? ": no such file" : ": cannot read: " + std::string(std::strerror(error))));
  }
  if (S_ISDIR(st.st_mode)) throw ToolError(kUnreadable, path + ": is a directory, not an image");
  if (!S_ISREG(st.st_mode)) throw ToolError(kUnreadable, path + ": not a regular file");
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    throw ToolError(kUnreadable, path + ": cannot read: " + std::strerror(error));
  }
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd_);
    throw ToolError(kUnreadable, path + ": not a regular file");
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  size_ = uint64_t(st.st_size);
  unsigned char magic[2] = {0, 0};
  compressed_ = pread(fd_, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  if (compressed_) {
    gz_ = gzdopen(fd_, "rb");
    if (!gz_) {
      close(fd_);
      throw ToolError(kUnreadable, path + ": cannot read");
    }
    gzbuffer(gz_, 1 << 20);
  }
}

InputFile::~InputFile() {
  if (gz_) gzclose(gz_);
  else if (fd_ >= 0) close(fd_);
}

size_t InputFile::Read(void* data, size_t size) {
  char* out = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const unsigned chunk = unsigned(std::min<size_t>(size - done, size_t(1) << 30));
    if (compressed_) {
      const int n = gzread(gz_, out + done, chunk);
      if (n < 0) {
        int code = 0;
        const char* message = gzerror(gz_, &code);
        throw ToolError(kUnreadable, path_ + ": corrupt compressed data (" + message + ")");
      }
      if (n == 0) break;
      done += size_t(n);
    } else {
      const ssize_t n = pread(fd_, out + done, chunk, off_t(position_ + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        throw ToolError(kUnreadable, path_ + ": cannot read: " + std::strerror(error));
      }
      if (n == 0) break;
      done += size_t(n);
    }
  }
  position_ += done;
  return done;
}

uint64_t InputFile::SkipTo(uint64_t offset) {
  if (offset <= position_) return position_;
  if (!compressed_) {
    position_ = std::min(offset, size_);
    return position_;
  }
  std::vector<char> scratch(1 << 20);
  while (position_ < offset) {
    const size_t want = size_t(std::min<uint64_t>(scratch.size(), offset - position_));
    if (Read(scratch.data(), want) < want) break;
  }
  return position_;
}

}  // namespace quorvel_tool
