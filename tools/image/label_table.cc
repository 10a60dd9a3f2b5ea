// label_table.cc -- colour table files and the per-slice label compaction.
#include "image/label_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/text.h"

namespace quorvel_tool {
namespace {

// A distinct colour per label: hues a golden angle apart.
uint32_t PaletteColour(int64_t label) {
  // The modulo keeps the product small enough for fmod to stay accurate, so labels 100000 apart
  // share a colour. Label 1 has h = 2.29, in the green to cyan sector, and comes out as 0x3CF271.
  const double h = std::fmod(double(label % 100000) * 137.50776, 360.0) / 60.0, s = 0.75, v = 0.95;
  const double c = v * s, x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1)), m = v - c;
  double r = 0, g = 0, b = 0;
  switch (int(h)) {
    case 0: r = c; g = x; break;
    case 1: r = x; g = c; break;
    case 2: g = c; b = x; break;
    case 3: g = x; b = c; break;
    case 4: r = x; b = c; break;
    default: r = c; b = x; break;
  }
  return uint32_t((r + m) * 255) << 16 | uint32_t((g + m) * 255) << 8 | uint32_t((b + m) * 255);
}

// The whole token has to be a number: "12a" stops strtod early and fails, and "inf" or "nan" parse
// but are turned down as not finite. A failed call may still have changed *value.
bool Number(const std::string& token, double* value) {
  if (token.empty()) return false;
  char* end = nullptr;
  *value = std::strtod(token.c_str(), &end);
  return end && *end == '\0' && std::isfinite(*value);
}

// Type and size are checked before the file is opened, so a pipe or device is not read and a huge
// file is not pulled into memory.
std::string ReadSmallFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw ToolError(kUnreadable, path + ": no such file");
  if (!S_ISREG(st.st_mode)) throw ToolError(kUnreadable, path + ": not a regular file");
  if (st.st_size > (64 << 20)) throw ToolError(kUnreadable, path + ": too large for a colour table");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ToolError(kUnreadable, path + ": cannot read the colour table");
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Clamping keeps a component from spilling into its neighbour's bits; fractions are cut off. (300,
// 127.6, -5) packs to 0xFF7F00.
uint32_t Pack(double r, double g, double b) {
  return uint32_t(std::clamp(r, 0.0, 255.0)) << 16 | uint32_t(std::clamp(g, 0.0, 255.0)) << 8 |
         uint32_t(std::clamp(b, 0.0, 255.0));
}

}  // namespace

LabelTable LabelTable::Load(const std::string& path) { return Parse(ReadSmallFile(path), path); }

// Lines that do not parse are skipped, so header rows do no harm, and a later line for the same
// label replaces an earlier one. It is an error only when no line gave a name or colour.
LabelTable LabelTable::Parse(const std::string& bytes, const std::string& path) {
  LabelTable table;
  const bool binary = bytes.size() == 768 && EndsWith(path, ".lut");
  // Text: "IDX R G B A VIS MSH "LABEL"" (ITK-SNAP), "index name R G B A" (Slicer) or
  // "index name ..." (names only, as MRIcron's .txt beside its .lut).
  std::istringstream lines(bytes);
  std::string line;
  while (!binary && std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    double index, r, g, b;
    // Up to 9e15, just under 2^53, a double holds every integer exactly, so the cast to int64_t
    // below loses nothing.
    if (tokens.size() < 2 || !Number(tokens[0], &index) || index != std::floor(index) || index < 0 || index > 9e15)
      continue;
    const int64_t label = int64_t(index);
    // The second token tells the layouts apart: a number means colours follow the index directly,
    // anything else is taken as the name.
    if (Number(tokens[1], &r)) {
      if (tokens.size() < 4 || !Number(tokens[2], &g) || !Number(tokens[3], &b)) continue;
      table.colours_[label] = Pack(r, g, b);
      // Searched in the raw line because splitting on blanks has broken up a name such as "Left
      // lung". A lone quote makes open and close equal and gives no name.
      const size_t open = line.find('"'), close = line.rfind('"');
      if (open != std::string::npos && close > open) table.names_[label] = line.substr(open + 1, close - open - 1);
    } else {
      table.names_[label] = tokens[1];
      // A short line, or one with unreadable colours, still keeps its name.
      if (tokens.size() >= 5 && Number(tokens[2], &r) && Number(tokens[3], &g) && Number(tokens[4], &b))
        table.colours_[label] = Pack(r, g, b);
    }
  }
  // The second condition accepts a 768-byte table without the .lut ending, but only after reading
  // it as text has found nothing.
  if (binary || (table.colours_.empty() && table.names_.empty() && bytes.size() == 768)) {
    // MRIcron's binary table: 256 reds, then greens, then blues; names in the .txt of the
    // same stem, where there is one.
    table.names_.clear();
    // Label 5 takes bytes 5, 261 and 517. The uint8_t casts stop a signed char such as 0xFF from
    // spreading its sign over the other components.
    for (int l = 1; l < 256; ++l)
      table.colours_[l] = uint32_t(uint8_t(bytes[l])) << 16 | uint32_t(uint8_t(bytes[256 + l])) << 8 |
                          uint8_t(bytes[512 + l]);
    if (EndsWith(path, ".lut")) {
      const std::string names = path.substr(0, path.size() - 4) + ".txt";
      struct stat st;
      // Only the names are taken over. The recursion ends after one step, as the path now ends in
      // .txt; if that file exists but is no table, its error ends this load too.
      if (stat(names.c_str(), &st) == 0 && S_ISREG(st.st_mode)) table.names_ = Load(names).names_;
    }
    return table;
  }
  if (table.colours_.empty() && table.names_.empty())
    throw ToolError(kUnreadable, path + ": not a colour table (MRIcron .lut, ITK-SNAP or Slicer)");
  return table;
}

