// read.cc -- DICOM series in. Files are grouped by Series Instance UID and their slices
// sorted by position along the slice normal; the z spacing is the distance between those
// positions. GDCM parses the headers (walk.h says why every file is walked first) and
// decodes the pixel data (JPEG, JPEG-LS, JPEG 2000, RLE, deflate) in child processes, the
// files of the slices a command asks for.
#include "io/dicom/read.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "io/dicom/arrange.h"
#include "io/dicom/common.h"
#include "io/dicom/decode.h"
#include "io/dicom/scan.h"
#include "io/dicom/segmentation.h"
#include "io/dicom/source.h"
#include "io/dicom/walk.h"

namespace quorvel_tool {

using dicom::Millimetres;
using dicom::Number;

namespace {

// --series: a number from the list of series, or a UID.
void CheckSeriesChoice(const std::string& series) {
  // An empty choice passes, as nothing was asked for; which series that means is settled by Choose
  // once the files are scanned.
  if (series.empty()) return;
  // A value with a dot is taken as a UID, one without as a list number, where strtoull gives 0 for
  // "0" or "000" and so refuses them. "3" and "1.2.840" pass. Whether the number or UID exists in
  // the input is not known yet and not checked here.
  if (series.size() > 64 || series.find_first_not_of("0123456789.") != std::string::npos || series.front() == '.' ||
      series.back() == '.' ||
      (series.find('.') == std::string::npos && std::strtoull(series.c_str(), nullptr, 10) == 0))
    throw ToolError(kUsage,
                    "--series: '" + series + "' is neither a number from the list of series (1, 2, ...) nor a UID");
}

// The window most slices give (the first such in z order on a tie).
std::optional<Window> SeriesWindow(const dicom::Volume& v) {
  // Counted by the exact pair of centre and width. The width is dereferenced wherever a centre is
  // set, here and below, so the two must be filled in together.
  std::map<std::pair<double, double>, size_t> windows;
  for (const dicom::Slice& s : v.slices)
    if (s.windowCenter) ++windows[{*s.windowCenter, *s.windowWidth}];
  size_t best = 0;
  std::optional<Window> out;
  // A second walk over the slices, not over the map, whose order is by centre: with the strict
  // comparison the earliest slice wins a tie. Windows A, B, B, A count two each; A sets best to 2
  // at the first slice and B never exceeds it.
  for (const dicom::Slice& s : v.slices)
    if (s.windowCenter && windows[{*s.windowCenter, *s.windowWidth}] > best) {
      best = windows[{*s.windowCenter, *s.windowWidth}];
      // Centre 40 and width 400 become the bounds -160 and 240.
      out = Window{*s.windowCenter - *s.windowWidth / 2, *s.windowCenter + *s.windowWidth / 2,
                   "the series' Window Center " + Number(*s.windowCenter) + ", Width " + Number(*s.windowWidth)};
    }
  return out;
}

// What `info` shows of a series beyond the model.
void AddFacts(const dicom::Input& input, const std::vector<dicom::Series>& all, size_t chosen, const dicom::Volume& v,
              Image* image) {
  const dicom::Series& s = all[chosen];
  auto& facts = image->facts;
  // `chosen` counts from 0 and is shown from 1, as in the list of series. A negative series number
  // stands for none and is left out.
  facts.push_back({"series", std::to_string(chosen + 1) + " of " + std::to_string(all.size()) + ": " +
                                 (s.uid.empty() ? "no Series Instance UID" : s.uid) +
                                 (s.number >= 0 ? " (number " + std::to_string(s.number) + ")" : "")});
  facts.push_back(
      {"modality", (s.modality.empty() ? "?" : s.modality) + (s.description.empty() ? "" : ", " + s.description)});
  // Names are compared, not UIDs, and kept in the order the series' files first give them, so a
  // series of mixed encodings shows each name once.
  std::vector<std::string> syntaxes;
  for (size_t k : s.files) {
    const std::string name = dicom::TransferSyntaxName(input.files[k].transferSyntax);
    if (std::find(syntaxes.begin(), syntaxes.end(), name) == syntaxes.end()) syntaxes.push_back(name);
  }
  std::string encoding;
  for (const std::string& t : syntaxes) encoding += (encoding.empty() ? "" : ", ") + t;
  facts.push_back({"encoding", encoding});
  const size_t slices = v.slices.size();
  facts.push_back({"slices", slices > 1 ? std::to_string(slices) + " in order of position along the normal: first " +
                                              dicom::SliceName(input, v.slices.front()) + ", last " +
                                              dicom::SliceName(input, v.slices.back())
                                        : "1: " + dicom::SliceName(input, v.slices.front())});
  const double thickness = v.slices[0].thickness;
  std::string z = slices > 1 ? Millimetres(v.dz) + " between slice positions"
                             : v.spacingSource + ": " + Millimetres(image->geometry.voxel[2]);
  // The rfind at position 0 tests for a prefix: where the spacing's source already names Slice
  // Thickness, the value is not repeated. With several slices it is marked as not used, since the
  // spacing shown is the one between positions.
  if (thickness > 0 && v.spacingSource.rfind("Slice Thickness", 0) != 0)
    z += " (Slice Thickness " + Millimetres(thickness) + (slices > 1 ? ", not used)" : ")");
  facts.push_back({"z spacing", z});
  if (image->defaultWindow) {
    // Centre and width are worked back from the bounds: -160 and 240 give 40 and 400.
    const Window& w = *image->defaultWindow;
    facts.push_back({"window", "centre " + Number((w.lower + w.upper) / 2) + ", width " + Number(w.upper - w.lower) +
                                   " (" + Number(w.lower) + " .. " + Number(w.upper) + "), the default"});
  }
}

// One scaling for the whole series where the slices agree; otherwise each slice is scaled
// on reading and the voxels are stored as float32 (returns false).
bool SetScaling(const dicom::Volume& v, const dicom::FileFacts& first, Image* out) {
  Image& image = *out;
  // The comparison is exact, so slopes that differ only in their last digit send the whole series
  // to float32.
  bool sameScaling = true;
  for (const dicom::Slice& s : v.slices)
    sameScaling &= s.slope == v.slices[0].slope && s.intercept == v.slices[0].intercept;
  const bool isSigned = first.signedness == 1;
  if (sameScaling) {
    static const VoxelType kTypes[2][3] = {{VoxelType::kUint8, VoxelType::kUint16, VoxelType::kUint32},
                                           {VoxelType::kInt8, VoxelType::kInt16, VoxelType::kInt32}};
    // Any size other than 8 or 16 bits selects the 32-bit column. Size and sign come from the
    // first slice's file and stand for the whole volume.
    const int width = first.bitsAllocated == 8 ? 0 : first.bitsAllocated == 16 ? 1 : 2;
    image.type = kTypes[isSigned][width];
    // A slope of 0 would turn every voxel into the intercept, hence the replacement before
    // `scaled` is worked out: slope 0 with intercept 0 ends up as unscaled data.
    double slope = v.slices[0].slope;
    if (slope == 0) {
      image.AddNote("Rescale Slope is 0; taken as 1", kShowing | kMeasuring);
      slope = 1;
    }
    image.scaled = !(slope == 1 && v.slices[0].intercept == 0);
    image.slope = image.scaled ? slope : 1;
    image.intercept = image.scaled ? v.slices[0].intercept : 0;
  } else {
    image.type = VoxelType::kFloat32;
    image.AddNote("Rescale Slope/Intercept differ between slices: each slice is scaled as it is read, into float32",
               kShowing | kMeasuring);
  }
  return sameScaling;
}

// The series' identity and each slice's instance, for a Segmentation drawn on it.
std::shared_ptr<const dicom::DicomSource> SourceOf(const dicom::Input& input, const dicom::Series& series,
                                                   const dicom::Volume& v) {
  auto source = std::make_shared<dicom::DicomSource>();
  source->study = input.files[series.files[0]].study;
  source->seriesUid = series.uid;
  for (const dicom::Slice& s : v.slices) {
    const dicom::FileFacts& f = input.files[s.file];
    // Frames are recorded from 1, so frame 0 of a ten-frame file is stored as 1; a file with a
    // single frame stores 0, whatever the slice's own frame index.
    source->slices.push_back({f.sopClass, f.sopInstance, f.frames > 1 ? s.frame + 1 : 0});
  }
  return source;
}

}  // namespace

// A directory is accepted without a look inside, and a regular file is probed. A path that stat
// cannot reach, or anything else such as a pipe, is answered with false and never opened.
bool IsDicomInput(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && dicom::ProbeFile(path) != dicom::Layout::kNotDicom);
}

