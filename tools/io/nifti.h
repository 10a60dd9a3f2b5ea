// nifti.h -- NIfTI-1 and NIfTI-2 in and out: .nii, .nii.gz and .hdr/.img pairs (ANALYZE 7.5
// pairs too) read into the image model, label maps written with a header built from the model.
#ifndef QUORVEL_TOOLS_IO_NIFTI_H
#define QUORVEL_TOOLS_IO_NIFTI_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "image/image.h"
#include "io/output_file.h"
#include "io/read_options.h"

namespace quorvel_tool {

Image ReadNifti(const std::string& path, const ReadOptions& options);

// Whether the file (gzipped or not) opens with a NIfTI-1, NIfTI-2 or ANALYZE 7.5 header's
// first field, 348 or 540 in either byte order. Exit 3 where it cannot be opened or read.
bool HasNiftiHeader(const std::string& path);

// Unsigned 8-bit voxels (x fastest) on the grid of `like`, through the checked writer:
// NIfTI-2 where `like` came from one or a dimension needs it, NIfTI-1 otherwise.
void WriteNifti(const std::string& path, bool compressed, const Image& like, const uint8_t* voxels);

// The same written a run of voxels at a time (a slice, say): nothing is left at `path`
// unless Commit is reached with every voxel of the grid written.
class GzipWriter;
class NiftiWriter {
 public:
  NiftiWriter(const std::string& path, bool compressed, const Image& like);
  ~NiftiWriter();
  NiftiWriter(const NiftiWriter&) = delete;
  NiftiWriter& operator=(const NiftiWriter&) = delete;
  void Write(const uint8_t* voxels, size_t count);
  void Commit();

 private:
  std::unique_ptr<OutputFile> out_;
  std::unique_ptr<GzipWriter> gzip_;
  size_t voxels_ = 0, written_ = 0;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_NIFTI_H
