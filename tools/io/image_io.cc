// image_io.cc -- the format-neutral entry: each input to the reader of its format, each
// output to the writer its name asks for.
#include "io/image_io.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/size.h"
#include "io/dicom/read.h"
#include "io/nifti.h"
#include "io/png.h"

namespace quorvel_tool {
namespace {

// The standard input copied into a file in memory, which the readers open as the regular
// file they expect (they seek, and may read a part again), by its /proc/self/fd name.
// What it may hold is bounded as an image's voxels are, plus room for a header.
std::string SpoolStandardInput(uint64_t maxBytes) {
  // The flag is shared by the whole process, and exchange lets one caller through even when two
  // threads ask at once. It stays set when a later step fails, since bytes already taken from a
  // pipe cannot be read again.
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) throw ToolError(kUsage, "-: the standard input can be read once");
  if (isatty(STDIN_FILENO)) throw ToolError(kUnreadable, "-: the standard input is a terminal; pipe an image into it");
  const int fd = memfd_create("quorvel-stdin", MFD_CLOEXEC);
  if (fd < 0) throw ToolError(kUnreadable, std::string("-: cannot keep the standard input: ") + std::strerror(errno));
  // The sum saturates instead of wrapping, because a wrapped limit would be tiny and refuse nearly
  // everything. A maxBytes of 1 GiB gives a limit of 1088 MiB.
  const uint64_t limit = maxBytes > UINT64_MAX - (64u << 20) ? UINT64_MAX : maxBytes + (64u << 20);
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ToolError(kUnreadable, std::string("-: cannot read the standard input: ") + std::strerror(errno));
    if (n == 0) break;
    total += uint64_t(n);
    // Tested before the chunk is stored, so the file in memory never grows past the limit.
    if (total > limit)
      throw ToolError(kUnsupported, "-: the standard input holds more than the memory limit of " + ByteSize(maxBytes) +
                                        " (--max-memory)");
    // write may take fewer bytes than it is given, so the rest of the chunk is offered again from
    // where it stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(fd, buffer.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw ToolError(kUnsupported, std::string("-: cannot keep the standard input: ") + std::strerror(errno));
      done += w;
    }
  }
  // The name resolves only while fd stays open, so fd is not closed on return.
  return "/proc/self/fd/" + std::to_string(fd);  // open for the life of the process
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

Image ReadImage(const std::string& path, const ReadOptions& options) {
  if (path == kStandardInput) {
    const std::string spooled = SpoolStandardInput(options.maxBytes);
    try {
      Image image = ReadNifti(spooled, options);
      image.path = path;
      return image;
    } catch (const ToolError& e) {
      // The code is kept, so the exit status is the same as for a named file; only the spooled
      // name in the text becomes "-".
      throw ToolError(e.code(), Replaced(e.what(), spooled, path));
    }
  }
  if (IsDicomInput(path)) return ReadDicom(path, options);  // a directory, a DICOMDIR or a DICOM file
  // Looks at the first four bytes, in either byte order and after any inflation, so that a file of
  // neither family gets one message naming both.
  if (!HasNiftiHeader(path))
    throw ToolError(kUnreadable, path + ": not an image this tool reads: no NIfTI-1, NIfTI-2 or ANALYZE 7.5 header "
                                        "(a first field of 348 or 540), and no DICOM (a DICM marker at byte 128, or "
                                        "meta information or a data set at byte 0)");
  return ReadNifti(path, options);
}

std::vector<SeriesEntry> ListSeries(const std::string& path, const ReadOptions& options) {
  if (!IsDicomInput(path)) return {};
  return ListDicomSeries(path, options);
}

std::string WriteLabelMap(const std::string& path, OutputKind kind, const Image& like, const uint8_t* voxels,
                          const LabelTable& labels) {
  if (kind == OutputKind::kDicomSeg) return WriteDicomSegmentation(path, like, voxels, labels);
  // The LabelMapWriter constructor refuses these kinds too, but its message leaves out .dcm, which
  // is valid here.
  if (kind != OutputKind::kNifti && kind != OutputKind::kNiftiGz)
    throw ToolError(kUsage, path + ": a label map is written as .nii, .nii.gz or .dcm");
  LabelMapWriter out(path, kind, like);
  out.Write(voxels, like.Voxels());
  out.Commit();
  return path;
}

LabelMapWriter::LabelMapWriter(const std::string& path, OutputKind kind, const Image& like) {
  if (kind != OutputKind::kNifti && kind != OutputKind::kNiftiGz)
    throw ToolError(kUsage, path + ": a label map written a slice at a time is .nii or .nii.gz");
  // The header is written during construction, before the first Write.
  nifti_ = std::make_unique<NiftiWriter>(path, kind == OutputKind::kNiftiGz, like);
}

// Defined here because destroying the unique_ptr needs the complete NiftiWriter, which the header
// only declares.
LabelMapWriter::~LabelMapWriter() = default;
void LabelMapWriter::Write(const uint8_t* voxels, size_t count) { nifti_->Write(voxels, count); }
// Throws unless the Write calls add up to exactly the voxels of the grid.
void LabelMapWriter::Commit() { nifti_->Commit(); }

Picture ReadPicture(const std::string& path, int64_t width, int64_t height, uint64_t maxBytes,
                    std::vector<std::string>* warnings) {
  return ReadPng(path, width, height, maxBytes, warnings);
}

void WritePicture(const std::string& path, const Picture& picture) { WritePng(path, picture); }

}  // namespace quorvel_tool
