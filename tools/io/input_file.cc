// input_file.cc -- regular files, read plain by pread or through inflation: ISA-L for the
// first gzip member, zlib for any member after it, and access points every few MiB of
// output so that a read from an earlier offset resumes close to it.
#include "io/input_file.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error.h"

namespace quorvel_tool {
namespace {

constexpr size_t kInputChunk = size_t(1) << 20;
// Output between two access points. Each point holds ISA-L's whole state, its history
// window among it (about 100 KiB), so a 1 GB stream keeps about 12 MiB of them.
constexpr uint64_t kPointSpacing = uint64_t(8) << 20;

std::string IsalMessage(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance";
    case ISAL_INVALID_WRAPPER: return "not a gzip header";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace

// One gzip stream, inflated forward from its start or from an access point.
class Inflater {
 public:
  Inflater(int fd, const std::string& path) : fd_(fd), path_(path) {
    in_.resize(kInputChunk);
    Restart();
  }
  ~Inflater() { EndFallback(); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  uint64_t position() const { return out_; }
  const InputFile::Counts& counts() const { return counts_; }

  // The next `size` bytes of the stream into `out` (discarded where `out` is null);
  // fewer only where the stream ends.
  size_t Produce(uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size && mode_ != Mode::kEnd) {
      uint8_t* to = out ? out + done : scratch();
      const size_t room = std::min<size_t>(size - done, out ? size_t(kPointSpacing) : scratch_.size());
      const size_t made = mode_ == Mode::kFast ? InflateFast(to, room) : InflateFallback(to, room);
      if (made == 0 && mode_ != Mode::kEnd && !more_) break;  // cut short: the caller names it
      done += made;
    }
    return done;
  }

  // To the last access point at or before `offset` where that saves inflating: any
  // offset behind the position (the start where no point precedes it), or ahead of it past
  // a point already made.
  void Seek(uint64_t offset) {
    const auto after = std::upper_bound(points_.begin(), points_.end(), offset,
                                        [](uint64_t o, const Point& p) { return o < p.output; });
    if (offset >= out_ && (after == points_.begin() || (after - 1)->output <= out_)) return;
    ++counts_.seeks;
    if (after == points_.begin()) {
      Restart();
      return;
    }
    const Point& p = *(after - 1);
    EndFallback();
    *state_ = *p.state;
    state_->next_in = in_.data();
    state_->avail_in = 0;
    inPos_ = p.input;
    out_ = p.output;
    mode_ = Mode::kFast;
    more_ = true;
  }

 private:
  enum class Mode { kFast, kFallback, kEnd };
  struct Point {
    uint64_t output, input;  // stream and file offsets where the state resumes
    std::unique_ptr<inflate_state> state;
  };

  uint8_t* scratch() {
    if (scratch_.empty()) scratch_.resize(size_t(1) << 20);
    return scratch_.data();
  }

  void Restart() {
    EndFallback();
    if (!state_) state_ = std::make_unique<inflate_state>();
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP;
    state_->next_in = in_.data();
    state_->avail_in = 0;
    inPos_ = 0;
    out_ = 0;
    mode_ = Mode::kFast;
    more_ = true;
  }

  // Compressed bytes from inPos_; 0 at the end of the file.
  size_t ReadInput() {
    for (;;) {
      const ssize_t n = pread(fd_, in_.data(), in_.size(), off_t(inPos_));
      if (n >= 0) {
        inPos_ += uint64_t(n);
        return size_t(n);
      }
      if (errno == EINTR) continue;
      const int error = errno;
      throw ToolError(kUnreadable, path_ + ": cannot read: " + std::strerror(error));
    }
  }

  size_t InflateFast(uint8_t* to, size_t room) {
    if (state_->avail_in == 0) {
      const size_t n = ReadInput();
      state_->next_in = in_.data();
      state_->avail_in = uint32_t(n);
      if (n == 0) {
        more_ = false;  // the file ends inside the member
        return 0;
      }
    }
    state_->next_out = to;
    state_->avail_out = uint32_t(room);
    const uint32_t before = state_->avail_in;
    const int status = isal_inflate(state_.get());
    const size_t made = room - state_->avail_out;
    if (status < 0) throw ToolError(kUnreadable, path_ + ": corrupt compressed data (" + IsalMessage(status) + ")");
    if (made == 0 && state_->avail_in == before && state_->block_state != ISAL_BLOCK_FINISH)
      throw ToolError(kUnreadable, path_ + ": corrupt compressed data (no progress)");
    out_ += made;
    counts_.fastBytes += made;
    const uint64_t consumed = inPos_ - state_->avail_in;  // file offset of the next compressed byte
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      StartNextMember(consumed);
    } else if (out_ >= nextPoint() && made > 0) {
      points_.push_back({out_, consumed, std::make_unique<inflate_state>(*state_)});
      ++counts_.accessPoints;
    }
    return made;
  }

  uint64_t nextPoint() const { return points_.empty() ? kPointSpacing : points_.back().output + kPointSpacing; }

  // After a member: another member goes on through zlib, as gzread would; anything else
  // after the first is trailing bytes, ignored as gzread ignores them.
  void StartNextMember(uint64_t offset) {
    unsigned char magic[2];
    if (pread(fd_, magic, 2, off_t(offset)) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      mode_ = Mode::kEnd;
      return;
    }
    std::memset(&zs_, 0, sizeof zs_);
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) throw ToolError(kUnreadable, path_ + ": cannot start inflating");
    zsOpen_ = true;
    inPos_ = offset;
    zs_.avail_in = 0;
    mode_ = Mode::kFallback;
  }

