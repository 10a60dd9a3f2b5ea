// label_table.h -- label colours and names: MRIcron's 768-byte .lut (with the names of
// the .txt beside it), ITK-SNAP label descriptions, Slicer colour tables, or a built-in
// palette.
#ifndef QUORVEL_TOOLS_IMAGE_LABEL_TABLE_H
#define QUORVEL_TOOLS_IMAGE_LABEL_TABLE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"

namespace quorvel_tool {

class LabelTable {
 public:
  // The built-in palette and no names.
  LabelTable() = default;
  // Reads a table; exit 3 if it is none of the known kinds.
  static LabelTable Load(const std::string& path);
  // The same from a table's bytes; `path` names it (a .lut of 768 bytes is MRIcron's binary
  // table, whose names are read from the .txt beside it).
  static LabelTable Parse(const std::string& bytes, const std::string& path);

  // The names and colours a label map carries (a DICOM Segmentation's), over the palette.
  static LabelTable Of(const std::map<int64_t, std::string>& names, const std::map<int64_t, uint32_t>& colours);
  // The table given by `path`, or without one, the names and colours `labels` carries.
  static LabelTable For(const std::string& path, const Image& labels);

  // 0x00RRGGBB; label 0 is never coloured.
  uint32_t Colour(int64_t label) const;
  // The table's name, or the number itself.
  std::string Name(int64_t label) const;
  // The table's name, if it has one.
  std::optional<std::string> FindName(int64_t label) const;
  bool HasName(int64_t label) const { return names_.count(label) != 0; }

 private:
  std::map<int64_t, uint32_t> colours_;
  std::map<int64_t, std::string> names_;
};

// The colour tables of one slice for the renderer: labels of any size mapped onto byte
// values 1..255 in order of their value, with the table of colours for those bytes.
struct SliceColours {
  std::vector<uint8_t> bytes;   // one per pixel
  uint32_t colours[256] = {0};  // indexed by byte
  uint8_t index[256];           // identity
  std::vector<int64_t> labels;  // the label of each byte value from 1
};
// More than 255 distinct labels in the slice is an error (exit 4) naming the count.
SliceColours CompactLabels(const std::vector<int64_t>& labels, const LabelTable& table, const std::string& path);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_LABEL_TABLE_H
