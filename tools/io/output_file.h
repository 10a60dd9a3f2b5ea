// output_file.h -- the one way the tool writes a file: a fresh temporary beside the
// target, every write checked, flushed to disk, then renamed over the target.
#ifndef QUORVEL_TOOLS_IO_OUTPUT_FILE_H
#define QUORVEL_TOOLS_IO_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel_tool {

// What an output name asks for, decided before anything is read or written. A DICOM
// Segmentation is named .dcm, or is written into an existing directory.
enum class OutputKind { kNifti, kNiftiGz, kPng, kText, kDicomSeg };

// Every kind a label map can be written as.
inline const std::vector<OutputKind>& LabelMapKinds() {
  static const std::vector<OutputKind> kinds = {OutputKind::kNifti, OutputKind::kNiftiGz, OutputKind::kDicomSeg};
  return kinds;
}

// The kind of `path` among `allowed`; a usage error (exit 2) naming the accepted
// extensions otherwise. "-" is the standard output, for a PNG or text where `allowed` has
// one (the first such), and refused for a PNG while the standard output is a terminal.
constexpr const char* kStandardOutput = "-";
OutputKind CheckOutputName(const std::string& path, const std::vector<OutputKind>& allowed);

// Removes a temporary in progress on SIGINT, SIGTERM and SIGHUP, and ignores SIGXFSZ so
// that a write over the file size limit fails with EFBIG. Called once from main.
void InstallOutputSignalHandlers();

// A file being written. Nothing appears at the target until Commit(); a destroyed,
// uncommitted file leaves nothing behind. Errors are exit 6 with the system's reason.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const void* data, size_t size);
  // Flushes to disk, gives the file the replaced file's mode (or the default one) and
  // renames it over the target.
  void Commit();

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void Fail(const std::string& what, int error);
  void Discard();

  std::string path_, temporary_;
  int fd_ = -1;
  unsigned mode_ = 0;
};

// Writes `bytes` to `path` through an OutputFile, or to the standard output for "-" (a
// failed write there is exit 6 too).
void WriteWholeFile(const std::string& path, const void* bytes, size_t size);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_OUTPUT_FILE_H
