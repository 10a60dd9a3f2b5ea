// table.h -- results as rows of named fields, printed by one formatter per format: aligned
// text, JSON (nlohmann), or CSV/TSV quoted by the RFC 4180 rules.
#ifndef QUORVEL_TOOLS_IO_TABLE_H
#define QUORVEL_TOOLS_IO_TABLE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace quorvel_tool {

// A list (warnings) is a JSON array, and its items joined by "; " in text, CSV and TSV.
using Cell = std::variant<std::monostate, int64_t, double, std::string, std::vector<std::string>>;

struct Column {
  std::string name;  // with its unit: volume_mm3
  int decimals = 3;  // of a real number, in text
};

enum class Format { kText, kJson, kCsv, kTsv };
Format ParseFormat(const std::string& name);  // exit 2 for an unknown one

struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;

  // Prints the rows; JSON gives an array of objects, or one object with `single`.
  void Print(Format format, std::FILE* out, bool single = false) const;
};

// A double as the shortest text that reads back to the same value.
std::string ShortestText(double value);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_TABLE_H
