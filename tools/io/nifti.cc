// nifti.cc -- NIfTI-1 and NIfTI-2 in and out. niftilib interprets the header (affines,
// codes, byte order); the bytes themselves are read and written here, so that every size
// is checked before it is allocated and every write goes through the checked writer.
#include "io/nifti.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "nifti2_io.h"

namespace quorvel_tool {
namespace {

bool Multiply(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

struct TypeInfo {
  int code;
  VoxelType type;
};
constexpr TypeInfo kTypes[] = {
    {NIFTI_TYPE_UINT8, VoxelType::kUint8},     {NIFTI_TYPE_INT8, VoxelType::kInt8},
    {NIFTI_TYPE_UINT16, VoxelType::kUint16},   {NIFTI_TYPE_INT16, VoxelType::kInt16},
    {NIFTI_TYPE_UINT32, VoxelType::kUint32},   {NIFTI_TYPE_INT32, VoxelType::kInt32},
    {NIFTI_TYPE_UINT64, VoxelType::kUint64},   {NIFTI_TYPE_INT64, VoxelType::kInt64},
    {NIFTI_TYPE_FLOAT32, VoxelType::kFloat32}, {NIFTI_TYPE_FLOAT64, VoxelType::kFloat64},
};

// The world of an xform code, and back.
constexpr const char* kSpaces[] = {"", "scanner", "aligned", "talairach", "mni", "template"};
std::string SpaceOf(int code) { return code >= 1 && code <= 5 ? kSpaces[code] : "scanner"; }
int CodeOf(const std::string& space) {
  for (int code = 1; code <= 5; ++code)
    if (space == kSpaces[code]) return code;
  return NIFTI_XFORM_SCANNER_ANAT;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string Sizes(const double v[3]) { return Number(v[0]) + " x " + Number(v[1]) + " x " + Number(v[2]); }

bool IsPairHeaderName(const std::string& path) {
  for (const std::string_view suffix : {".hdr", ".hdr.gz", ".HDR", ".HDR.gz"})
    if (EndsWith(path, suffix)) return true;
  return false;
}

// The data file of a .hdr/.img pair, with the compression the header file has.
std::string PairedImageName(const std::string& path) {
  for (const std::string_view suffix : {".hdr", ".hdr.gz", ".HDR", ".HDR.gz"}) {
    if (EndsWith(path, suffix)) {
      std::string name = path.substr(0, path.size() - suffix.size()) + (suffix[1] == 'h' ? ".img" : ".IMG");
      if (suffix.size() > 4) name += ".gz";
      return name;
    }
  }
  throw ToolError(kUnreadable, path + ": a NIfTI pair header must be named .hdr (its data in .img)");
}

// A voxel size that looks like a default rather than a measurement: 1 x 1 x 1 with no
// orientation stored, or over an extent no body has (600 mm across the slice).
bool LooksLikePlaceholder(const Geometry& g) {
  if (!(g.voxel[0] == 1 && g.voxel[1] == 1 && g.voxel[2] == 1)) return false;
  return !g.OrientationKnown() || double(g.dim[0]) * g.mmPerUnit > 600 || double(g.dim[1]) * g.mmPerUnit > 600;
}

// Fills the geometry from niftilib's interpretation of the header, with a note for every
// disagreement a careful user would want to know about. `stored` is pixdim[1..3] as the
// file holds it: niftilib replaces unusable values by 1.
void FillGeometry(const nifti_image& nim, const double stored[3], Image* image) {
  Geometry& g = image->geometry;
  g.dim[0] = nim.nx;
  g.dim[1] = nim.dim[0] >= 2 ? nim.ny : 1;
  g.dim[2] = nim.dim[0] >= 3 ? nim.nz : 1;
  switch (nim.xyz_units) {
    case NIFTI_UNITS_MM: g.units = "mm"; break;
    case NIFTI_UNITS_METER: g.units = "m"; g.mmPerUnit = 1000; break;
    case NIFTI_UNITS_MICRON: g.units = "um"; g.mmPerUnit = 0.001; break;
    default: g.units = "unknown"; break;
  }
  const nifti_dmat44* affine = nullptr;
  if (nim.sform_code > 0) {
    affine = &nim.sto_xyz;
    g.affineSource = "sform";
    g.space = SpaceOf(nim.sform_code);
  } else if (nim.qform_code > 0) {
    affine = &nim.qto_xyz;
    g.affineSource = "qform";
    g.space = SpaceOf(nim.qform_code);
  }
  const double pixdim[3] = {std::fabs(stored[0]), std::fabs(stored[1]), std::fabs(stored[2])};
  for (int a = 0; a < 3; ++a) {
    g.voxel[a] = pixdim[a];
    for (int r = 0; r < 3; ++r) g.affine[r][a] = affine ? affine->m[r][a] : (r == a ? pixdim[a] : 0);
  }
  for (int r = 0; r < 3; ++r) g.affine[r][3] = affine ? affine->m[r][3] : 0;
  // Without a stored affine the voxel size alone is the grid; where pixdim is not usable,
  // measuring says so and --voxel-size stands in.
  if (affine && !g.AffineFinite())
    throw ToolError(kUnsupported, image->path + ": its " + g.affineSource +
                                      " holds values that are not finite (an origin or voxel size beyond any scan)");
  if (!affine) {
    image->AddNote(std::string(image->format == "ANALYZE 7.5" ? "an ANALYZE 7.5 image stores no orientation"
                                                              : "no qform or sform: its orientation is unknown") +
                       "; its voxel axes are taken as RAS (x toward the patient's right, y anterior, z superior) "
                       "from the first voxel",
                   kShowing | kCombining);
  } else if (!VoxelSizeOfAffine(g.affine, g.voxel)) {
    image->AddNote("the " + g.affineSource + " is singular; the voxel size is pixdim's", kEveryUse);
  } else {
    double length[3];
    for (int a = 0; a < 3; ++a)
      length[a] = std::sqrt(g.affine[0][a] * g.affine[0][a] + g.affine[1][a] * g.affine[1][a] +
                            g.affine[2][a] * g.affine[2][a]);
    if (!(std::fabs(length[2] - g.voxel[2]) <= 1e-4 * length[2])) {
      // A sheared grid (a gantry tilt): the slice step leans out of the normal of the
      // slice plane, so a voxel is the in-plane cell times the spacing between planes.
      const double tilt = std::acos(std::min(1.0, g.voxel[2] / length[2])) * 180 / M_PI;
      image->AddNote("the " + g.affineSource + "'s grid is sheared by " + Number(tilt) +
                      " degrees (a gantry tilt?): z is the spacing between slice planes, " + Number(g.voxel[2]) +
                      ", not the slice step's length " + Number(length[2]),
                  kMeasuring | kShowing);
    }
    bool differs = false;
    for (int a = 0; a < 3; ++a) differs |= !(std::fabs(length[a] - pixdim[a]) <= 1e-4 * length[a]);
    if (differs)
      image->AddNote("pixdim " + Sizes(pixdim) + " differs from the " + g.affineSource + "'s column lengths " +
                      Sizes(length) + "; the " + g.affineSource + "'s are used",
                  kMeasuring | kShowing);
  }
  if (nim.sform_code > 0 && nim.qform_code > 0) {
    double worst = 0;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::fabs(nim.sto_xyz.m[r][c] - nim.qto_xyz.m[r][c]));
    if (!(worst <= 1e-3))
      image->AddNote("the qform and the sform disagree (by up to " + Number(worst) + "); the sform is used");
  }
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(stored[a]) || stored[a] == 0)
      image->AddNote("pixdim[" + std::to_string(a + 1) + "] is " + Number(stored[a]) +
                      (g.VoxelSizeUsable() ? "" : ": the voxel size is unknown"),
                  kMeasuring | kShowing);
  if (g.units == "unknown")
    image->AddNote("the header gives no spatial unit; millimetres are assumed", kMeasuring | kShowing);
  if (LooksLikePlaceholder(g))
    image->AddNote("the voxel size is 1 x 1 x 1, often a placeholder: check it before measuring", kMeasuring);
  if (g.dim[2] == 1)
    image->AddNote("a single slice: its z size (" + Number(g.voxel[2]) +
                    ") is probably a slice thickness, not a spacing between slices",
                kMeasuring);
}

// A stored offset to the voxel data, range-checked before it is converted.
uint64_t DataOffset(double stored, const std::string& path) {
  if (!(stored >= 0 && stored < 9.0e15))
    throw ToolError(kUnreadable, path + ": vox_offset " + Number(stored) + " is out of range");
  return uint64_t(stored);
}

}  // namespace

// A gzip stream written through the checked writer, by ISA-L at its level 1: on label
// maps it deflates at about 4 GB/s, 30 times zlib's level 6, to a ratio within 0.6 to 1.05
// of that level's (bench/gzip.cc).
class GzipWriter {
 public:
  explicit GzipWriter(OutputFile* out) : out_(out), level_(ISAL_DEF_LVL1_DEFAULT), buffer_(1 << 20) {
    stream_ = std::make_unique<isal_zstream>();
    isal_deflate_init(stream_.get());
    stream_->gzip_flag = IGZIP_GZIP;
    stream_->level = 1;
    stream_->level_buf = level_.data();
    stream_->level_buf_size = uint32_t(level_.size());
    stream_->flush = NO_FLUSH;
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void Write(const void* data, size_t size, bool finish) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    do {
      const size_t chunk = std::min<size_t>(size, 1u << 30);
      stream_->next_in = const_cast<uint8_t*>(in);
      stream_->avail_in = uint32_t(chunk);
      in += chunk;
      size -= chunk;
      stream_->end_of_stream = finish && size == 0;
      do {
        stream_->next_out = buffer_.data();
        stream_->avail_out = uint32_t(buffer_.size());
        if (isal_deflate(stream_.get()) != COMP_OK) throw ToolError(kUnwritable, out_->path() + ": cannot compress");
        out_->Write(buffer_.data(), buffer_.size() - stream_->avail_out);
      } while (stream_->avail_in > 0 || stream_->avail_out == 0 ||
               (stream_->end_of_stream && stream_->internal_state.state != ZSTATE_END));
    } while (size > 0);
  }

