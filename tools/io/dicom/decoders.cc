// decoders.cc -- the slices a read asks for, file by file: native files read here, the others
// decoded by child processes that write each plane into a mapping shared with this one.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/size.h"
#include "io/dicom/decode.h"
#include "io/dicom/frames.h"

namespace quorvel_tool {
namespace dicom {
namespace {

// One file to decode and the slices wanted of it.
struct Job {
  size_t file = 0;
  std::vector<Wanted> wanted;
};

// The head of the mapping the decoding children share with the reader, then a word per job
// (who took it, whether it is done), then the planes. Jobs are taken in order, so every job
// before the first that failed is taken, and finished or failed, by the time all children
// have stopped: the error reported is the first in file order, as one decoder would give.
struct Board {
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> failedAt{UINT32_MAX};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the decoders share plain words");

// A shared anonymous mapping, made before the children start and gone with the last owner.
// A reader keeps one from read to read, so that its pages are taken from the system once.
class SharedMapping {
 public:
  SharedMapping(size_t bytes, const std::string& path) : bytes_(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      throw ToolError(kUnsupported, path + ": cannot map " + ByteSize(bytes) + " for decoding: " + std::strerror(errno));
    data_ = static_cast<uint8_t*>(p);
  }
  ~SharedMapping() { munmap(data_, bytes_); }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return bytes_; }

