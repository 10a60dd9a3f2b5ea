// image_io.cc -- the format-neutral entry: each input to the reader of its format, each
// output to the writer its name asks for.
#include "io/image_io.h"

#include "io/dicom/read.h"
#include "io/nifti.h"
#include "io/png.h"

namespace quorvel_tool {

Image ReadImage(const std::string& path, const ReadOptions& options) {
  if (IsDicomInput(path)) return ReadDicom(path, options);  // a directory, a DICOMDIR or a DICM file
  return ReadNifti(path, options);
}

std::vector<SeriesEntry> ListSeries(const std::string& path, const ReadOptions& options) {
  if (!IsDicomInput(path)) return {};
  return ListDicomSeries(path, options);
}

void WriteLabelMap(const std::string& path, OutputKind kind, const Image& like, const uint8_t* voxels) {
  LabelMapWriter out(path, kind, like);
  out.Write(voxels, like.Voxels());
  out.Commit();
}

LabelMapWriter::LabelMapWriter(const std::string& path, OutputKind kind, const Image& like) {
  if (kind != OutputKind::kNifti && kind != OutputKind::kNiftiGz)
    throw ToolError(kUsage, path + ": a label map is written as .nii or .nii.gz");
  nifti_ = std::make_unique<NiftiWriter>(path, kind == OutputKind::kNiftiGz, like);
}

LabelMapWriter::~LabelMapWriter() = default;
void LabelMapWriter::Write(const uint8_t* voxels, size_t count) { nifti_->Write(voxels, count); }
void LabelMapWriter::Commit() { nifti_->Commit(); }

Picture ReadPicture(const std::string& path, int64_t width, int64_t height, uint64_t maxBytes,
                    std::vector<std::string>* warnings) {
  return ReadPng(path, width, height, maxBytes, warnings);
}

void WritePicture(const std::string& path, const Picture& picture) { WritePng(path, picture); }

}  // namespace quorvel_tool
