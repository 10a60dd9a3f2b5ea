// journal.h -- the edit mask's unsaved changes, kept on disk as they are made: an
// append-only file beside the mask (MASK.journal) that begins with the state it starts
// from and holds every change after it, each flushed to disk before the change is
// answered. A crash, a signal or a killed process loses nothing answered; a change whose
// entry cannot be written (a full disk) is refused. Saving the mask ends the journal.
#ifndef QUORVEL_TOOLS_VIEW_JOURNAL_H
#define QUORVEL_TOOLS_VIEW_JOURNAL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_tool {

extern const uint64_t kJournalHeaderBytes;

// A 64-bit FNV-1a digest of bytes: how a journal names the state it starts from.
uint64_t Digest(const uint8_t* bytes, size_t size);

struct JournalEntry {
  enum Kind : uint8_t { kChange = 'C', kUndo = 'U', kRedo = 'R' } kind = kChange;
  // A change: the voxels it sets (ascending), their bytes before and after.
  std::vector<uint64_t> voxels;
  std::vector<uint8_t> before, after;
  uint64_t end = 0;  // read back: the journal's length up to the end of this entry
};

struct JournalContents {
  int64_t dims[3] = {0, 0, 0};
  uint64_t base = 0;  // Digest of the mask the entries apply to
  int64_t began = 0;  // seconds since 1970, when the journal began
  std::vector<JournalEntry> entries;
  bool torn = false;  // the last entry was cut short (the process stopped while writing it)
  uint64_t wholeBytes = 0;  // the header's and the whole entries' bytes
};

class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& path() const { return path_; }
  bool open() const { return fd_ >= 0; }

  // The journal at `path` read back: nullopt if there is none; a ToolError (exit 3) if it
  // is not a journal. A torn last entry is left out.
  static std::optional<JournalContents> Read(const std::string& path);

  // Starts a journal for a mask of `dims` whose state has digest `base`, replacing any
  // there (through the checked writer, so that a journal is never seen half begun).
  void Begin(const int64_t dims[3], uint64_t base);
  // Continues the journal there from its first `bytes` (its header and the entries kept;
  // anything after them, a torn end among it, is cut off).
  void Continue(uint64_t bytes);
  // Appends one entry and flushes it to disk. On failure the journal is cut back to its
  // last whole entry and a ToolError (exit 6) says why.
  void Append(const JournalEntry& entry);
  // Ends it: no unsaved work is left.
  void Remove();
  // Puts it aside as PATH + suffix (replacing an older one), for a person to look at.
  std::string SetAside(const std::string& suffix);

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_JOURNAL_H
