// image_io.cc -- NIfTI through niftilib, PNG through libpng, written atomically.
#include "image_io.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "nifti2_io.h"
#include "tool_error.h"

namespace quorvel_tool {
namespace {

// A temporary name beside `path` that keeps its extensions (niftilib chooses the format
// and compression from them).
std::string TemporaryBeside(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  // The split is at the first dot, not the last, so "mask.nii.gz" keeps ".nii.gz" whole and
  // process 123 writes ".mask.tmp123.nii.gz".
  const size_t dot = name.find('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extensions = dot == std::string::npos ? "" : name.substr(dot);
  // Staying in the target's directory keeps the later rename on one file system; the process id
  // keeps two runs writing the same target apart.
  return (p.parent_path() / ("." + stem + ".tmp" + std::to_string(getpid()) + extensions)).string();
}

// Both writers end here, once the temporary file is complete. The rename replaces an existing
// target in one step, and a failed one removes the temporary file.
void Commit(const std::string& temporary, const std::string& path) {
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    throw ToolError(kUnwritable, path + ": cannot write: " + error.message());
  }
}

// Widens one voxel to int64, which holds the full range of each type listed. The cases must match
// IntegerType: a type accepted there but absent here would read as zeros.
int64_t Stored(const void* data, int datatype, size_t i) {
  switch (datatype) {
    case NIFTI_TYPE_UINT8: return static_cast<const uint8_t*>(data)[i];
    case NIFTI_TYPE_INT8: return static_cast<const int8_t*>(data)[i];
    case NIFTI_TYPE_INT16: return static_cast<const int16_t*>(data)[i];
    case NIFTI_TYPE_UINT16: return static_cast<const uint16_t*>(data)[i];
    case NIFTI_TYPE_INT32: return static_cast<const int32_t*>(data)[i];
    case NIFTI_TYPE_UINT32: return static_cast<const uint32_t*>(data)[i];
    case NIFTI_TYPE_INT64: return static_cast<const int64_t*>(data)[i];
    default: return 0;
  }
}

// Unsigned 64-bit is not in the list; its values above 2^63 - 1 would not fit the int64 voxels.
bool IntegerType(int datatype) {
  switch (datatype) {
    case NIFTI_TYPE_UINT8: case NIFTI_TYPE_INT8: case NIFTI_TYPE_INT16: case NIFTI_TYPE_UINT16:
    case NIFTI_TYPE_INT32: case NIFTI_TYPE_UINT32: case NIFTI_TYPE_INT64:
      return true;
    default:
      return false;
  }
}

}  // namespace

Volume ReadVolume(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) throw ToolError(kUnreadable, path + ": no such file");
  // Opened once only to learn why a file cannot be read: errno gives the reason, such as a denied
  // permission.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    throw ToolError(kUnreadable, path + ": cannot read: " + std::strerror(errno));
  }
  // Level 0 quiets the library's own messages, so failures are told through ToolError.
  nifti_set_debug_level(0);
  // Zero is an ANALYZE file and a negative result a failure, so both are refused.
  if (is_nifti_file(path.c_str()) <= 0) throw ToolError(kUnreadable, path + ": not a NIfTI image");
  nifti_image* nim = nifti_image_read(path.c_str(), 1);
  if (!nim || !nim->data) {
    if (nim) nifti_image_free(nim);
    throw ToolError(kUnreadable, path + ": not a readable NIfTI image");
  }
  Volume v;
  // From here the library's image has an owner: the throws below release it, and copies of the
  // Volume share it until the last one goes.
  v.header = std::shared_ptr<void>(nim, [](void* p) { nifti_image_free(static_cast<nifti_image*>(p)); });
  v.path = path;
  // Higher dimensions of size 1 are harmless: 512 x 512 x 100 x 1 is read as a volume, 512 x 512 x
  // 100 x 2 is refused.
  for (int d = 4; d <= 7; ++d)
    if (nim->dim[0] >= d && nim->dim[d] > 1)
      throw ToolError(kUnsupported, path + ": has " + std::to_string(nim->dim[0]) + " dimensions; only 3-D volumes are supported");
  v.nx = nim->nx;
  // Axes the header does not count become one voxel thick, so a 2-D image is a volume of one
  // slice.
  v.ny = nim->dim[0] >= 2 ? nim->ny : 1;
  v.nz = nim->dim[0] >= 3 ? nim->nz : 1;
  v.dx = nim->dx;
  v.dy = nim->dim[0] >= 2 ? nim->dy : 1;
  v.dz = nim->dim[0] >= 3 ? nim->dz : 1;
  v.datatype = nim->datatype;
  v.datatypeName = nifti_datatype_string(nim->datatype);
  switch (nim->xyz_units) {
    case NIFTI_UNITS_MM: v.units = "mm"; break;
    case NIFTI_UNITS_METER: v.units = "m"; v.mmPerUnit = 1000; break;
    case NIFTI_UNITS_MICRON: v.units = "um"; v.mmPerUnit = 0.001; break;
    default: v.units = "unknown"; break;
  }
  // A slope of 0 (or none) means the stored values are the values.
  v.scaled = std::isfinite(nim->scl_slope) && nim->scl_slope != 0;
  v.slope = v.scaled ? nim->scl_slope : 1;
  // The intercept counts only with a usable slope. With slope 2 and intercept -1024, a stored 100
  // stands for -824.
  v.intercept = v.scaled && std::isfinite(nim->scl_inter) ? nim->scl_inter : 0;
  // The sform wins where its code is set; otherwise the qform's matrix gives the axis directions.
  const nifti_dmat44& affine = nim->sform_code > 0 ? nim->sto_xyz : nim->qto_xyz;
  nifti_dmat44_to_orientation(affine, &v.orientation[0], &v.orientation[1], &v.orientation[2]);
  // This must come before the copy below, where Stored would turn floating voxels into zeros.
  if (!IntegerType(nim->datatype))
    throw ToolError(kUnsupported, path + ": unsupported datatype " + v.datatypeName + " (integer voxels only)");
  v.values.resize(v.Voxels());
  for (size_t i = 0; i < v.values.size(); ++i) v.values[i] = Stored(nim->data, nim->datatype, i);
  return v;
}

