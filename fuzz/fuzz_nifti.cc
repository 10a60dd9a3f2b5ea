// fuzz_nifti.cc -- a NIfTI-1 or NIfTI-2 file, plain or gzipped, through the reader: header
// checks, sizes against the file and the memory bound, inflation, the model's geometry,
// and its voxels read on demand: the last slice first, then every slice in order.
// The bytes are given to the reader as a file in memory (memfd), the way it opens any.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/measure.h"
#include "image/slices.h"
#include "image/view.h"
#include "io/nifti.h"

using namespace quorvel_tool;

namespace {

// The first byte chooses: 0 the rest as stored; 1 the rest gzipped; 2 the rest gzipped
// and then cut short.
std::vector<uint8_t> FileBytes(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const uint8_t how = data[0] % 3;
  std::vector<uint8_t> plain(data + 1, data + size);
  if (how == 0) return plain;
  uLongf packed = compressBound(uLong(plain.size())) + 32;
  std::vector<uint8_t> out(packed);
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  z.next_in = plain.data();
  z.avail_in = uInt(plain.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (how == 2) out.resize(out.size() / 2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes = FileBytes(data, size);
  const int fd = memfd_create("fuzz.nii", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (bytes.empty() || write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size())) {
    ReadOptions options;
    options.maxBytes = uint64_t(16) << 20;
    try {
      const Image image = ReadNifti("/proc/self/fd/" + std::to_string(fd), options);
      if (image.HasData()) {
        const Geometry& g = image.geometry;
        std::vector<uint8_t> marks(g.PlaneVoxels());
        MarkPlane(image, StoragePlane(g, OwnLayout(g), g.dim[2] - 1), std::nullopt, marks.data());
        CountSlices(image, MarkRule{}, image.IsInteger());
      }
    } catch (const ToolError&) {
    }
  }
  close(fd);
  return 0;
}
