// image_io.cc -- the format-neutral entry: each input to the reader of its format, each
// output to the writer its name asks for.
#include "io/image_io.h"

#include "io/dicom/read.h"
#include "io/nifti.h"
#include "io/png.h"

namespace quorvel_tool {

Image ReadImage(const std::string& path, const ReadOptions& options) {
  if (IsDicomInput(path)) return ReadDicom(path, options);  // a directory, a DICOMDIR or a DICOM file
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
  if (kind != OutputKind::kNifti && kind != OutputKind::kNiftiGz)
    throw ToolError(kUsage, path + ": a label map is written as .nii, .nii.gz or .dcm");
  WriteNifti(path, kind == OutputKind::kNiftiGz, like, voxels);
  return path;
}

Picture ReadPicture(const std::string& path, int64_t width, int64_t height, uint64_t maxBytes,
                    std::vector<std::string>* warnings) {
  return ReadPng(path, width, height, maxBytes, warnings);
}

void WritePicture(const std::string& path, const Picture& picture) { WritePng(path, picture); }

}  // namespace quorvel_tool
