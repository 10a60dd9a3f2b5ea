// walk.h -- a DICOM Part 10 file walked element by element against its own size before
// anything parses it: GDCM trusts the lengths it reads, so a truncated file comes back
// padded with zeros or stops the process on an assertion. Nothing reaches GDCM that the
// walk has not checked, and what it parses is a copy in memory, so the file cannot change
// between the check and the parse.
#ifndef QUORVEL_TOOLS_IO_DICOM_WALK_H
#define QUORVEL_TOOLS_IO_DICOM_WALK_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/size.h"

namespace quorvel_tool {
namespace dicom {

// Random access to the bytes of a file or of a buffer; the walker checks every range first.
class Bytes {
 public:
  virtual ~Bytes() = default;
  uint64_t size() const { return size_; }
  virtual void Copy(uint64_t offset, void* out, size_t n) const = 0;

  // The first `length` bytes, for GDCM to parse (no more than `maxBytes`).
  std::string Head(uint64_t length, uint64_t maxBytes, const std::string& name) const {
    if (length > maxBytes)
      throw ToolError(kUnsupported, name + ": " + ByteSize(length) +
                                        " of DICOM header and data, more than the memory limit of " +
                                        ByteSize(maxBytes) + " (--max-memory)");
    std::string bytes(size_t(length), '\0');
    Copy(0, bytes.data(), bytes.size());
    return bytes;
  }

 protected:
  uint64_t size_ = 0;
};

class MemoryBytes : public Bytes {
 public:
  MemoryBytes(const char* data, size_t size) : data_(data) { size_ = size; }
  void Copy(uint64_t offset, void* out, size_t n) const override { std::memcpy(out, data_ + offset, n); }

 private:
  const char* data_;
};

// A regular file opened for reading; FIFOs, devices and directories are refused before
// anything could block on them. Small reads go through a 64 KiB window.
class FileBytes : public Bytes {
 public:
  explicit FileBytes(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      throw ToolError(kUnreadable, path + (error == ENOENT ? ": no such file"
                                                           : ": cannot read: " + std::string(std::strerror(error))));
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd_);
      throw ToolError(kUnreadable, path + ": not a regular file");
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    size_ = uint64_t(st.st_size);
  }
  ~FileBytes() override { close(fd_); }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  void Copy(uint64_t offset, void* out, size_t n) const override {
    if (n <= kWindow / 2) {
      if (offset < windowStart_ || offset + n > windowStart_ + window_.size()) {
        window_.resize(size_t(std::min<uint64_t>(kWindow, size_ - offset)));
        Fill(offset, window_.data(), window_.size());
        windowStart_ = offset;
      }
      std::memcpy(out, window_.data() + (offset - windowStart_), n);
    } else {
      Fill(offset, out, n);
    }
  }

 private:
  static constexpr size_t kWindow = 1 << 16;
  void Fill(uint64_t offset, void* out, size_t n) const {
    char* p = static_cast<char*>(out);
    size_t done = 0;
    while (done < n) {
      const ssize_t got = pread(fd_, p + done, n - done, off_t(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int error = errno;
        throw ToolError(kUnreadable, path_ + ": cannot read: " + std::strerror(error));
      }
      if (got == 0) throw ToolError(kUnreadable, path_ + ": the file shrank while it was read");
      done += size_t(got);
    }
  }

  std::string path_;
  int fd_ = -1;
  mutable std::vector<char> window_;
  mutable uint64_t windowStart_ = 0;
};

// A buffer as a seekable input stream, for GDCM.
class MemoryStreamBuffer : public std::streambuf {
 public:
  MemoryStreamBuffer(const char* data, size_t size) {
    char* p = const_cast<char*>(data);
    setg(p, p, p + size);
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir from, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const off_type size = egptr() - eback();
    const off_type base = from == std::ios_base::beg ? 0 : from == std::ios_base::cur ? gptr() - eback() : size;
    const off_type target = base + offset;
    if (target < 0 || target > size) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

struct Encoding {
  bool explicitVR = true;
  bool bigEndian = false;
};

// Where a file's DICOM content begins, read from its first bytes: the meta information
// after the 128-byte preamble and the DICM marker; the meta information at byte 0 (a file
// written without its preamble); or a data set at byte 0, with no meta information at
// all, its encoding told by its first element (group 0008, explicit or implicit VR).
enum class Layout { kNotDicom, kPart10, kMetaFirst, kDataSetFirst };
constexpr size_t kLayoutBytes = 136;  // what LayoutOf needs to see
Layout LayoutOf(const unsigned char* head, size_t size);

constexpr uint64_t kUndefinedLength = UINT64_MAX;

struct Walked {
  Layout layout = Layout::kPart10;
  std::string transferSyntax, mediaClass;
  uint64_t metaEnd = 0;   // where the meta information group ends and the data set begins
  uint64_t pixelTag = 0;  // where the top-level Pixel Data element starts; 0: none
  // The top-level Pixel Data value: where it starts and its stated length, or
  // kUndefinedLength where it is encapsulated.
  uint64_t pixelValue = 0, pixelLength = 0;
  char pixelVR[3] = {0, 0, 0};  // in explicit VR
  uint64_t end = 0;       // where the last element ends: GDCM is given no byte beyond it
  // A deflated data set, inflated: pixelValue counts from its start.
  std::string inflated;
  // Encapsulated pixel data: where each item's value starts and its length, offset table first.
  std::vector<std::pair<uint64_t, uint32_t>> fragments;
};

// Walks a whole file: its meta information (what it says is in `walked` even when the
// data set then turns out damaged), then its data set. A deflated data set is inflated
// within `maxBytes`.
void WalkFile(const Bytes& bytes, const std::string& name, uint64_t maxBytes, Walked* walked);

// The bytes GDCM parses: a preamble and a meta information group written anew from what the
// walk read of it (transfer syntax and storage class), then the file's data set from
// walked.metaEnd to `end`. GDCM's own meta reader stops the process on groups it does not
// expect (unknown elements, odd lengths) that are nonetheless well formed, so it only ever
// sees a plain one. No more than `maxBytes` of the file are copied.
std::string ForGdcm(const Bytes& bytes, const Walked& walked, uint64_t end, uint64_t maxBytes,
                    const std::string& name);

// The layout of a regular file, from its first bytes. A file that cannot be opened or read
// is exit 3 naming it (never taken for one that is not DICOM).
Layout ProbeFile(const std::string& path);

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_WALK_H
