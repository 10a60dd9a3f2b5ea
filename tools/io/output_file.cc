// output_file.cc -- checked, atomic writes: mkstemp beside the target, write loop, fsync,
// rename; temporaries removed on failure and on the usual signals.
#include "io/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/text.h"

namespace quorvel_tool {
namespace {

// The temporary being written, for the signal handler: a fixed buffer, since a handler
// may only make async-signal-safe calls.
char g_pending[4096];
volatile sig_atomic_t g_hasPending = 0;

// SIG_DFL is restored before raise so that the process ends by the signal itself and its parent
// sees that cause of death. The signal stays blocked while this handler runs, so the raised one
// takes effect on return.
void RemovePendingAndReraise(int signal) {
  if (g_hasPending) unlink(g_pending);
  std::signal(signal, SIG_DFL);
  raise(signal);
}

void SetPending(const std::string& path) {
  // Cleared before the copy, so a signal arriving halfway finds no path rather than a half-written
  // one. A path of 4096 bytes or more is never registered here, and only Discard removes it.
  g_hasPending = 0;
  if (path.size() < sizeof g_pending) {
    std::memcpy(g_pending, path.c_str(), path.size() + 1);
    g_hasPending = 1;
  }
}

const char* Describe(OutputKind kind) {
  switch (kind) {
    case OutputKind::kNifti: return ".nii";
    case OutputKind::kNiftiGz: return ".nii.gz";
    case OutputKind::kPng: return ".png";
    case OutputKind::kText: return ".txt, .json, .csv or .tsv";
    case OutputKind::kDicomSeg: return ".dcm (a DICOM Segmentation; or a directory to hold one)";
  }
  return "";
}

// The temporary's name before its random part: the target's own, cut where "." and
// ".XXXXXX" would take it past the longest name the directory's file system allows (a
// target of 248 to 255 bytes has a temporary that would not fit).
std::string TemporaryStem(const std::string& directory, const std::string& name) {
  const long longest = pathconf(directory.c_str(), _PC_NAME_MAX);
  // The 8 bytes are the leading "." and ".XXXXXX": with a limit of 255, a 250-byte name is cut to
  // 247 and the temporary is exactly 255 long. pathconf gives -1 on failure, hence the fallback,
  // which also keeps the subtraction from wrapping.
  const size_t room = size_t(longest > 16 ? longest : 255) - 8;
  return name.size() <= room ? name : name.substr(0, room);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

OutputKind CheckOutputName(const std::string& path, const std::vector<OutputKind>& allowed) {
  if (path == kStandardOutput) {
    for (OutputKind k : allowed) {
      if (k != OutputKind::kPng && k != OutputKind::kText) continue;
      if (k == OutputKind::kPng && isatty(STDOUT_FILENO))
        throw ToolError(kUsage, "-o -: the standard output is a terminal; redirect it to a file or a pipe");
      return k;
    }
    throw ToolError(kUsage, "-o -: this output is written to a file, not to the standard output");
  }
  OutputKind kind;
  if (EndsWithAnyCase(path, ".nii.gz")) {
    kind = OutputKind::kNiftiGz;
  } else if (EndsWithAnyCase(path, ".nii")) {
    kind = OutputKind::kNifti;
  } else if (EndsWithAnyCase(path, ".png")) {
    kind = OutputKind::kPng;
  } else if (EndsWithAnyCase(path, ".txt") || EndsWithAnyCase(path, ".json") || EndsWithAnyCase(path, ".csv") ||
             EndsWithAnyCase(path, ".tsv")) {
    kind = OutputKind::kText;
  } else if (EndsWithAnyCase(path, ".dcm") || IsDirectory(path)) {
    // The directory test comes last, so an existing directory called "scan.nii" counts as kNifti
    // here and is refused later by the OutputFile constructor.
    kind = OutputKind::kDicomSeg;
  } else {
    // Equal to no enumerator, so the search below fails and the usage error is thrown.
    kind = OutputKind(-1);
  }
  if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end()) {
    std::string names;
    for (OutputKind k : allowed) names += std::string(names.empty() ? "" : " or ") + Describe(k);
    throw ToolError(kUsage, path + ": the output must be named " + names);
  }
  return kind;
}

void InstallOutputSignalHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemovePendingAndReraise;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  const size_t slash = path.find_last_of('/');
  // The slash is kept, so "/x.nii" gives "/" and not an empty string. The temporary shares the
  // target's directory because rename cannot cross file systems.
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat target;
  if (stat(path.c_str(), &target) == 0) {
    if (S_ISDIR(target.st_mode)) throw ToolError(kUnwritable, path + ": cannot write: it is a directory");
    if (!S_ISREG(target.st_mode)) throw ToolError(kUnwritable, path + ": cannot write: not a regular file");
    mode_ = target.st_mode & 07777;
  } else {
    // umask can only be read by setting it, so it is put back at once. A mask of 022 gives mode
    // 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode_ = 0666 & ~mask;
  }
  // mkstemp opens with O_CREAT | O_EXCL under a random name: a link planted at any
  // name is never followed, and no other file can be overwritten.
  std::string pattern = (slash == std::string::npos ? "" : directory) + "." + TemporaryStem(directory, name) + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  fd_ = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    throw ToolError(kUnwritable, path + ": cannot write: " + std::strerror(error));
  }
  temporary_ = buffer.data();
  SetPending(temporary_);
}

OutputFile::~OutputFile() { Discard(); }

// Can be called repeatedly: after a first call, or after Commit, fd_ is -1 and temporary_ is
// empty, so the destructor then does nothing.
void OutputFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    g_hasPending = 0;
    temporary_.clear();
  }
}

// The error number is passed in because close and unlink in Discard may change errno.
void OutputFile::Fail(const std::string& what, int error) {
  Discard();
  throw ToolError(kUnwritable, path_ + ": " + what + ": " + std::strerror(error));
}

void OutputFile::Write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop advances by what was accepted. Each
    // request is capped at 1 GiB.
    const ssize_t written = write(fd_, bytes, std::min<size_t>(size, size_t(1) << 30));
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", errno);
    }
    // No errno comes with a zero return, so EIO stands in; retrying could loop forever.
    if (written == 0) Fail("cannot write", EIO);
    bytes += written;
    size -= size_t(written);
  }
}

// mkostemp creates the file with mode 0600, so the mode is set before the rename makes it visible.
// fsync also precedes the rename, so the target's name is not given to data still unflushed.
void OutputFile::Commit() {
  if (fchmod(fd_, mode_) != 0) Fail("cannot set the mode", errno);
  if (fsync(fd_) != 0) Fail("cannot write", errno);
  const int fd = fd_;
  // Given up before close, so that a failed close does not lead Discard to close the same
  // descriptor again.
  fd_ = -1;
  if (close(fd) != 0) Fail("cannot write", errno);
  if (rename(temporary_.c_str(), path_.c_str()) != 0) Fail("cannot write", errno);
  g_hasPending = 0;
  temporary_.clear();
}

void WriteWholeFile(const std::string& path, const void* bytes, size_t size) {
  if (path == kStandardOutput) {
    // fwrite may only fill stdio's buffer, so a full disk or closed pipe can first show up at
    // fflush.
    if (std::fwrite(bytes, 1, size, stdout) != size || std::fflush(stdout) != 0)
      throw ToolError(kUnwritable, "cannot write the standard output");
    return;
  }
  OutputFile file(path);
  file.Write(bytes, size);
  file.Commit();
}

}  // namespace quorvel_tool