 private:
  uint8_t* data_ = nullptr;
  size_t bytes_;
};

struct Layout {
  size_t taken = 0, done = 0, planes = 0, bytes = 0;  // offsets of the job words and the planes; the size
};

Layout LayoutFor(size_t jobs, size_t planes, size_t planeBytes) {
  Layout l;
  l.taken = (sizeof(Board) + 63) / 64 * 64;
  l.done = l.taken + jobs * sizeof(std::atomic<uint32_t>);
  l.planes = (l.done + jobs * sizeof(std::atomic<uint32_t>) + 4095) / 4096 * 4096;
  l.bytes = l.planes + planes * planeBytes;
  return l;
}

// A child's error, at most a few KiB so that its write to the pipe never waits: the job,
// the exit code and the message.
void SendError(int out, uint32_t job, int32_t code, std::string message) {
  if (message.size() > 4000) message.resize(4000);
  const uint32_t length = uint32_t(message.size());
  std::string record(1, 'E');
  record.append(reinterpret_cast<const char*>(&job), sizeof job);
  record.append(reinterpret_cast<const char*>(&code), sizeof code);
  record.append(reinterpret_cast<const char*>(&length), sizeof length);
  record += message;
  for (size_t done = 0; done < record.size();) {
    const ssize_t n = write(out, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

struct Shared {
  Board* board;
  std::atomic<uint32_t>* taken;  // 0: not yet; otherwise the child's number from 1
  std::atomic<uint32_t>* done;
};

Shared SharedOf(uint8_t* base, const Layout& l) {
  return {reinterpret_cast<Board*>(base), reinterpret_cast<std::atomic<uint32_t>*>(base + l.taken),
          reinterpret_cast<std::atomic<uint32_t>*>(base + l.done)};
}

// A child's side: jobs taken in turn until none is left or one before it failed; its one
// error, if any, through `errors`.
[[noreturn]] void RunDecoder(uint32_t number, int errors, Shared shared, const std::vector<Job>& jobs,
                             const Input& input, const Volume& v, bool toFloat, uint64_t maxBytes) {
  // No output of its own (the decoders print to stderr), no signal handlers of the
  // parent's (they remove its temporaries), and _exit, so that nothing buffered in the
  // parent is written twice.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 2);
  Scratches scratch;
  for (;;) {
    const uint32_t k = shared.board->next.fetch_add(1);
    if (k >= jobs.size() || k > shared.board->failedAt.load()) break;
    shared.taken[k].store(number);
    const FileFacts& f = input.files[jobs[k].file];
    int32_t code = 0;
    std::string message;
    try {
      DecodeSlices(f, jobs[k].wanted, v, toFloat, maxBytes, &scratch);
      shared.done[k].store(1);
      continue;
    } catch (const ToolError& e) {
      code = e.code();
      message = e.what();
    } catch (const std::exception& e) {
      code = kUnsupported;
      message = input.path + ": " + e.what();
    }
    uint32_t failed = shared.board->failedAt.load();
    while (k < failed && !shared.board->failedAt.compare_exchange_weak(failed, k)) {
    }
    SendError(errors, k, code, message);
    _exit(0);
  }
  _exit(0);
}

// How many children decode at once: no more than the cores this process may run on, the
// jobs, and what the memory limit leaves for each child's copies of a file.
size_t DecoderCount(const Input& input, const std::vector<Job>& jobs, uint64_t maxBytes) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const size_t cores = sched_getaffinity(0, sizeof set, &set) == 0 ? size_t(std::max(1, CPU_COUNT(&set))) : 1;
  uint64_t largest = 1;
  for (const Job& j : jobs) largest = std::max(largest, ExpectedPixelBytes(input.files[j.file]));
  const uint64_t byMemory = std::max<uint64_t>(1, maxBytes / (4 * largest));
  return size_t(std::min<uint64_t>({cores, jobs.size(), byMemory, 64}));
}

// What the children said: each job's error, by job.
std::map<uint32_t, std::pair<int32_t, std::string>> ReadErrors(const std::vector<int>& pipes) {
  std::map<uint32_t, std::pair<int32_t, std::string>> errors;
  for (int fd : pipes) {
    std::string got;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    close(fd);
    uint32_t job = 0, length = 0;
    int32_t code = 0;
    const size_t head = 1 + sizeof job + sizeof code + sizeof length;
    if (got.size() < head || got[0] != 'E') continue;
    std::memcpy(&job, got.data() + 1, sizeof job);
    std::memcpy(&code, got.data() + 1 + sizeof job, sizeof code);
    std::memcpy(&length, got.data() + 1 + sizeof job + sizeof code, sizeof length);
    errors[job] = {code, got.size() - head == length ? got.substr(head) : std::string()};
  }
  return errors;
}

// The children started, each with its own pipe for an error; none where not one could start.
void StartDecoders(size_t count, Shared shared, const std::vector<Job>& jobs, const Input& input, const Volume& v,
                   bool toFloat, uint64_t maxBytes, std::vector<pid_t>* children, std::vector<int>* pipes) {
  for (size_t i = 0; i < count; ++i) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) break;
    const pid_t child = fork();
    if (child < 0) {
      close(channel[0]);
      close(channel[1]);
      break;
    }
    if (child == 0) {
      close(channel[0]);
      RunDecoder(uint32_t(i + 1), channel[1], shared, jobs, input, v, toFloat, maxBytes);
    }
    close(channel[1]);
    children->push_back(child);
    pipes->push_back(channel[0]);
  }
}

// The decoders behind GDCM (openjpeg, CharLS, libjpeg, its own RLE codec) have written past
// their buffers and stopped on assertions on damaged frames; there that ends a child, and the
// reader reports it. Each job's planes go to their own place in the shared mapping, and from
// there to where the read wants them once every child has stopped.
void DecodeBatch(const Input& input, const Volume& v, std::vector<Job> jobs, bool toFloat, uint64_t maxBytes,
                 const SharedMapping* kept) {
  const size_t planeBytes = PlaneBytes(input.files[v.slices[0].file], toFloat);
  size_t planes = 0;
  for (const Job& j : jobs) planes += j.wanted.size();
  const Layout layout = LayoutFor(jobs.size(), planes, planeBytes);
  std::unique_ptr<SharedMapping> own;
  if (!kept || kept->size() < layout.bytes) own = std::make_unique<SharedMapping>(layout.bytes, input.path);
  const SharedMapping& mapping = own ? *own : *kept;
  const Shared shared = SharedOf(mapping.data(), layout);
  new (shared.board) Board;
  for (size_t k = 0; k < jobs.size(); ++k) {
    new (&shared.taken[k]) std::atomic<uint32_t>(0);
    new (&shared.done[k]) std::atomic<uint32_t>(0);
  }
  std::vector<uint8_t*> destination;
  for (Job& j : jobs)
    for (Wanted& w : j.wanted) {
      destination.push_back(w.to);
      w.to = mapping.data() + layout.planes + (destination.size() - 1) * planeBytes;
    }
  std::vector<pid_t> children;
  std::vector<int> pipes;
  StartDecoders(DecoderCount(input, jobs, maxBytes), shared, jobs, input, v, toFloat, maxBytes, &children, &pipes);
  if (children.empty())
    throw ToolError(kUnsupported, input.path + ": cannot start decoding: " + std::strerror(errno));
  std::vector<int> status(children.size(), 0);
  for (size_t i = 0; i < children.size(); ++i)
    while (waitpid(children[i], &status[i], 0) < 0 && errno == EINTR) {
    }
  const auto errors = ReadErrors(pipes);
  for (uint32_t k = 0; k < jobs.size(); ++k) {
    if (shared.done[k].load()) continue;
    const std::string& path = input.files[jobs[k].file].path;
    const auto error = errors.find(k);
    if (error != errors.end())
      throw ToolError(ExitCode(error->second.first),
                      error->second.second.empty() ? path + ": cannot be decoded" : error->second.second);
    const uint32_t taker = shared.taken[k].load();
    if (taker == 0) throw ToolError(kUnreadable, input.path + ": the decoder did not finish");
    const int s = status[taker - 1];
    throw ToolError(kUnreadable, path + ": its pixel data stopped the decoder" +
                                     (WIFSIGNALED(s) ? " (signal " + std::to_string(WTERMSIG(s)) + ")" : "") +
                                     ": the file is damaged, or of a kind the decoder cannot read");
  }
  for (int s : status)
    if (!WIFEXITED(s) || WEXITSTATUS(s) != 0) throw ToolError(kUnreadable, input.path + ": the decoder did not finish");
  size_t n = 0;
  for (const Job& j : jobs)
    for (const Wanted& w : j.wanted) std::memcpy(destination[n++], w.to, planeBytes);
}

// The planes of slices a reader decodes at once: an eighth of the memory limit, at most
// 32 MiB, at least one.
uint64_t RunOfPlanes(uint64_t maxBytes, size_t planeBytes) {
  return std::max<uint64_t>(1, std::min<uint64_t>(uint64_t(32) << 20, maxBytes / 8) / planeBytes);
}

// The jobs in batches of at most RunOfPlanes planes (a larger file alone), through the kept
// mapping where they fit in it.
void DecodeInChildren(const Input& input, const Volume& v, std::vector<Job> jobs, bool toFloat, uint64_t maxBytes,
                      const SharedMapping* kept) {
  const size_t planeBytes = PlaneBytes(input.files[v.slices[0].file], toFloat);
  const uint64_t bound = RunOfPlanes(maxBytes, planeBytes) * planeBytes;
  for (size_t start = 0; start < jobs.size();) {
    std::vector<Job> batch;
    uint64_t bytes = 0;
    for (; start < jobs.size(); ++start) {
      const uint64_t more = uint64_t(jobs[start].wanted.size()) * planeBytes;
      if (!batch.empty() && bytes + more > bound) break;
      bytes += more;
      batch.push_back(std::move(jobs[start]));
    }
    DecodeBatch(input, v, std::move(batch), toFloat, maxBytes, kept);
  }
}

// A series' slices on demand. A file that holds several slices of the volume (frames, or a
// mosaic's tiles) and is decoded whole is kept, so that reading its slices one by one decodes
// it once; a command that reads compressed slices one after another has the next ones
// decoded ahead, together.
class DicomSlices : public SliceSource {
 public:
  DicomSlices(Input input, Volume v, bool toFloat, uint64_t maxBytes)
      : input_(std::move(input)), v_(std::move(v)), toFloat_(toFloat), maxBytes_(maxBytes) {
    planeBytes_ = PlaneBytes(input_.files[v_.slices[0].file], toFloat_);
    for (size_t z = 0; z < v_.slices.size(); ++z) slicesOf_[v_.slices[z].file].push_back(z);
  }

