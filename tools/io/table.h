// table.h -- results as rows of named fields, printed by one formatter per format: aligned
// text, JSON (nlohmann), or CSV/TSV quoted by the RFC 4180 rules. Every JSON document
// carries the version of the machine schema (docs/schema/quorvel.schema.json) and its kind.
#ifndef QUORVEL_TOOLS_IO_TABLE_H
#define QUORVEL_TOOLS_IO_TABLE_H

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace quorvel_tool {

// A list (warnings) is a JSON array, and its items joined by "; " in text, CSV and TSV.
// The machine schema's version: a document's `schema_version`. Adding a column or a field
// keeps it; renaming, removing or retyping one raises it.
constexpr int kSchemaVersion = 1;

using Cell = std::variant<std::monostate, int64_t, double, std::string, std::vector<std::string>>;

struct Column {
  std::string name;  // with its unit: volume_mm3
  int decimals = 3;  // of a real number, in text
};

enum class Format { kText, kJson, kCsv, kTsv };
Format ParseFormat(const std::string& name);  // exit 2 for an unknown one
// The format an output's name implies (.json, .csv, .tsv; text otherwise).
Format FormatOfName(const std::string& path);

struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;

  // The index of the column `name`, added at the end if it is not there yet.
  size_t ColumnIndex(const std::string& name);
  // The rows as text in `format`. JSON: the document {"schema_version", "document":
  // document, "rows": [an object per row]}.
  std::string Render(Format format, const std::string& document) const;
};

// A JSON document of the schema: its version and kind first, then `body`'s fields.
std::string JsonDocument(const std::string& document, const nlohmann::ordered_json& body);

// A double as the shortest text that reads back to the same value.
std::string ShortestText(double value);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_TABLE_H