 private:
  OutputFile* out_;
  std::unique_ptr<isal_zstream> stream_;
  std::vector<uint8_t> level_, buffer_;
};

namespace {

// A header as read: niftilib's interpretation, and what it does not keep.
struct Header {
  std::unique_ptr<nifti_image, void (*)(nifti_image*)> nim{nullptr, nifti_image_free};
  int32_t size = 0;         // 348 or 540
  bool swapped = false;     // stored in the other byte order
  bool pair = false;        // its voxels are in the .img beside it
  uint64_t dataOffset = 0;  // vox_offset, range-checked
  double pixdim[3] = {1, 1, 1};  // as stored: niftilib replaces unusable values by 1
  const char* format = "";
  // ANALYZE 7.5: SPM's scale factor and offset, where NIfTI-1 keeps its slope and intercept
  // (niftilib reads them for NIfTI only).
  double analyzeSlope = 0, analyzeIntercept = 0;
};

// The datatype, checked before niftilib sees it (niftilib prints to stderr what it refuses).
void CheckDatatype(int datatype, const std::string& path) {
  for (const TypeInfo& t : kTypes)
    if (t.code == datatype) return;
  const std::string name = nifti_datatype_string(datatype);
  throw ToolError(kUnsupported, path + ": unsupported datatype " + (name[0] == '*' ? std::to_string(datatype) : name) +
                                    " (integer and real voxels only)");
}

// The dimensions of a raw header, checked before niftilib sees them.
template <class Raw>
void CheckDimensions(const Raw& raw, const std::string& path) {
  if (raw.dim[0] < 1 || raw.dim[0] > 7)
    throw ToolError(kUnreadable, path + ": dim[0] is " + std::to_string(raw.dim[0]) + " (must be 1 to 7)");
  for (int d = 1; d <= raw.dim[0]; ++d)
    if (raw.dim[d] < 1)
      throw ToolError(kUnreadable, path + ": dimension " + std::to_string(d) + " is " + std::to_string(raw.dim[d]));
}

Header ReadHeader(InputFile& file, const std::string& path) {
  union {
    nifti_1_header n1;
    nifti_2_header n2;
    char bytes[sizeof(nifti_2_header)];
  } raw;
  std::memset(&raw, 0, sizeof raw);
  if (file.Read(raw.bytes, sizeof(nifti_1_header)) < sizeof(nifti_1_header))
    throw ToolError(kUnreadable, path + ": not a NIfTI image (too short)");
  int32_t sizeofHeader;
  std::memcpy(&sizeofHeader, raw.bytes, 4);
  const int32_t swappedSize = int32_t(__builtin_bswap32(uint32_t(sizeofHeader)));
  Header h;
  h.swapped = swappedSize == 348 || swappedSize == 540;
  h.size = h.swapped ? swappedSize : sizeofHeader;
  nifti_set_debug_level(0);
  if (h.size == 348) {
    const std::string magic(raw.n1.magic, strnlen(raw.n1.magic, 4));
    // Without the magic, a .hdr of 348 bytes is ANALYZE 7.5, whose fields NIfTI-1 kept
    // in place (SPM's scale factor where NIfTI has its slope); it stores no orientation.
    const bool analyze = magic != "n+1" && magic != "ni1";
    if (analyze && !IsPairHeaderName(path))
      throw ToolError(kUnreadable, path + ": not a NIfTI image (no NIfTI-1 magic; an ANALYZE 7.5 header is a .hdr)");
    if (h.swapped && analyze)
      nifti_swap_as_analyze(reinterpret_cast<nifti_analyze75*>(&raw.n1));
    else if (h.swapped)
      nifti_swap_as_nifti1(&raw.n1);
    h.pair = analyze || magic == "ni1";
    CheckDimensions(raw.n1, path);
    CheckDatatype(raw.n1.datatype, path);
    h.dataOffset = DataOffset(raw.n1.vox_offset, path);
    for (int a = 0; a < 3; ++a) h.pixdim[a] = raw.n1.dim[0] > a ? raw.n1.pixdim[a + 1] : 1;
    h.nim.reset(nifti_convert_n1hdr2nim(raw.n1, path.c_str()));
    h.format = analyze ? "ANALYZE 7.5" : "NIfTI-1";
    if (analyze) {
      h.analyzeSlope = raw.n1.scl_slope;
      h.analyzeIntercept = raw.n1.scl_inter;
    }
  } else if (h.size == 540) {
    if (file.Read(raw.bytes + sizeof(nifti_1_header), sizeof(nifti_2_header) - sizeof(nifti_1_header)) <
        sizeof(nifti_2_header) - sizeof(nifti_1_header))
      throw ToolError(kUnreadable, path + ": not a NIfTI image (too short)");
    if (h.swapped) nifti_swap_as_nifti2(&raw.n2);
    const std::string magic(raw.n2.magic, strnlen(raw.n2.magic, 4));
    if (magic != "n+2" && magic != "ni2") throw ToolError(kUnreadable, path + ": not a NIfTI image (no NIfTI-2 magic)");
    h.pair = magic == "ni2";
    CheckDimensions(raw.n2, path);
    CheckDatatype(raw.n2.datatype, path);
    if (raw.n2.vox_offset < 0)
      throw ToolError(kUnreadable, path + ": vox_offset " + std::to_string(raw.n2.vox_offset) + " is out of range");
    h.dataOffset = uint64_t(raw.n2.vox_offset);
    for (int a = 0; a < 3; ++a) h.pixdim[a] = raw.n2.dim[0] > a ? raw.n2.pixdim[a + 1] : 1;
    h.nim.reset(nifti_convert_n2hdr2nim(raw.n2, path.c_str()));
    h.format = "NIfTI-2";
  } else {
    throw ToolError(kUnreadable, path + ": not a NIfTI image");
  }
  if (!h.nim) throw ToolError(kUnreadable, path + ": not a readable NIfTI header");
  return h;
}

// A volume's slices read on demand from the file itself or its .img: by pread where it is
// plain, inflated as far as they lie where it is compressed.
class NiftiSlices : public SliceSource {
 public:
  NiftiSlices(std::unique_ptr<InputFile> file, uint64_t start, uint64_t sliceBytes, uint64_t bytes, int swapSize,
              std::string path)
      : file_(std::move(file)), start_(start), sliceBytes_(sliceBytes), bytes_(bytes), swapSize_(swapSize),
        path_(std::move(path)) {}