  void Read(int64_t first, int64_t count, uint8_t* out) override {
    if (first >= aheadFirst_ && first + count <= aheadFirst_ + aheadCount_) {
      std::memcpy(out, ahead_.Get(0, input_.path) + size_t(first - aheadFirst_) * planeBytes_,
                  size_t(count) * planeBytes_);
    } else if (first == last_ + 1 && !ReadHere(input_.files[v_.slices[size_t(first)].file])) {
      // The slices after the last ones read, of a file decoded in a child: the command
      // reads in order, so the next few are decoded with them, by several children at once.
      const int64_t run = int64_t(RunOfPlanes(maxBytes_, planeBytes_));
      const int64_t n = std::min<int64_t>(int64_t(v_.slices.size()) - first, std::max<int64_t>(count, run));
      aheadCount_ = 0;
      char* ahead = ahead_.Get(size_t(n) * planeBytes_, input_.path);
      ReadDirect(first, n, reinterpret_cast<uint8_t*>(ahead));
      aheadFirst_ = first;
      aheadCount_ = n;
      std::memcpy(out, ahead, size_t(count) * planeBytes_);
    } else {
      ReadDirect(first, count, out);
    }
    last_ = first + count - 1;
  }

 private:
  void ReadDirect(int64_t first, int64_t count, uint8_t* out) {
    std::map<size_t, std::vector<Wanted>> byFile;
    for (int64_t z = first; z < first + count; ++z) {
      const Slice& s = v_.slices[size_t(z)];
      byFile[s.file].push_back({s.frame, size_t(z), out + size_t(z - first) * planeBytes_});
    }
    std::vector<Job> decode;
    std::vector<std::pair<size_t, std::vector<Wanted>>> fromKept;
    for (auto& [file, wanted] : byFile) {
      const FileFacts& f = input_.files[file];
      if (ReadHere(f)) {
        ReadNativeSlices(f, wanted, v_, toFloat_, maxBytes_, &scratch_);
      } else if (wanted.size() == slicesOf_[file].size()) {
        decode.push_back({file, std::move(wanted)});
      } else {
        fromKept.push_back({file, std::move(wanted)});
      }
    }
    if (!decode.empty()) DecodeInChildren(input_, v_, std::move(decode), toFloat_, maxBytes_, Mapping());
    for (const auto& [file, wanted] : fromKept) {
      Keep(file);
      for (const Wanted& w : wanted) {
        const auto& all = slicesOf_[file];
        const size_t at = size_t(std::lower_bound(all.begin(), all.end(), w.z) - all.begin());
        std::memcpy(w.to, kept_.data() + at * planeBytes_, planeBytes_);
      }
    }
  }

