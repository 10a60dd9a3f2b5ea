// mask_job.h -- what `merge`, `compose` and `relabel` share: the output's name checked
// before anything is read, the inputs opened and aligned with the first (up to a permutation
// or flip of the axes) and read a plane at a time, and one output volume of bytes on the
// first one's grid, made and written a storage slice at a time.
#ifndef QUORVEL_TOOLS_COMMANDS_MASK_JOB_H
#define QUORVEL_TOOLS_COMMANDS_MASK_JOB_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/common.h"
#include "image/label_table.h"
#include "image/view.h"
#include "io/output_file.h"

namespace CLI {
class App;
}

namespace quorvel_tool {

struct MaskOptions {
  std::vector<std::string> inputs;
  std::string output;
  std::string like;  // the grid written on, where it is not the first input's
  std::string lut;   // names and colours of the labels written, for outputs that keep them
  ReadOptions read;
  uint8_t value = 1;
  std::optional<double> threshold;
  GeometryOptions geometry;
};

struct MaskJob {
  OutputKind kind;
  std::optional<Image> like;  // --like: the grid written on (its header alone)
  std::vector<Image> images;
  std::vector<Layout> layouts;  // of each image in the grid written on

  const Image& reference() const { return like ? *like : images[0]; }
  const Geometry& grid() const { return reference().geometry; }
  size_t plane() const { return grid().PlaneVoxels(); }
  Plane Slice(size_t input, int64_t z) const { return StoragePlane(grid(), layouts[input], z); }
  // The output written a storage slice at a time, as fill(z, slice) makes each in turn, its
  // labels named and coloured by `labels` where the format keeps them; returns the file
  // written (a directory gets a file of its own).
  std::string WriteSlices(const MaskOptions& o, const LabelTable& labels,
                          const std::function<void(int64_t z, uint8_t* slice)>& fill) const;
  // --lut, or without it the names and colours the inputs carry, the first input's first.
  LabelTable Labels(const MaskOptions& o) const;
};

// Reads the inputs' headers (their voxels come a plane at a time, as Slice asks) and
// checks that the command fits --max-memory: a few planes of each input and of the output.
MaskJob PrepareMaskJob(const MaskOptions& o);
void CheckMemory(const MaskJob& job, uint64_t maxBytes);
void WarnNonFinite(const Image& image, size_t count);

// The options the three share: the masks, the output, how inputs are read and grids meet.
struct MaskTexts {
  ReadTexts read;
  GeometryTexts geometry;
  Text value, threshold, lut;
};
// --like and --lut, which every mask command takes.
void AddWriteOptions(CLI::App* c, MaskOptions* options, MaskTexts* texts);
void ParseMaskOptions(const MaskTexts& texts, const GlobalOptions& global, MaskOptions* options);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_COMMANDS_MASK_JOB_H