  size_t InflateFallback(uint8_t* to, size_t room) {
    if (zs_.avail_in == 0) {
      const size_t n = ReadInput();
      zs_.next_in = in_.data();
      zs_.avail_in = unsigned(n);
      if (n == 0) {
        more_ = false;
        return 0;
      }
    }
    zs_.next_out = to;
    zs_.avail_out = unsigned(room);
    const int status = inflate(&zs_, Z_NO_FLUSH);
    const size_t made = room - zs_.avail_out;
    out_ += made;
    counts_.fallbackBytes += made;
    if (status == Z_STREAM_END) {
      const uint64_t consumed = inPos_ - zs_.avail_in;
      EndFallback();
      StartNextMember(consumed);
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      throw ToolError(kUnreadable, path_ + ": corrupt compressed data (" + (zs_.msg ? zs_.msg : "error") + ")");
    }
    return made;
  }

  void EndFallback() {
    if (zsOpen_) inflateEnd(&zs_);
    zsOpen_ = false;
  }

  int fd_;
  std::string path_;
  std::vector<uint8_t> in_, scratch_;
  uint64_t inPos_ = 0;  // file offset after the compressed bytes read so far
  uint64_t out_ = 0;    // stream offset of the next byte produced
  std::unique_ptr<inflate_state> state_;
  z_stream zs_;
  bool zsOpen_ = false;
  Mode mode_ = Mode::kFast;
  bool more_ = true;  // false once the file has ended inside a member
  std::vector<Point> points_;
  InputFile::Counts counts_;
};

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
  if (pread(fd_, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    try {
      inflater_ = std::make_unique<Inflater>(fd_, path_);
    } catch (...) {
      close(fd_);
      throw;
    }
  }
}

InputFile::~InputFile() {
  inflater_.reset();
  if (fd_ >= 0) close(fd_);
}

size_t InputFile::Read(void* data, size_t size) {
  if (inflater_) {
    const size_t done = inflater_->Produce(static_cast<uint8_t*>(data), size);
    position_ = inflater_->position();
    return done;
  }
  char* out = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const size_t chunk = std::min<size_t>(size - done, size_t(1) << 30);
    const ssize_t n = pread(fd_, out + done, chunk, off_t(position_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw ToolError(kUnreadable, path_ + ": cannot read: " + std::strerror(error));
    }
    if (n == 0) break;
    done += size_t(n);
  }
  position_ += done;
  return done;
}

uint64_t InputFile::SkipTo(uint64_t offset) {
  if (offset <= position_) return position_;
  if (!inflater_) {
    position_ = std::min(offset, size_);
    return position_;
  }
  inflater_->Produce(nullptr, size_t(offset - position_));
  position_ = inflater_->position();
  return position_;
}

size_t InputFile::ReadAt(uint64_t offset, void* data, size_t size) {
  if (inflater_) {
    inflater_->Seek(offset);
    position_ = inflater_->position();
  }
  if (!inflater_) position_ = offset;
  if (SkipTo(offset) < offset) return 0;
  return Read(data, size);
}

InputFile::Counts InputFile::counts() const { return inflater_ ? inflater_->counts() : Counts(); }

}  // namespace quorvel_tool