// `like` must come from ReadVolume, whose header is copied here, and `bytes` must hold one byte
// for each of its voxels, in the same order.
void WriteMask(const std::string& path, const Volume& like, const std::vector<uint8_t>& bytes) {
  const nifti_image* reference = static_cast<const nifti_image*>(like.header.get());
  nifti_image* nim = nifti_copy_nim_info(reference);
  if (!nim) throw ToolError(kUnwritable, path + ": cannot make a NIfTI header");
  nim->datatype = NIFTI_TYPE_UINT8;
  nim->nbyper = 1;
  // Slope 0 means no scaling. The scaling and display range copied from the reference describe its
  // voxels, not the mask's.
  nim->scl_slope = 0;
  nim->scl_inter = 0;
  nim->cal_min = 0;
  nim->cal_max = 0;
  const std::string temporary = TemporaryBeside(path);
  // The 0 skips the library's check for an existing file; the 1 sets the byte order to this
  // machine's.
  if (nifti_set_filenames(nim, temporary.c_str(), 0, 1) != 0) {
    nifti_image_free(nim);
    throw ToolError(kUnwritable, path + ": not a NIfTI file name (use .nii or .nii.gz)");
  }
  // The voxels are only lent to the library. The pointer is cleared after the write because
  // nifti_image_free would otherwise free the vector's memory.
  nim->data = const_cast<uint8_t*>(bytes.data());
  nifti_image_write(nim);  // reports nothing: the file's presence tells
  nim->data = nullptr;
  nifti_image_free(nim);
  std::error_code sizeError;
  // A missing file sets sizeError and an empty one has size 0; both count as a failed write.
  if (std::filesystem::file_size(temporary, sizeError) == 0 || sizeError) {
    std::error_code error;
    std::filesystem::remove(temporary, error);
    throw ToolError(kUnwritable, path + ": cannot write");
  }
  Commit(temporary, path);
}

Picture ReadPng(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) throw ToolError(kUnreadable, path + ": no such file");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    throw ToolError(kUnreadable, path + ": not a readable PNG image (" + image.message + ")");
  // The format must be set before the size is computed and the pixels read: libpng converts to it,
  // and PNG_IMAGE_SIZE depends on it.
  image.format = PNG_FORMAT_BGR;
  Picture picture;
  picture.width = int(image.width);
  picture.height = int(image.height);
  picture.bgr.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.bgr.data(), 0, nullptr)) {
    png_image_free(&image);
    throw ToolError(kUnreadable, path + ": not a readable PNG image (" + image.message + ")");
  }
  return picture;
}

void WritePng(const std::string& path, const Picture& picture) {
  const std::string temporary = TemporaryBeside(path);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(picture.width);
  image.height = png_uint_32(picture.height);
  image.format = PNG_FORMAT_BGR;
  // A row is width * 3 bytes with no padding, the layout ReadPng produces, so `bgr` must hold
  // height such rows.
  if (!png_image_write_to_file(&image, temporary.c_str(), 0, picture.bgr.data(), picture.width * 3, nullptr)) {
    std::error_code error;
    std::filesystem::remove(temporary, error);
    throw ToolError(kUnwritable, path + ": cannot write (" + image.message + ")");
  }
  Commit(temporary, path);
}

}  // namespace quorvel_tool