  // The mapping kept for the decoding children: room for a run of planes and a job each.
  const SharedMapping* Mapping() {
    if (!mapping_) {
      const size_t run = size_t(RunOfPlanes(maxBytes_, planeBytes_));
      mapping_ = std::make_unique<SharedMapping>(LayoutFor(run, run, planeBytes_).bytes, input_.path);
    }
    return mapping_.get();
  }

  // Every slice of `file`, decoded into kept_ (the slices in z order).
  void Keep(size_t file) {
    if (keptFile_ == file) return;
    keptFile_ = SIZE_MAX;
    const auto& all = slicesOf_[file];
    kept_.resize(all.size() * planeBytes_);
    Job job{file, {}};
    for (size_t k = 0; k < all.size(); ++k)
      job.wanted.push_back({v_.slices[all[k]].frame, all[k], kept_.data() + k * planeBytes_});
    DecodeInChildren(input_, v_, {std::move(job)}, toFloat_, maxBytes_, Mapping());
    keptFile_ = file;
  }

  Input input_;
  Volume v_;
  bool toFloat_;
  uint64_t maxBytes_;
  size_t planeBytes_ = 0;
  std::map<size_t, std::vector<size_t>> slicesOf_;  // file -> its slices' z, ascending
  Scratches scratch_;
  std::vector<uint8_t> kept_;
  size_t keptFile_ = SIZE_MAX;
  std::unique_ptr<SharedMapping> mapping_;
  Scratch ahead_;  // slices [aheadFirst_, aheadFirst_ + aheadCount_), read ahead
  int64_t aheadFirst_ = 0, aheadCount_ = 0, last_ = -2;
};

}  // namespace

void SetSliceSource(const Input& input, const Volume& v, bool toFloat, uint64_t maxBytes, Image* image) {
  const size_t planeBytes = PlaneBytes(input.files[v.slices[0].file], toFloat);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(uint64_t(planeBytes), uint64_t(v.slices.size()), &bytes) || bytes > maxBytes)
    throw ToolError(kUnsupported, input.path + ": a series of " + image->geometry.DimensionsText() + " " +
                                      image->typeName() + " voxels (" + ByteSize(bytes ? bytes : UINT64_MAX) +
                                      "), more than the memory limit of " + ByteSize(maxBytes) +
                                      " (--max-memory)");
  image->source_ = std::make_unique<DicomSlices>(input, v, toFloat, maxBytes);
}

}  // namespace dicom
}  // namespace quorvel_tool
