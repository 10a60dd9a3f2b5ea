// nifti_io.cc -- NIfTI-1 and NIfTI-2 in and out. niftilib interprets the header (affines,
// codes, byte order); the bytes themselves are read and written here, so that every size
// is checked before it is allocated and every write goes through the checked writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "dicom_io.h"
#include "image.h"
#include "nifti2_io.h"
#include "text.h"

namespace quorvel_tool {
namespace {

// Shared by the whole program and set through SetMemoryLimit; MemoryLimit works out the default
// when it is asked.
uint64_t g_memoryLimit = 0;  // 0: half of physical memory

// An input opened as a regular file; FIFOs, devices and directories are refused before
// anything could block on them.
class InputFile {
 public:
  // Where the constructor throws, the destructor does not run, so each failure after open closes
  // the descriptor itself.
  explicit InputFile(const std::string& path) : path_(path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      const int error = errno;
      throw ToolError(kUnreadable, path + (error == ENOENT ? ": no such file" : ": cannot read: " + std::string(std::strerror(error))));
    }
    if (S_ISDIR(st.st_mode)) throw ToolError(kUnreadable, path + ": is a directory, not an image");
    if (!S_ISREG(st.st_mode)) throw ToolError(kUnreadable, path + ": not a regular file");
    // O_NONBLOCK keeps open from waiting should the path have become a FIFO since stat.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      throw ToolError(kUnreadable, path + ": cannot read: " + std::strerror(error));
    }
    // The path may name something else by now, so the type and the size are taken from the
    // descriptor that will really be read. Only then is blocking mode restored.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd_);
      throw ToolError(kUnreadable, path + ": not a regular file");
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    size_ = uint64_t(st.st_size);
    unsigned char magic[2] = {0, 0};
    // Compression is judged by the first two bytes, not by the name, so a gzipped file called .nii
    // still reads. pread leaves the file offset at 0, where zlib has to begin.
    compressed_ = pread(fd_, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    if (compressed_) {
      gz_ = gzdopen(fd_, "rb");
      if (!gz_) {
        close(fd_);
        throw ToolError(kUnreadable, path + ": cannot read");
      }
      // zlib accepts a new buffer size only before the first read.
      gzbuffer(gz_, 1 << 20);
    }
  }
  ~InputFile() {
    // gzclose also closes the descriptor that gzdopen took over, so closing fd_ as well would be a
    // double close.
    if (gz_) gzclose(gz_);
    else if (fd_ >= 0) close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool compressed() const { return compressed_; }
  uint64_t size() const { return size_; }

  // Reads up to `size` bytes of the (inflated) stream; fewer only at its end.
  size_t Read(void* data, size_t size) {
    char* out = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
      // gzread takes an unsigned length but returns an int, so a request has to stay below 2 GiB;
      // 1 GiB pieces do.
      const unsigned chunk = unsigned(std::min<size_t>(size - done, size_t(1) << 30));
      if (compressed_) {
        const int n = gzread(gz_, out + done, chunk);
        if (n < 0) {
          int code = 0;
          const char* message = gzerror(gz_, &code);
          throw ToolError(kUnreadable, path_ + ": corrupt compressed data (" + message + ")");
        }
        if (n == 0) break;
        done += size_t(n);
      } else {
        // position_ + done is the offset in the file: position_ itself moves when the whole call
        // is finished. A read interrupted by a signal is tried again from the same place.
        const ssize_t n = pread(fd_, out + done, chunk, off_t(position_ + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          const int error = errno;
          throw ToolError(kUnreadable, path_ + ": cannot read: " + std::strerror(error));
        }
        if (n == 0) break;
        done += size_t(n);
      }
    }
    position_ += done;
    return done;
  }

  // Moves forward to `offset` of the stream (inflating what lies between).
  uint64_t SkipTo(uint64_t offset) {
    // The stream cannot go back: an earlier offset leaves the position where it is. The return
    // value is the position reached, which is short of `offset` if the stream ends first.
    if (offset <= position_) return position_;
    if (!compressed_) {
      position_ = std::min(offset, size_);
      return position_;
    }
    // A gzip stream has no index, so the bytes in between are inflated into a 1 MiB scratch buffer
    // and dropped.
    std::vector<char> scratch(1 << 20);
    while (position_ < offset) {
      const size_t want = size_t(std::min<uint64_t>(scratch.size(), offset - position_));
      if (Read(scratch.data(), want) < want) break;
    }
    return position_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  gzFile gz_ = nullptr;
  bool compressed_ = false;
  uint64_t size_ = 0, position_ = 0;
};

// False when the product does not fit in 64 bits; `out` may be the same variable as an operand.
bool Multiply(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// One row per voxel type that can be read. ReadImage looks a datatype code up here and refuses one
// that is not listed, such as complex or RGB voxels.
struct TypeInfo {
  int code;
  VoxelType type;
  const char* name;
};
constexpr TypeInfo kTypes[] = {
    {NIFTI_TYPE_UINT8, VoxelType::kUint8, "uint8"},       {NIFTI_TYPE_INT8, VoxelType::kInt8, "int8"},
    {NIFTI_TYPE_UINT16, VoxelType::kUint16, "uint16"},    {NIFTI_TYPE_INT16, VoxelType::kInt16, "int16"},
    {NIFTI_TYPE_UINT32, VoxelType::kUint32, "uint32"},    {NIFTI_TYPE_INT32, VoxelType::kInt32, "int32"},
    {NIFTI_TYPE_UINT64, VoxelType::kUint64, "uint64"},    {NIFTI_TYPE_INT64, VoxelType::kInt64, "int64"},
    {NIFTI_TYPE_FLOAT32, VoxelType::kFloat32, "float32"}, {NIFTI_TYPE_FLOAT64, VoxelType::kFloat64, "float64"},
};

// Six significant digits at most, for the header notes.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The data file of a .hdr/.img pair, with the compression the header file has.
std::string PairedImageName(const std::string& path) {
  for (const std::string_view suffix : {".hdr", ".hdr.gz", ".HDR", ".HDR.gz"}) {
    if (EndsWith(path, suffix)) {
      // The letter case of the header's suffix carries over: brain.hdr gives brain.img,
      // brain.HDR.gz gives brain.IMG.gz. The longer suffixes are the .gz ones.
      std::string name = path.substr(0, path.size() - suffix.size()) + (suffix[1] == 'h' ? ".img" : ".IMG");
      if (suffix.size() > 4) name += ".gz";
      return name;
    }
  }
  throw ToolError(kUnreadable, path + ": a NIfTI pair header must be named .hdr (its data in .img)");
}

// The length of one affine column is the world distance of one voxel step along that axis.
double ColumnLength(const nifti_dmat44& m, int column) {
  return std::sqrt(m.m[0][column] * m.m[0][column] + m.m[1][column] * m.m[1][column] +
                   m.m[2][column] * m.m[2][column]);
}

// Fills the geometry from niftilib's interpretation of the header, noting any
// disagreement that a careful user would want to know about.
// `stored` is pixdim[1..3] as the file holds it: niftilib replaces unusable values by 1.
void FillGeometry(const nifti_image& nim, const double stored[3], Image* image) {
  Geometry& g = image->geometry;
  // Axes beyond dim[0] count as one voxel thick, so a 2-D picture is a volume of one slice.
  g.dim[0] = nim.nx;
  g.dim[1] = nim.dim[0] >= 2 ? nim.ny : 1;
  g.dim[2] = nim.dim[0] >= 3 ? nim.nz : 1;
  const nifti_dmat44* affine = nullptr;
  // The sform wins where both transforms are set. With neither, the affine becomes a plain scaling
  // by pixdim with its origin at 0.
  if (nim.sform_code > 0) {
    affine = &nim.sto_xyz;
    g.affineSource = "sform";
  } else if (nim.qform_code > 0) {
    affine = &nim.qto_xyz;
    g.affineSource = "qform";
  }
  const double pixdim[3] = {std::fabs(stored[0]), std::fabs(stored[1]), std::fabs(stored[2])};
  for (int a = 0; a < 3; ++a) {
    g.voxel[a] = pixdim[a];
    for (int r = 0; r < 3; ++r) g.affine[r][a] = affine ? affine->m[r][a] : (r == a ? pixdim[a] : 0);
  }
  for (int r = 0; r < 3; ++r) g.affine[r][3] = affine ? affine->m[r][3] : 0;
  if (affine) {
    bool differs = false;
    double length[3];
    for (int a = 0; a < 3; ++a) length[a] = ColumnLength(*affine, a);
    // A sheared grid (a gantry tilt): the slice step leans out of the normal of the slice
    // plane. A voxel's volume is the in-plane cell times the spacing between the planes,
    // the step's part along that normal, not the step's length.
    double c[3][3];  // the affine's columns
    for (int a = 0; a < 3; ++a)
      for (int r = 0; r < 3; ++r) c[a][r] = affine->m[r][a];
    // The cross product of the two in-plane columns: it points along the slice normal, and its
    // length is the area of the in-plane cell.
    const double normal[3] = {c[0][1] * c[1][2] - c[0][2] * c[1][1], c[0][2] * c[1][0] - c[0][0] * c[1][2],
                              c[0][0] * c[1][1] - c[0][1] * c[1][0]};
    const double cell = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    // The slice step projected on the unit normal. With columns (1,0,0), (0,1,0) and (0,0.5,2) the
    // step is about 2.06 long but the planes lie 2 apart, a tilt of about 14 degrees.
    const double between = std::fabs(normal[0] * c[2][0] + normal[1] * c[2][1] + normal[2] * c[2][2]) / cell;
    // A degenerate plane (cell 0) or a non-finite spacing is left alone; so are differences up to
    // one part in 10000, which rounding in the header can cause.
    if (cell > 0 && std::isfinite(between) && between > 0 && !(std::fabs(length[2] - between) <= 1e-4 * length[2])) {
      // Rounding can push the ratio just above 1, where acos would give NaN.
      const double tilt = std::acos(std::min(1.0, between / length[2])) * 180 / M_PI;
      image->headerNotes.push_back("the " + std::string(g.affineSource) + "'s grid is sheared by " + Number(tilt) +
                                   " degrees (a gantry tilt?): z is the spacing between slice planes, " +
                                   Number(between) + ", not the slice step's length " + Number(length[2]));
      length[2] = between;
    }
    // length[2] may by now be the plane spacing, so a sheared grid is compared with pixdim by
    // that. A length that is zero or not finite leaves the pixdim size in place.
    for (int a = 0; a < 3; ++a) {
      if (std::isfinite(length[a]) && length[a] > 0 && !(std::fabs(length[a] - pixdim[a]) <= 1e-4 * length[a])) {
        differs = true;
        g.voxel[a] = length[a];
      }
    }
    if (differs)
      image->headerNotes.push_back("pixdim " + Number(pixdim[0]) + " x " + Number(pixdim[1]) + " x " +
                                   Number(pixdim[2]) + " differs from the " + g.affineSource + "'s " +
                                   Number(length[0]) + " x " + Number(length[1]) + " x " + Number(length[2]) +
                                   "; the " + g.affineSource + "'s sizes are used");
  }
  if (nim.sform_code > 0 && nim.qform_code > 0) {
    // The largest difference among the twelve entries of the two matrices, in the header's own
    // units. The qform is rebuilt from a quaternion, so tiny differences are normal and stay below
    // the 1e-3 threshold.
    double worst = 0;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::fabs(nim.sto_xyz.m[r][c] - nim.qto_xyz.m[r][c]));
    if (!(worst <= 1e-3)) image->headerNotes.push_back("the qform and the sform disagree (by up to " + Number(worst) + "); the sform is used");
  }
  // Comes after the voxel sizes are settled, because the wording depends on them: a pixdim of 0
  // beside a good sform is merely noted, while without a transform the voxel size is unknown.
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(stored[a]) || stored[a] == 0)
      image->headerNotes.push_back("pixdim[" + std::to_string(a + 1) + "] is " + Number(stored[a]) +
                                   (g.VoxelSizeUsable() ? "" : ": the voxel size is unknown"));
  // Sizes stay in the file's unit; mmPerUnit carries the conversion, so a size of 0.002 m counts
  // as 2 mm. An unrecognised code leaves mmPerUnit at its default.
  switch (nim.xyz_units) {
    case NIFTI_UNITS_MM: g.units = "mm"; break;
    case NIFTI_UNITS_METER: g.units = "m"; g.mmPerUnit = 1000; break;
    case NIFTI_UNITS_MICRON: g.units = "um"; g.mmPerUnit = 0.001; break;
    default: g.units = "unknown"; break;
  }
}

}  // namespace

// Tests the sizes FillGeometry chose, which may come from the affine rather than pixdim. NaN,
// infinity, 0 and negatives fail.
bool Geometry::VoxelSizeUsable() const {
  for (double v : voxel)
    if (!std::isfinite(v) || v <= 0) return false;
  return true;
}

std::string Geometry::DimensionsText() const {
  return std::to_string(dim[0]) + " x " + std::to_string(dim[1]) + " x " + std::to_string(dim[2]);
}

// Passing 0 brings back the default.
void SetMemoryLimit(uint64_t bytes) { g_memoryLimit = bytes; }

uint64_t MemoryLimit() {
  if (g_memoryLimit) return g_memoryLimit;
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  // Where the system does not report its memory, the limit is 4 GiB.
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) / 2 : uint64_t(1) << 32;
}

