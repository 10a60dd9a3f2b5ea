// image.h -- the tool's image model, whatever format it came from: the grid (dimensions,
// the voxel-to-world affine and where it came from, the voxel size), one 3-D volume of
// voxels in their stored type with their scaling, the window the file suggests, and the
// notes its reader made. Readers (io/) return it; commands convert a plane at a time into
// what a library call needs (slices.h).
#ifndef QUORVEL_TOOLS_IMAGE_IMAGE_H
#define QUORVEL_TOOLS_IMAGE_IMAGE_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel_tool {

enum class VoxelType { kUint8, kInt8, kUint16, kInt16, kUint32, kInt32, kUint64, kInt64, kFloat32, kFloat64 };
const char* TypeName(VoxelType type);  // "int16"
size_t TypeSize(VoxelType type);

struct Geometry {
  int64_t dim[3] = {1, 1, 1};
  // Voxel (i, j, k) to world (RAS: +x toward the patient's right, +y anterior, +z
  // superior), in `units`.
  double affine[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  // Where the affine came from: "sform", "qform", "DICOM", or "none" when the file stores
  // no orientation and the affine is the voxel size alone (its axes taken as RAS).
  std::string affineSource = "none";
  // The world the affine maps into, where the file says: "scanner", "aligned",
  // "talairach", "mni" or "template"; empty when unknown.
  std::string space;
  // The voxel size: the lengths of the affine's first two columns in the slice plane, and
  // across it |det| / (x * y), so that x * y * z is the volume of a voxel, |det| of the
  // affine's 3x3, and z is the spacing between slice planes where rows and columns are at
  // right angles (not the slice step's length on a sheared grid). Without an affine, the
  // file's own sizes.
  double voxel[3] = {1, 1, 1};
  std::string units = "unknown";  // "mm", "m", "um" or "unknown" (millimetres assumed)
  double mmPerUnit = 1;

  size_t Voxels() const { return size_t(dim[0]) * size_t(dim[1]) * size_t(dim[2]); }
  size_t PlaneVoxels() const { return size_t(dim[0]) * size_t(dim[1]); }
  bool OrientationKnown() const { return affineSource != "none"; }
  // Each size finite and positive, and so is the volume of a voxel.
  bool VoxelSizeUsable() const;
  bool AffineFinite() const;
  std::string DimensionsText() const;  // "181 x 217 x 181"
};

// The voxel size of an affine by the rule above; false (and `voxel` untouched) where it is
// singular or not finite.
bool VoxelSizeOfAffine(const double affine[3][4], double voxel[3]);

// What a reader noticed that a user should know, and which kinds of command it concerns:
// each command prints the notes that concern what it does.
enum NoteUse : unsigned {
  kShowing = 1,    // pictures and views: where things are drawn, how values look
  kMeasuring = 2,  // volumes: voxel sizes and counts
  kCombining = 4,  // grids that meet, masks written on a grid
  kEveryUse = 7,
};
struct Note {
  std::string text;
  unsigned uses = kEveryUse;
};

// Where a reader that reads on demand gets a volume's stored voxels: a run of slices along
// the third voxel axis at a time, so that a command that needs a few planes reads only
// those (a plain file by pread, a compressed one inflated only as far as they lie).
class SliceSource {
 public:
  virtual ~SliceSource() = default;
  // Slices [first, first + count) in the stored type and the host's byte order into
  // `out`; a ToolError where the file cannot give them.
  virtual void Read(int64_t first, int64_t count, uint8_t* out) = 0;
};

// A window in scaled units, and where it came from.
struct Window {
  double lower = 0, upper = 1;
  std::string source;  // "the series' Window Center/Width"
};

// What a reader keeps of its input so that a writer of the same format can refer back to
// it (a DICOM series' identity and its slices', for a Segmentation drawn on it). Only the
// format that made it looks inside; to everything else it is opaque.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
};