std::vector<SeriesEntry> ListDicomSeries(const std::string& path, const ReadOptions& options) {
  const dicom::Input input = dicom::Scan(path, options.maxBytes);
  const std::vector<dicom::Series> all = dicom::Group(input);
  std::vector<SeriesEntry> out;
  for (size_t k = 0; k < all.size(); ++k) {
    SeriesEntry e;
    // ReadDicom builds its list with the same Scan and Group calls, so this position, from 1, is
    // the number to give as --series.
    e.index = int(k + 1);
    e.number = all[k].number;
    e.uid = all[k].uid;
    e.modality = all[k].modality;
    e.description = all[k].description;
    e.slices = all[k].slices;
    e.dimensions = dicom::Dimensions(input, all[k]);
    out.push_back(e);
  }
  return out;
}

Image ReadDicom(const std::string& path, const ReadOptions& options) {
  // Checked before the scan, so that a malformed choice fails without a file being read.
  CheckSeriesChoice(options.series);
  const dicom::Input input = dicom::Scan(path, options.maxBytes);
  Image image;
  image.path = path;
  image.format = "DICOM";
  for (const std::string& note : input.notes) image.AddNote(note);
  for (const dicom::FileFacts& f : input.files)
    for (const std::string& note : f.notes) image.AddNote(note);
  if (!input.skipped.empty()) {
    std::string names;
    // At most five names are written out: seven skipped files give five names and "and 2 more".
    for (size_t k = 0; k < input.skipped.size() && k < 5; ++k) names += (k ? ", " : "") + input.skipped[k];
    if (input.skipped.size() > 5) names += " and " + std::to_string(input.skipped.size() - 5) + " more";
    image.AddNote(std::to_string(input.skipped.size()) + (input.skipped.size() == 1 ? " file" : " files") +
               " left aside: " + names);
  }
  const std::vector<dicom::Series> all = dicom::Group(input);
  const size_t chosen = dicom::Choose(input, all, options.series);
  const dicom::Series& series = all[chosen];
  // The series' first file decides for all of it. A Segmentation fills the image by its own path
  // and returns before the grid, scaling and slice source below.
  if (input.files[series.files[0]].segmentation) {
    dicom::ReadSegmentation(input, series, options, &image);
    return image;
  }
  const dicom::Volume v = dicom::Arrange(input, series, options.volume);
  for (const std::string& issue : v.issues) {
    // With --strict the first issue ends the read; otherwise each one becomes a note.
    if (options.strict) throw ToolError(kUnsupported, path + ": " + issue + " (refused with --strict)");
    image.AddNote(issue + " (--strict refuses this)");
  }

  const dicom::FileFacts& first = input.files[v.slices[0].file];
  Geometry& g = image.geometry;
  g.dim[0] = first.sliceColumns;
  g.dim[1] = first.sliceRows;
  g.dim[2] = int64_t(v.slices.size());
  // LPS, as DICOM gives it, to RAS: the first two rows change sign.
  const double* columns[4] = {v.row, v.column, v.step, v.origin};
  // The row and column directions are multiplied by the pixel spacing here, while the step is used
  // as it is and must already carry the distance between slices. A row of (1, 0, 0) with dx 0.5
  // gives -0.5 in the affine's first cell.
  const double scale[4] = {v.dx, v.dy, 1, 1};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) g.affine[r][c] = (r < 2 ? -1 : 1) * columns[c][r] * scale[c] + 0.0;  // no -0
  if (!g.AffineFinite())
    throw ToolError(kUnsupported, path + ": its slice positions and pixel spacing give a grid that is not finite");
  g.affineSource = "DICOM";
  g.space = "scanner";
  g.voxel[0] = v.dx;
  g.voxel[1] = v.dy;
  g.voxel[2] = v.dz;
  g.units = "mm";
  g.mmPerUnit = 1;
  for (const std::string& note : v.notes) image.AddNote(note);
  if (v.slices.size() == 1)
    image.AddNote("a single slice: its z size (" + Number(v.dz) + ", " + v.spacingSource +
                   ") is a thickness, not a spacing between slices",
               kMeasuring);
  image.modality = series.modality;

  const bool sameScaling = SetScaling(v, first, &image);
  if (image.modality == "CT") image.valueUnit = "HU";
  // Comes after the CT unit, so a dose unit wins where both apply.
  if (first.doseUnits == "GY") image.valueUnit = "Gy";
  if (first.photometric == "MONOCHROME1")
    image.AddNote("MONOCHROME1: higher values are meant to look darker; they are kept as stored, so pictures show "
               "them lighter",
               kShowing);
  image.volumes = v.volumes;
  image.volume = options.volume;
  image.defaultWindow = SeriesWindow(v);
  image.uid = series.uid;
  image.source = SourceOf(input, series, v);
  // Reads the default window and the voxel size from the image, so both have to be set by now.
  AddFacts(input, all, chosen, v, &image);
  // Slices scaled differently must be read as float32, hence the negation; it has to agree with
  // the type SetScaling chose. The source keeps its own copies of `input` and `v`, which end with
  // this function. No pixel data is decoded yet, but a volume over the memory limit is refused
  // here.
  if (options.data) dicom::SetSliceSource(input, v, !sameScaling, options.maxBytes, &image);
  return image;
}

}  // namespace quorvel_tool
