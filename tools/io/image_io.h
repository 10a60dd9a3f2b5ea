// image_io.h -- images in and out, whatever their format: the one entry that commands and
// the viewer use. NIfTI-1 and NIfTI-2 (.nii, .nii.gz, .hdr/.img pairs), ANALYZE 7.5 pairs,
// DICOM series (a directory, a DICOMDIR or a file) and Segmentations, PNG pictures.
#ifndef QUORVEL_TOOLS_IO_IMAGE_IO_H
#define QUORVEL_TOOLS_IO_IMAGE_IO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/label_table.h"
#include "image/picture.h"
#include "io/output_file.h"
#include "io/read_options.h"

namespace quorvel_tool {

// "-": the standard input, for a single-file image (a .nii or .nii.gz stream) read once.
constexpr const char* kStandardInput = "-";

// Reads an image into the model. Only regular files (and, for DICOM, directories) are
// opened, and the standard input for "-"; the claimed size is checked against the file and
// options.maxBytes before anything is allocated, and compressed data is inflated against
// that bound.
Image ReadImage(const std::string& path, const ReadOptions& options);

// The series of an input that holds several (a DICOM directory); empty for any other.
std::vector<SeriesEntry> ListSeries(const std::string& path, const ReadOptions& options);

// Writes a label map of unsigned 8-bit voxels (x fastest) on the grid of `like`, through
// the checked writer, in the format `kind` names; returns the file written (a directory
// gets a file of its own). Formats that keep labels' names and colours take them from
// `labels`. A DICOM Segmentation needs `like` to be a DICOM series: it references the
// series and the slice each frame was drawn on (exit 2 otherwise).
std::string WriteLabelMap(const std::string& path, OutputKind kind, const Image& like, const uint8_t* voxels,
                          const LabelTable& labels = LabelTable());

// The same written a slice at a time: Write the voxels in order (x fastest), then Commit;
// a writer destroyed before Commit leaves nothing at `path`.
class NiftiWriter;
class LabelMapWriter {
 public:
  LabelMapWriter(const std::string& path, OutputKind kind, const Image& like);
  ~LabelMapWriter();
  LabelMapWriter(const LabelMapWriter&) = delete;
  LabelMapWriter& operator=(const LabelMapWriter&) = delete;
  void Write(const uint8_t* voxels, size_t count);
  void Commit();

 private:
  std::unique_ptr<NiftiWriter> nifti_;
};

// A PNG that must be `width` x `height` pixels (checked before it is decoded: exit 5
// otherwise), as stored: 8-bit samples exactly; 16-bit ones reduced by >> 8 and alpha
// dropped, each with a warning added to `warnings`.
Picture ReadPicture(const std::string& path, int64_t width, int64_t height, uint64_t maxBytes,
                    std::vector<std::string>* warnings);
void WritePicture(const std::string& path, const Picture& picture);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_IMAGE_IO_H
