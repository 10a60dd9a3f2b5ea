// journal.cc -- the journal's bytes. A header (magic, the mask's dimensions, the digest of
// the state it starts from, when it began, its own digest), then entries: the payload's
// length and digest, then the payload (its kind; for a change, the voxel count, the voxels
// as ascending differences in LEB128, their bytes before and after). An entry whose length
// or digest does not hold is where a write was cut short: reading stops there.
#include "view/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/error.h"
#include "io/output_file.h"

namespace quorvel_tool {
namespace {

// Keeps a mask's edits in an append-only file and reads them back. Begin writes a fresh header and
// opens the file for appending; Continue reopens an existing file and cuts it to the length it is
// given. One of the two must come before Append, which writes an entry and flushes it. Between
// calls fd_ is -1 when no journal is open, and size_ is the length up to the last whole entry.
// Remove and SetAside close the file, so appending again needs another Begin or Continue.
constexpr char kMagic[8] = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '1'};
// Offsets: magic at 0, dimensions at 8, 16 and 24, base digest at 32, start time at 40, the
// header's own digest at 48; 56 bytes in all. Read uses these positions as plain numbers, so both
// must change together.
constexpr size_t kHeader = 8 + 3 * 8 + 8 + 8 + 8;
constexpr size_t kEntryHead = 4 + 8;
}  // namespace

const uint64_t kJournalHeaderBytes = kHeader;