class Image {
 public:
  std::string path;
  std::string format;    // "NIfTI-1", "NIfTI-2", "DICOM"
  std::string modality;  // "CT", "MR", ... where the file says
  Geometry geometry;
  int64_t volumes = 1;  // 3-D volumes along the fourth dimension
  int64_t volume = 0;   // the one held
  VoxelType type = VoxelType::kUint8;
  bool scaled = false;  // value = slope * stored + intercept
  double slope = 1, intercept = 0;
  std::string valueUnit;                // "HU" where the file says so
  std::optional<Window> defaultWindow;  // the window the file suggests
  std::vector<Note> notes;
  // What the reader can tell about the input beyond the model, as `info` lines: name, value.
  std::vector<std::pair<std::string, std::string>> facts;
  // A label map's names and colours (0xRRGGBB) where the file gives them, as a DICOM
  // Segmentation's segments do; a colour table given by the user takes their place.
  std::map<int64_t, std::string> labelNames;
  std::map<int64_t, uint32_t> labelColours;
  // The image's own identifier where its format has one (a DICOM Series Instance UID), and
  // for a label map that names it, the identifier of the image it was drawn on.
  std::string uid, drawnOn;
  std::shared_ptr<const ImageSource> source;

  const char* typeName() const { return TypeName(type); }
  bool HasData() const { return data_ != nullptr || source_ != nullptr; }
  bool IsInteger() const { return type != VoxelType::kFloat32 && type != VoxelType::kFloat64; }
  size_t Voxels() const { return geometry.Voxels(); }
  double Scaled(double stored) const { return scaled ? slope * stored + intercept : stored; }
  void AddNote(std::string text, unsigned uses = kEveryUse) { notes.push_back({std::move(text), uses}); }

  // Calls f(const T* voxels) with the whole volume's voxels in their stored type; an
  // image read on demand is read whole first (and kept).
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return VisitBytes(AllVoxels(), std::forward<F>(f));
  }
  // Calls f(const T* voxels) with slice z (along the third voxel axis) alone: read on
  // demand, only that slice (a few recent ones are kept).
  template <class F>
  decltype(auto) VisitSlice(int64_t z, F&& f) const {
    return VisitBytes(StoredSlice(z), std::forward<F>(f));
  }
  // The bytes of slice z in the stored type, valid until two other slices are asked for.
  const uint8_t* StoredSlice(int64_t z) const;
  // Whether the whole volume is in memory (read whole, or never on demand).
  bool Whole() const { return data_ != nullptr; }
  // Reads an image read on demand whole now: one that several threads read at once must
  // be (what is read on demand is kept for one thread).
  void ReadWhole() const { AllVoxels(); }
  // How many slices VisitSlice keeps: the one in use and the one before it, so that
  // reading two planes of one image in turn reads each once.
  static constexpr size_t kKeptSlices = 2;

  // Filled by the reader: the whole volume, or a source that gives slices on demand.
  // An image is used by one thread at a time: what is read on demand is kept here.
  mutable std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<SliceSource> source_;

 private:
  template <class F>
  decltype(auto) VisitBytes(const uint8_t* p, F&& f) const;
  const uint8_t* AllVoxels() const;

  struct CachedSlice {
    int64_t z;
    std::vector<uint8_t> bytes;
  };
  mutable std::vector<CachedSlice> slices_;  // most recent last
};

template <class F>
decltype(auto) Image::VisitBytes(const uint8_t* p, F&& f) const {
  switch (type) {
    case VoxelType::kUint8: return f(reinterpret_cast<const uint8_t*>(p));
    case VoxelType::kInt8: return f(reinterpret_cast<const int8_t*>(p));
    case VoxelType::kUint16: return f(reinterpret_cast<const uint16_t*>(p));
    case VoxelType::kInt16: return f(reinterpret_cast<const int16_t*>(p));
    case VoxelType::kUint32: return f(reinterpret_cast<const uint32_t*>(p));
    case VoxelType::kInt32: return f(reinterpret_cast<const int32_t*>(p));
    case VoxelType::kUint64: return f(reinterpret_cast<const uint64_t*>(p));
    case VoxelType::kInt64: return f(reinterpret_cast<const int64_t*>(p));
    case VoxelType::kFloat32: return f(reinterpret_cast<const float*>(p));
    case VoxelType::kFloat64: break;
  }
  return f(reinterpret_cast<const double*>(p));
}

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_IMAGE_H