LabelTable LabelTable::Of(const std::map<int64_t, std::string>& names, const std::map<int64_t, uint32_t>& colours) {
  LabelTable table;
  table.names_ = names;
  table.colours_ = colours;
  return table;
}

// A given path replaces the image's own names and colours entirely; the two are not merged.
LabelTable LabelTable::For(const std::string& path, const Image& labels) {
  return path.empty() ? Of(labels.labelNames, labels.labelColours) : Load(path);
}

// The test for 0 comes first, so an entry for label 0 in the table has no effect. A label the
// table lacks gets its palette colour.
uint32_t LabelTable::Colour(int64_t label) const {
  if (label == 0) return 0;
  if (colours_.empty()) return PaletteColour(label);
  const auto found = colours_.find(label);
  return found == colours_.end() ? PaletteColour(label) : found->second;
}

std::string LabelTable::Name(int64_t label) const {
  const auto found = names_.find(label);
  return found == names_.end() ? std::to_string(label) : found->second;
}

// Lets a caller tell an unnamed label from one whose name happens to be its number, which Name()
// cannot.
std::optional<std::string> LabelTable::FindName(int64_t label) const {
  const auto found = names_.find(label);
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

// Labels {0, 700, 3, 700} give distinct values {3, 700} and bytes {0, 2, 1, 2}.
SliceColours CompactLabels(const std::vector<int64_t>& labels, const LabelTable& table, const std::string& path) {
  SliceColours out;
  for (int i = 0; i < 256; ++i) out.index[i] = uint8_t(i);
  std::vector<int64_t> distinct;
  // Dropping repeats in a run keeps the list short before the sort; a label that returns later is
  // removed by unique().
  for (int64_t l : labels)
    if (l != 0 && (distinct.empty() || distinct.back() != l)) distinct.push_back(l);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Byte 0 is reserved for label 0, which leaves 255 values.
  if (distinct.size() > 255)
    throw ToolError(kUnsupported, path + ": the slice holds " + std::to_string(distinct.size()) +
                                      " distinct labels; at most 255 can be shown at once");
  out.labels = distinct;
  for (size_t b = 0; b < distinct.size(); ++b) out.colours[b + 1] = table.Colour(distinct[b]);
  out.bytes.resize(labels.size());
  // Each nonzero label is in the sorted list, so lower_bound lands on it exactly, and the 1 added
  // skips byte 0.
  for (size_t i = 0; i < labels.size(); ++i)
    out.bytes[i] = labels[i] == 0 ? 0
                                  : uint8_t(std::lower_bound(distinct.begin(), distinct.end(), labels[i]) -
                                            distinct.begin() + 1);
  return out;
}

}  // namespace quorvel_tool
