// mosaic.h -- one MR image that holds every slice of a volume as tiles (Image Type MOSAIC):
// the slice count and the slice normal from the vendor's private header, and each tile's
// place in the patient.
#ifndef QUORVEL_TOOLS_IO_DICOM_MOSAIC_H
#define QUORVEL_TOOLS_IO_DICOM_MOSAIC_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_tool {
namespace dicom {

struct Slice;

// What the private header (a CSA block of tagged values) says of the tiles.
struct MosaicHeader {
  std::optional<int64_t> count;               // NumberOfImagesInMosaic
  std::optional<std::vector<double>> normal;  // SliceNormalVector
};

// Reads a CSA block ("SV10" and the tagged form, or the older untagged one); every length
// checked against the block. A block that does not parse says nothing (empty fields).
MosaicHeader ParseMosaicHeader(const std::string& block);

// The tiles of a mosaic of `rows` x `columns` holding `count` slices: a square grid of
// ceil(sqrt(count)) tiles a side, filled row by row from the top left.
struct Tiling {
  int64_t count = 0, across = 0, rows = 0, columns = 0;  // slices, tiles a side, a tile's size
};
// Exit 4 naming `path` where the count does not fit the image.
Tiling TilingOf(int64_t count, int64_t rows, int64_t columns, const std::string& path);

// The slices of a mosaic from the image's own slice (its position is that of the whole
// mosaic as one image): the first tile's corner is where the centre of the mosaic and of a
// tile agree, each next tile `spacing` further along the normal (cross product of the
// row and column directions, turned where the private header's normal points the other
// way). Slice k has frame k, its tile.
std::vector<Slice> MosaicSlices(const Slice& image, const Tiling& tiling, int64_t rows, int64_t columns,
                                double spacing, const std::optional<std::vector<double>>& normal);

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_MOSAIC_H