  void Read(int64_t first, int64_t count, uint8_t* out) override {
    const uint64_t from = uint64_t(first) * sliceBytes_, want = uint64_t(count) * sliceBytes_;
    const size_t read = file_->ReadAt(start_ + from, out, size_t(want));
    if (read < want)
      throw ToolError(kUnreadable, path_ + ": the voxel data ends after " + ByteSize(from + read) + " of the " +
                                       ByteSize(bytes_) + " its header claims");
    if (swapSize_ > 1) nifti_swap_Nbytes(int64_t(want / uint64_t(swapSize_)), swapSize_, out);
  }

 private:
  std::unique_ptr<InputFile> file_;
  uint64_t start_, sliceBytes_, bytes_;
  int swapSize_;
  std::string path_;
};

// The chosen volume's voxels, from the file itself or its .img, against the claimed size:
// checked here, read when a command asks for them.
void ReadVoxels(std::unique_ptr<InputFile> file, const Header& h, const ReadOptions& options, Image* image) {
  const std::string& path = image->path;
  const nifti_image& nim = *h.nim;
  uint64_t voxels = 1, bytes = 0;
  for (int a = 0; a < 3; ++a)
    if (!Multiply(voxels, uint64_t(image->geometry.dim[a]), &voxels))
      throw ToolError(kUnsupported, path + ": claims more voxels than can be counted");
  if (!Multiply(voxels, uint64_t(nim.nbyper), &bytes) || bytes > options.maxBytes)
    throw ToolError(kUnsupported, path + ": claims " + image->geometry.DimensionsText() + " " + image->typeName() +
                                      " voxels (" + ByteSize(bytes ? bytes : UINT64_MAX) +
                                      "), more than the memory limit of " + ByteSize(options.maxBytes) +
                                      " (--max-memory)");
  uint64_t start = 0;
  if (!Multiply(bytes, uint64_t(image->volume), &start) || __builtin_add_overflow(start, h.dataOffset, &start))
    throw ToolError(kUnreadable, path + ": bad data offset");

  std::unique_ptr<InputFile> source = std::move(file);
  if (h.pair) {
    source = std::make_unique<InputFile>(PairedImageName(path));
  } else if (h.dataOffset < uint64_t(h.size)) {
    throw ToolError(kUnreadable, path + ": vox_offset " + std::to_string(h.dataOffset) + " lies inside the header");
  }
  if (!source->compressed() && (source->size() < start || source->size() - start < bytes))
    throw ToolError(kUnreadable, path + ": holds " + ByteSize(source->size() > start ? source->size() - start : 0) +
                                     " of voxel data, but its header claims " + image->geometry.DimensionsText() +
                                     " " + image->typeName() + " voxels (" + ByteSize(bytes) + ")");
  const uint64_t sliceBytes = bytes / uint64_t(image->geometry.dim[2]);
  image->source_ = std::make_unique<NiftiSlices>(std::move(source), start, sliceBytes, bytes,
                                                 h.swapped ? nim.swapsize : 1, path);
}

}  // namespace

bool HasNiftiHeader(const std::string& path) {
  InputFile file(path);
  uint32_t first = 0;
  if (file.Read(&first, 4) < 4) return false;
  const uint32_t swapped = __builtin_bswap32(first);
  return first == 348 || first == 540 || swapped == 348 || swapped == 540;
}

Image ReadNifti(const std::string& path, const ReadOptions& options) {
  auto file = std::make_unique<InputFile>(path);
  const Header h = ReadHeader(*file, path);
  const nifti_image& nim = *h.nim;
  Image image;
  image.path = path;
  image.format = h.format;
  const TypeInfo* info = nullptr;
  for (const TypeInfo& t : kTypes)
    if (t.code == nim.datatype) info = &t;
  if (!info)
    throw ToolError(kUnsupported, path + ": unsupported datatype " + std::string(nifti_datatype_string(nim.datatype)) +
                                      " (integer and real voxels only)");
  image.type = info->type;
  FillGeometry(nim, h.pixdim, &image);
  for (int d = 5; d <= nim.dim[0]; ++d)
    if (nim.dim[d] > 1)
      throw ToolError(kUnsupported, path + ": has " + std::to_string(nim.dim[0]) + " dimensions; 3-D and 4-D images only");
  image.volumes = nim.dim[0] >= 4 ? nim.nt : 1;
  // A slope of 0 (or none) means the stored values are the values.
  image.scaled = std::isfinite(nim.scl_slope) && nim.scl_slope != 0 &&
                 !(nim.scl_slope == 1 && (nim.scl_inter == 0 || !std::isfinite(nim.scl_inter)));
  image.slope = image.scaled ? nim.scl_slope : 1;
  image.intercept = image.scaled && std::isfinite(nim.scl_inter) ? nim.scl_inter : 0;
  if (std::isfinite(h.analyzeSlope) && h.analyzeSlope != 0 && h.analyzeSlope != 1) {
    image.scaled = true;
    image.slope = h.analyzeSlope;
    image.intercept = std::isfinite(h.analyzeIntercept) ? h.analyzeIntercept : 0;
    image.AddNote("SPM's scale factor " + Number(h.analyzeSlope) + " of its ANALYZE header scales the values",
                  kShowing | kMeasuring);
  }
  if (options.volume < 0 || options.volume >= image.volumes)
    throw ToolError(kMismatch, path + ": --volume " + std::to_string(options.volume) + " is out of range (the image has " +
                                   std::to_string(image.volumes) + (image.volumes == 1 ? " volume)" : " volumes)"));
  image.volume = options.volume;
  if (options.data) ReadVoxels(std::move(file), h, options, &image);
  return image;
}

namespace {

// The header of a label map on the grid of `like`, extension flag included.
std::vector<uint8_t> LabelMapHeader(const std::string& path, const Image& like) {
  // A header for one 3-D volume of bytes, unscaled, from the model's geometry: the affine
  // as the sform, and as the qform too where its axes are at right angles (a qform cannot
  // hold a shear); no orientation at all where the reference stored none.
  const Geometry& g = like.geometry;
  const int64_t dims[8] = {3, g.dim[0], g.dim[1], g.dim[2], 1, 1, 1, 1};
  nifti_image* made = nifti_make_new_nim(dims, NIFTI_TYPE_UINT8, 0);
  if (!made) throw ToolError(kUnwritable, path + ": cannot make a NIfTI header");
  const std::unique_ptr<nifti_image, void (*)(nifti_image*)> owned(made, nifti_image_free);
  nifti_image& nim = *made;
  double length[3];
  for (int a = 0; a < 3; ++a)
    length[a] = std::sqrt(g.affine[0][a] * g.affine[0][a] + g.affine[1][a] * g.affine[1][a] +
                          g.affine[2][a] * g.affine[2][a]);
  if (g.OrientationKnown()) {
    nifti_dmat44 m;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m.m[r][c] = r < 3 ? g.affine[r][c] : (c == 3 ? 1 : 0);
    nim.sform_code = CodeOf(g.space);
    nim.sto_xyz = m;
    nim.sto_ijk = nifti_dmat44_inverse(m);
    bool rightAngles = true;
    for (int a = 0; a < 3; ++a)
      for (int b = a + 1; b < 3; ++b) {
        const double dot = g.affine[0][a] * g.affine[0][b] + g.affine[1][a] * g.affine[1][b] +
                           g.affine[2][a] * g.affine[2][b];
        rightAngles &= std::fabs(dot) <= 1e-6 * length[a] * length[b];
      }
    if (rightAngles) {
      double dx, dy, dz;
      nifti_dmat44_to_quatern(m, &nim.quatern_b, &nim.quatern_c, &nim.quatern_d, &nim.qoffset_x, &nim.qoffset_y,
                              &nim.qoffset_z, &dx, &dy, &dz, &nim.qfac);
      nim.qform_code = nim.sform_code;
      nim.qto_xyz = nifti_quatern_to_dmat44(nim.quatern_b, nim.quatern_c, nim.quatern_d, nim.qoffset_x,
                                            nim.qoffset_y, nim.qoffset_z, length[0], length[1], length[2], nim.qfac);
      nim.qto_ijk = nifti_dmat44_inverse(nim.qto_xyz);
    }
  } else {
    for (int a = 0; a < 3; ++a) length[a] = g.voxel[a];
  }
  nim.dx = nim.pixdim[1] = length[0];
  nim.dy = nim.pixdim[2] = length[1];
  nim.dz = nim.pixdim[3] = length[2];
  nim.pixdim[0] = nim.qfac;
  nim.xyz_units = g.units == "mm" ? NIFTI_UNITS_MM : g.units == "m" ? NIFTI_UNITS_METER
                                  : g.units == "um" ? NIFTI_UNITS_MICRON : NIFTI_UNITS_UNKNOWN;
  const bool wide = std::max({nim.nx, nim.ny, nim.nz}) > 32767;
  std::vector<uint8_t> header;
  if (like.format == "NIfTI-2" || wide) {
    nifti_2_header h;
    if (nifti_convert_nim2n2hdr(&nim, &h) != 0) throw ToolError(kUnwritable, path + ": cannot make a NIfTI-2 header");
    h.vox_offset = 544;
    std::memcpy(h.magic, "n+2\0\r\n\032\n", 8);
    header.assign(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
  } else {
    nifti_1_header h;
    if (nifti_convert_nim2n1hdr(&nim, &h) != 0) throw ToolError(kUnwritable, path + ": cannot make a NIfTI-1 header");
    h.vox_offset = 352;
    std::memcpy(h.magic, "n+1", 4);
    header.assign(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
  }
  header.resize(header.size() + 4, 0);  // the extension flag: none
  return header;
}

}  // namespace

NiftiWriter::NiftiWriter(const std::string& path, bool compressed, const Image& like)
    : out_(std::make_unique<OutputFile>(path)), voxels_(like.Voxels()) {
  const std::vector<uint8_t> header = LabelMapHeader(path, like);
  if (compressed) {
    gzip_ = std::make_unique<GzipWriter>(out_.get());
    gzip_->Write(header.data(), header.size(), voxels_ == 0);
  } else {
    out_->Write(header.data(), header.size());
  }
}

NiftiWriter::~NiftiWriter() = default;

void NiftiWriter::Write(const uint8_t* voxels, size_t count) {
  if (count > voxels_ - written_) throw ToolError(kUnwritable, out_->path() + ": more voxels than its grid holds");
  written_ += count;
  if (gzip_) gzip_->Write(voxels, count, written_ == voxels_);
  else out_->Write(voxels, count);
}

void NiftiWriter::Commit() {
  if (written_ != voxels_) throw ToolError(kUnwritable, out_->path() + ": fewer voxels than its grid holds");
  out_->Commit();
}

void WriteNifti(const std::string& path, bool compressed, const Image& like, const uint8_t* voxels) {
  NiftiWriter out(path, compressed, like);
  out.Write(voxels, like.Voxels());
  out.Commit();
}

}  // namespace quorvel_tool
