// read_options.h -- what a command asks of a reader: header only or voxels too, which
// volume of a 4-D file, which series of an input that holds several, how strict to be
// and how much memory an input may claim.
#ifndef QUORVEL_TOOLS_IO_READ_OPTIONS_H
#define QUORVEL_TOOLS_IO_READ_OPTIONS_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/size.h"
#include "image/image.h"

namespace quorvel_tool {

// The image a label map is read to go with: its grid and identifier.
struct GridReference {
  std::string path, uid;
  Geometry grid;
};

struct ReadOptions {
  bool data = true;     // false: the header and geometry only
  int64_t volume = 0;   // which 3-D volume of a 4-D file
  std::string series;   // which series of a DICOM input (its number in the list, or its UID);
                        // empty: its only one
  bool strict = false;  // refuse a DICOM series whose slice spacing varies or whose slices are tilted
  uint64_t maxBytes = DefaultMemoryLimit();  // the voxel data one input may claim (--max-memory)
  // Set where a label map is read to go with an image. A format that stores only some of a
  // map's slices (a DICOM Segmentation's frames) places them on this grid, each where it
  // lies in the world, and a map that names another image as the one it was drawn on is
  // refused (exit 5). Without it, such a map's grid spans the slices it holds.
  std::shared_ptr<const GridReference> reference;

  ReadOptions HeaderOnly() const {
    ReadOptions o = *this;
    o.data = false;
    o.volume = 0;
    return o;
  }
  ReadOptions Volume(int64_t v) const {
    ReadOptions o = *this;
    o.volume = v;
    return o;
  }
  // A label map's options: its first volume, to go with `image`.
  ReadOptions LabelsFor(const Image& image) const {
    ReadOptions o = *this;
    o.volume = 0;
    o.reference = std::make_shared<GridReference>(GridReference{image.path, image.uid, image.geometry});
    return o;
  }
};

// One line of the list of the series (images) an input holds.
struct SeriesEntry {
  int index = 0;        // what --series N takes
  int64_t number = -1;  // the file's own series number; -1 where there is none
  std::string uid, modality, description;
  int64_t slices = 0;
  std::string dimensions;  // "512 x 512 x 120", or the sizes found where they differ
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_READ_OPTIONS_H