namespace {

void Put64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(char(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02, and 0 is a single zero byte.
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(char((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(char(v));
}
bool GetVarint(const uint8_t** p, const uint8_t* end, uint64_t* v) {
  *v = 0;
  // Takes ten bytes at most (shifts 0 to 63); false means the input ended, or ten bytes passed,
  // without a final byte.
  for (int shift = 0; shift < 64 && *p < end; shift += 7) {
    const uint8_t byte = *(*p)++;
    *v |= uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

std::string Payload(const JournalEntry& entry) {
  std::string out(1, char(entry.kind));
  if (entry.kind != JournalEntry::kChange) return out;
  PutVarint(&out, entry.voxels.size());
  uint64_t last = 0;
  // Voxels 5, 7 and 300 are stored as 5, 2 and 293. They must be ascending: a smaller one after a
  // larger would wrap to a huge unsigned difference.
  for (uint64_t v : entry.voxels) {
    PutVarint(&out, v - last);
    last = v;
  }
  out.append(entry.before.begin(), entry.before.end());
  out.append(entry.after.begin(), entry.after.end());
  return out;
}

bool ParsePayload(const uint8_t* p, const uint8_t* end, JournalEntry* entry) {
  if (p == end) return false;
  entry->kind = JournalEntry::Kind(*p++);
  if (entry->kind == JournalEntry::kUndo || entry->kind == JournalEntry::kRedo) return p == end;
  if (entry->kind != JournalEntry::kChange) return false;
  uint64_t count;
  // Each voxel takes at least one byte, so a count above the bytes left cannot be true. Testing
  // this before the resize keeps a damaged count from asking for enormous memory.
  if (!GetVarint(&p, end, &count) || count > uint64_t(end - p)) return false;
  entry->voxels.resize(size_t(count));
  uint64_t at = 0;
  for (uint64_t& v : entry->voxels) {
    uint64_t step;
    if (!GetVarint(&p, end, &step)) return false;
    v = at += step;
  }
  if (uint64_t(end - p) != 2 * count) return false;
  entry->before.assign(p, p + count);
  entry->after.assign(p + count, end);
  return true;
}

std::string Fault(const std::string& path, const char* what, int error) {
  return path + ": " + what + ": " + std::strerror(error);
}

}  // namespace

uint64_t Digest(const uint8_t* bytes, size_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  // Unsigned arithmetic wraps at 2^64, as FNV-1a expects; with no bytes the result is the starting
  // value.
  for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}

Journal::~Journal() {
  if (fd_ >= 0) close(fd_);
}

std::optional<JournalContents> Journal::Read(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    throw ToolError(kUnreadable, Fault(path, "cannot read the journal", errno));
  }
  std::vector<uint8_t> bytes;
  uint8_t block[1 << 16];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + n);
  const bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) throw ToolError(kUnreadable, path + ": cannot read the journal");
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, 8) != 0 ||
      Get64(bytes.data() + kHeader - 8) != Digest(bytes.data(), kHeader - 8))
    throw ToolError(kUnreadable, path + ": not a journal of quorvel view");
  JournalContents contents;
  for (int a = 0; a < 3; ++a) contents.dims[a] = int64_t(Get64(bytes.data() + 8 + 8 * a));
  contents.base = Get64(bytes.data() + 32);
  contents.began = int64_t(Get64(bytes.data() + 40));
  size_t at = kHeader;
  while (at < bytes.size()) {
    JournalEntry entry;
    if (bytes.size() - at < kEntryHead) break;
    const uint64_t length = Get32(bytes.data() + at);
    const uint8_t* payload = bytes.data() + at + kEntryHead;
    if (length > bytes.size() - at - kEntryHead || Get64(bytes.data() + at + 4) != Digest(payload, size_t(length)) ||
        !ParsePayload(payload, payload + length, &entry))
      break;
    at += kEntryHead + size_t(length);
    entry.end = at;
    contents.entries.push_back(std::move(entry));
  }
  // After the header and one undo entry (12 bytes of head, 1 of payload) `at` is 69. If the file
  // has 75 bytes, the 6 left cannot hold an entry's head, so torn is set and wholeBytes is 69.
  contents.torn = at < bytes.size();
  contents.wholeBytes = at;
  return contents;
}

void Journal::Begin(const int64_t dims[3], uint64_t base) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  std::string header(kMagic, 8);
  for (int a = 0; a < 3; ++a) Put64(&header, uint64_t(dims[a]));
  Put64(&header, base);
  Put64(&header, uint64_t(std::time(nullptr)));
  Put64(&header, Digest(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
  WriteWholeFile(path_, header.data(), header.size());
  // Opened after the new file is in place, so that the descriptor refers to it and not to the one
  // replaced. If either step fails, fd_ stays -1 and Append refuses.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) throw ToolError(kUnwritable, Fault(path_, "cannot open the journal", errno));
  size_ = header.size();
}

void Journal::Continue(uint64_t bytes) {
  if (fd_ >= 0) close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) throw ToolError(kUnwritable, Fault(path_, "cannot open the journal", errno));
  // `bytes` must be the end of the header or of an entry, and not past the file's end: ftruncate
  // would lengthen the file with zeros.
  if (ftruncate(fd_, off_t(bytes)) != 0) {
    const int error = errno;
    close(fd_);
    fd_ = -1;
    throw ToolError(kUnwritable, Fault(path_, "cannot cut the journal's torn end", error));
  }
  size_ = bytes;
}

void Journal::Append(const JournalEntry& entry) {
  if (fd_ < 0) throw ToolError(kUnwritable, path_ + ": the journal is not open");
  const std::string payload = Payload(entry);
  if (payload.size() > 0xffffffffu) throw ToolError(kUnwritable, path_ + ": a change too large for the journal");
  std::string record;
  record.reserve(kEntryHead + payload.size());
  for (int i = 0; i < 4; ++i) record.push_back(char(payload.size() >> (8 * i)));
  Put64(&record, Digest(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  record += payload;
  size_t done = 0;
  int error = 0;
  while (done < record.size()) {
    const ssize_t n = write(fd_, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += size_t(n);
  }
  if (error == 0 && fdatasync(fd_) != 0) error = errno;
  if (error != 0) {
    // Nothing of the entry may stay: a later entry must follow a whole one.
    if (ftruncate(fd_, off_t(size_)) != 0) {
      // The file may now end in part of an entry, so the journal is closed and later Appends are
      // refused.
      close(fd_);
      fd_ = -1;
    }
    throw ToolError(kUnwritable, Fault(path_, "cannot keep the change in the journal", error));
  }
  size_ += record.size();
}

void Journal::Remove() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (unlink(path_.c_str()) != 0 && errno != ENOENT)
    throw ToolError(kUnwritable, Fault(path_, "cannot remove the journal", errno));
}

std::string Journal::SetAside(const std::string& suffix) {
  // An open descriptor follows its file through a rename, so left open it would append to the
  // journal put aside.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  const std::string aside = path_ + suffix;
  if (std::rename(path_.c_str(), aside.c_str()) != 0)
    throw ToolError(kUnwritable, Fault(path_, "cannot put the journal aside", errno));
  return aside;
}

}  // namespace quorvel_tool