// Units are binary: 1 GB here is 2^30 bytes, so 1610612736 prints as 1.50 GB.
std::string ByteSize(uint64_t bytes) {
  char text[32];
  if (bytes >= (uint64_t(1) << 30)) std::snprintf(text, sizeof text, "%.2f GB", double(bytes) / double(1 << 30));
  else if (bytes >= (uint64_t(1) << 20)) std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / double(1 << 20));
  else std::snprintf(text, sizeof text, "%llu bytes", (unsigned long long)bytes);
  return text;
}

Image ReadImage(const std::string& path, const ReadOptions& options) {
  // Has to come before InputFile, which refuses directories.
  if (IsDicomInput(path)) return ReadDicom(path, options);  // a directory, a DICOMDIR or a DICM file
  InputFile file(path);
  union {
    nifti_1_header n1;
    nifti_2_header n2;
    char bytes[sizeof(nifti_2_header)];
  } raw;
  std::memset(&raw, 0, sizeof raw);
  // Both header versions are at least 348 bytes long, so that much is read first; the rest of a
  // NIfTI-2 header follows once its size field has been recognised.
  const size_t got = file.Read(raw.bytes, sizeof(nifti_1_header));
  if (got < sizeof(nifti_1_header)) throw ToolError(kUnreadable, path + ": not a NIfTI image (too short)");
  int32_t sizeofHeader;
  std::memcpy(&sizeofHeader, raw.bytes, 4);
  // The header begins with its own size, 348 or 540, which also reveals the byte order. Read in
  // the wrong order, 348 appears as 1543569408; swapped back it matches, and the file is known to
  // be foreign-endian.
  const int32_t swappedSize = int32_t(__builtin_bswap32(uint32_t(sizeofHeader)));
  const bool swapped = swappedSize == 348 || swappedSize == 540;
  const int32_t headerSize = swapped ? swappedSize : sizeofHeader;
  // Silences niftilib's own messages; failures are reported through ToolError.
  nifti_set_debug_level(0);
  nifti_image* nim = nullptr;
  double pixdim[3] = {1, 1, 1};
  bool pair = false;
  uint64_t dataOffset = 0;
  Image image;
  image.path = path;
  if (headerSize == 348) {
    if (swapped) nifti_swap_as_nifti1(&raw.n1);
    // The magic field is 4 bytes and may lack a terminating null, hence the bounded length.
    const std::string magic(raw.n1.magic, strnlen(raw.n1.magic, 4));
    if (magic != "n+1" && magic != "ni1") throw ToolError(kUnreadable, path + ": not a NIfTI image (no NIfTI-1 magic)");
    pair = magic == "ni1";
    // dim[0] has not been checked yet, so it is clamped to keep the index inside the array; the
    // check proper follows.
    for (int d = 1; d <= std::clamp<int>(raw.n1.dim[0], 1, 7); ++d)
      if (raw.n1.dim[d] < 1)
        throw ToolError(kUnreadable, path + ": dimension " + std::to_string(d) + " is " + std::to_string(raw.n1.dim[d]));
    if (raw.n1.dim[0] < 1 || raw.n1.dim[0] > 7)
      throw ToolError(kUnreadable, path + ": dim[0] is " + std::to_string(raw.n1.dim[0]) + " (must be 1 to 7)");
    // NIfTI-1 stores vox_offset as a float. NaN, infinity and negatives have no unsigned
    // counterpart, so they are refused before the conversion below.
    if (!std::isfinite(raw.n1.vox_offset) || raw.n1.vox_offset < 0)
      throw ToolError(kUnreadable, path + ": bad vox_offset");
    dataOffset = uint64_t(raw.n1.vox_offset);
    // Taken from the raw header, before niftilib converts it, so that FillGeometry can report what
    // the file really holds. Axes the image does not have get 1 and raise no note.
    for (int a = 0; a < 3; ++a) pixdim[a] = raw.n1.dim[0] > a ? raw.n1.pixdim[a + 1] : 1;
    nim = nifti_convert_n1hdr2nim(raw.n1, path.c_str());
  } else if (headerSize == 540) {
    // Continues where the first read stopped, filling the union up to the full NIfTI-2 size.
    if (file.Read(raw.bytes + sizeof(nifti_1_header), sizeof(nifti_2_header) - sizeof(nifti_1_header)) <
        sizeof(nifti_2_header) - sizeof(nifti_1_header))
      throw ToolError(kUnreadable, path + ": not a NIfTI image (too short)");
    if (swapped) nifti_swap_as_nifti2(&raw.n2);
    const std::string magic(raw.n2.magic, strnlen(raw.n2.magic, 4));
    if (magic != "n+2" && magic != "ni2") throw ToolError(kUnreadable, path + ": not a NIfTI image (no NIfTI-2 magic)");
    pair = magic == "ni2";
    if (raw.n2.dim[0] < 1 || raw.n2.dim[0] > 7)
      throw ToolError(kUnreadable, path + ": dim[0] is " + std::to_string(raw.n2.dim[0]) + " (must be 1 to 7)");
    for (int d = 1; d <= raw.n2.dim[0]; ++d)
      if (raw.n2.dim[d] < 1)
        throw ToolError(kUnreadable, path + ": dimension " + std::to_string(d) + " is " + std::to_string(raw.n2.dim[d]));
    if (raw.n2.vox_offset < 0) throw ToolError(kUnreadable, path + ": bad vox_offset");
    dataOffset = uint64_t(raw.n2.vox_offset);
    for (int a = 0; a < 3; ++a) pixdim[a] = raw.n2.dim[0] > a ? raw.n2.pixdim[a + 1] : 1;
    nim = nifti_convert_n2hdr2nim(raw.n2, path.c_str());
    image.niftiVersion = 2;
  } else {
    throw ToolError(kUnreadable, path + ": not a NIfTI image");
  }
  if (!nim) throw ToolError(kUnreadable, path + ": not a readable NIfTI header");
  // The image owns the niftilib header from here on, so the exceptions below free it too.
  // WriteLabelImage later copies from it.
  image.header = std::shared_ptr<const nifti_image>(nim, [](const nifti_image* p) {
    nifti_image_free(const_cast<nifti_image*>(p));
  });

  const TypeInfo* info = nullptr;
  for (const TypeInfo& t : kTypes)
    if (t.code == nim->datatype) info = &t;
  if (!info)
    throw ToolError(kUnsupported, path + ": unsupported datatype " + std::string(nifti_datatype_string(nim->datatype)) +
                                      " (integer and real voxels only)");
  image.type = info->type;
  image.typeName = info->name;
  FillGeometry(*nim, pixdim, &image);
  // Dimensions 5 to 7 are accepted as long as they have size 1.
  if (nim->dim[0] > 4)
    for (int d = 5; d <= nim->dim[0]; ++d)
      if (nim->dim[d] > 1)
        throw ToolError(kUnsupported, path + ": has " + std::to_string(nim->dim[0]) +
                                          " dimensions; 3-D and 4-D images only");
  image.volumes = nim->dim[0] >= 4 ? nim->nt : 1;
  // A slope of 0 (or none) means the stored values are the values.
  image.scaled = std::isfinite(nim->scl_slope) && nim->scl_slope != 0 &&
                 !(nim->scl_slope == 1 && (nim->scl_inter == 0 || !std::isfinite(nim->scl_inter)));
  image.slope = image.scaled ? nim->scl_slope : 1;
  image.intercept = image.scaled && std::isfinite(nim->scl_inter) ? nim->scl_inter : 0;
  // Checked even for a header-only read, which is why HeaderOnly resets the volume to 0.
  if (options.volume < 0 || options.volume >= image.volumes)
    throw ToolError(kMismatch, path + ": --volume " + std::to_string(options.volume) + " is out of range (the image has " +
                                   std::to_string(image.volumes) + (image.volumes == 1 ? " volume)" : " volumes)"));
  image.volume = options.volume;
  // Leaves before the memory checks, so the header of an image too large to load can still be
  // shown.
  if (!options.data) return image;

  // The size of one 3-D volume; a 4-D file is charged against the limit for the volume asked for,
  // not for its whole length.
  uint64_t voxels = 1, bytes = 0;
  for (int a = 0; a < 3; ++a)
    if (!Multiply(voxels, uint64_t(image.geometry.dim[a]), &voxels))
      throw ToolError(kUnsupported, path + ": claims more voxels than can be counted");
  if (!Multiply(voxels, uint64_t(nim->nbyper), &bytes) || bytes > MemoryLimit())
    throw ToolError(kUnsupported, path + ": claims " + image.geometry.DimensionsText() + " " + image.typeName +
                                      " voxels (" + ByteSize(bytes ? bytes : UINT64_MAX) +
                                      "), more than the memory limit of " + ByteSize(MemoryLimit()) +
                                      " (--max-memory)");
  uint64_t start = 0;
  // Volumes lie one after another. For 64 x 64 x 32 int16 voxels a volume is 262144 bytes, so
  // volume 3 behind an offset of 352 starts at 786784.
  if (!Multiply(bytes, uint64_t(image.volume), &start) || __builtin_add_overflow(start, dataOffset, &start))
    throw ToolError(kUnreadable, path + ": bad data offset");

  std::unique_ptr<InputFile> pairData;
  InputFile* source = &file;
  // In a pair, vox_offset counts from the start of the .img file and may be 0. In a single file it
  // has to lie past the header, which also keeps SkipTo from being asked to go back.
  if (pair) {
    pairData = std::make_unique<InputFile>(PairedImageName(path));
    source = pairData.get();
  } else if (dataOffset < uint64_t(headerSize)) {
    throw ToolError(kUnreadable, path + ": vox_offset " + std::to_string(dataOffset) + " lies inside the header");
  }
  // Done before the allocation, so a short file with a large claim costs no memory. Testing size
  // against start first keeps the subtraction from wrapping. The inflated length of a gzip stream
  // is not known here; the byte count after Read covers that case.
  if (!source->compressed() && (source->size() < start || source->size() - start < bytes))
    throw ToolError(kUnreadable, path + ": holds " + ByteSize(source->size() > start ? source->size() - start : 0) +
                                     " of voxel data, but its header claims " + image.geometry.DimensionsText() + " " +
                                     image.typeName + " voxels (" + ByteSize(bytes) + ")");
  image.data_.reset(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
  if (!image.data_) throw ToolError(kUnsupported, path + ": cannot allocate " + ByteSize(bytes) + " for its voxels");
  // The result can be ignored: if the stream ends before `start`, the Read that follows comes up
  // short and is reported.
  source->SkipTo(start);
  const size_t read = source->Read(image.data_.get(), size_t(bytes));
  if (read < bytes)
    throw ToolError(kUnreadable, path + ": the voxel data ends after " + ByteSize(read) + " of the " + ByteSize(bytes) +
                                     " its header claims");
  // The header was swapped earlier, the voxels are still in file order. Single-byte types need no
  // swap.
  if (swapped && nim->swapsize > 1) nifti_swap_Nbytes(int64_t(voxels), nim->swapsize, image.data_.get());
  return image;
}

namespace {

// A gzip stream written through the checked writer.
class GzipWriter {
 public:
  explicit GzipWriter(OutputFile* out) : out_(out) {
    std::memset(&stream_, 0, sizeof stream_);
    // The 16 added to the window bits makes zlib write a gzip header and trailer instead of its
    // own.
    if (deflateInit2(&stream_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw ToolError(kUnwritable, out->path() + ": cannot start compressing");
  }
  // Just frees zlib's state. The stream is ended by a Write with `finish` set, so the last Write
  // must pass true or the file is left without its trailer.
  ~GzipWriter() { deflateEnd(&stream_); }
  void Write(const void* data, size_t size, bool finish) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> buffer(1 << 20);
    do {
      // avail_in is a 32-bit count, so larger input goes in as pieces of 1 GiB.
      const size_t chunk = std::min<size_t>(size, 1u << 30);
      stream_.next_in = const_cast<uint8_t*>(in);
      stream_.avail_in = unsigned(chunk);
      in += chunk;
      size -= chunk;
      // Z_FINISH is held back until the last piece; given earlier it would end the stream with
      // input still to come.
      const int flush = finish && size == 0 ? Z_FINISH : Z_NO_FLUSH;
      int status;
      do {
        stream_.next_out = buffer.data();
        stream_.avail_out = unsigned(buffer.size());
        // A full output buffer means there may be more to collect, so deflate is called again;
        // when finishing, it is repeated until zlib reports the end of the stream. The outer loop
        // runs at least once, so even an empty final Write ends it.
        status = deflate(&stream_, flush);
        if (status == Z_STREAM_ERROR) throw ToolError(kUnwritable, out_->path() + ": cannot compress");
        out_->Write(buffer.data(), buffer.size() - stream_.avail_out);
      } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    } while (size > 0);
  }

 private:
  OutputFile* out_;
  z_stream stream_;
};

}  // namespace

// `voxels` must hold like.Voxels() bytes in the grid order of `like`, whose header must be set
// because it is dereferenced at once.
void WriteLabelImage(const std::string& path, OutputKind kind, const Image& like, const uint8_t* voxels) {
  // A shallow copy of the reference's header, changed to one 3-D volume of bytes with no
  // scaling and no extensions; niftilib turns it into header bytes.
  nifti_image nim = *like.header;
  nim.datatype = NIFTI_TYPE_UINT8;
  nim.nbyper = 1;
  nim.swapsize = 0;
  nim.scl_slope = 0;
  nim.scl_inter = 0;
  nim.cal_min = 0;
  nim.cal_max = 0;
  // Drops the time axis and beyond; a reference with fewer than three dimensions keeps its own
  // count.
  nim.ndim = nim.dim[0] = std::min<int64_t>(nim.dim[0], 3);
  for (int d = 4; d <= 7; ++d) nim.dim[d] = 1;
  nim.nt = nim.nu = nim.nv = nim.nw = 1;
  nim.nx = like.geometry.dim[0];
  nim.ny = like.geometry.dim[1];
  nim.nz = like.geometry.dim[2];
  nim.nvox = int64_t(like.Voxels());
  nim.num_ext = 0;
  nim.ext_list = nullptr;
  // NIfTI-1 keeps its dimensions in signed 16-bit fields, so an axis of 40000 voxels needs NIfTI-2
  // even when the reference was NIfTI-1.
  const bool wide = std::max({nim.nx, nim.ny, nim.nz}) > 32767;
  std::vector<uint8_t> header;
  if (like.niftiVersion == 2 || wide) {
    nifti_2_header h;
    if (nifti_convert_nim2n2hdr(&nim, &h) != 0) throw ToolError(kUnwritable, path + ": cannot make a NIfTI-2 header");
    // The 540-byte header plus the 4 extension bytes added below; for NIfTI-1 the same sum is 348
    // + 4 = 352. The offset has to match what is written before the voxels.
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
  // Opened after the header has been made, so a failed conversion does not start an output.
  OutputFile out(path);
  if (kind == OutputKind::kNiftiGz) {
    GzipWriter gz(&out);
    gz.Write(header.data(), header.size(), false);
    // Header and voxels form one gzip stream; `true` on the second call ends it.
    gz.Write(voxels, like.Voxels(), true);
  } else {
    out.Write(header.data(), header.size());
    out.Write(voxels, like.Voxels());
  }
  // Comes after the last byte, gzip trailer included: an exception earlier on skips it.
  out.Commit();
}

}  // namespace quorvel_tool
