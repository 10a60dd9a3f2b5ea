// table.cc -- the formatters.
#include "io/table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"

namespace quorvel_tool {
namespace {

// Leaves a field bare unless it holds a double quote, CR, LF or the separator in use. With a comma
// as the separator, a,b comes back as "a,b" in quotes, while in TSV the same text stays as it is.
std::string Quoted(const std::string& text, char separator) {
  if (text.find_first_of(std::string("\"\r\n") + separator) == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    // An inner quote is written twice, so that a reader can tell it from the closing one: 5"
    // becomes "5""".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Cell text for the CSV, TSV and aligned layouts. A negative `decimals` asks for the shortest
// round-trip form, which Render uses for CSV and TSV so that no digits are lost; aligned text
// passes the column's own count, so 2.5 at 3 decimals prints as 2.500.
std::string Plain(const Cell& cell, int decimals) {
  if (std::holds_alternative<int64_t>(cell)) return std::to_string(std::get<int64_t>(cell));
  if (std::holds_alternative<double>(cell)) {
    if (decimals < 0) return ShortestText(std::get<double>(cell));
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, std::get<double>(cell));
    return text;
  }
  if (std::holds_alternative<std::string>(cell)) return std::get<std::string>(cell);
  if (std::holds_alternative<std::vector<std::string>>(cell)) {
    std::string text;
    for (const std::string& item : std::get<std::vector<std::string>>(cell)) text += (text.empty() ? "" : "; ") + item;
    return text;
  }
  // What is left is the monostate, a cell without a value: an empty field.
  return "";
}

}  // namespace

// Non-finite values are spelled out here so that their text is fixed; for the rest to_chars picks
// the digits, giving 0.1 rather than 0.10000000000000001.
std::string ShortestText(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating null, so the end of the text has to come from result.ptr.
  return std::string(text, result.ptr);
}

Format ParseFormat(const std::string& name) {
  if (name == "text") return Format::kText;
  if (name == "json") return Format::kJson;
  if (name == "csv") return Format::kCsv;
  if (name == "tsv") return Format::kTsv;
  throw ToolError(kUsage, "--format must be text, json, csv or tsv");
}

Format FormatOfName(const std::string& path) {
  if (EndsWithAnyCase(path, ".json")) return Format::kJson;
  if (EndsWithAnyCase(path, ".csv")) return Format::kCsv;
  if (EndsWithAnyCase(path, ".tsv")) return Format::kTsv;
  return Format::kText;
}

// A linear search; the first column of that name wins. A new column goes at the end, so indexes
// handed out earlier stay valid.
size_t Table::ColumnIndex(const std::string& name) {
  for (size_t c = 0; c < columns.size(); ++c)
    if (columns[c].name == name) return c;
  columns.push_back({name});
  // Existing rows grow with the columns; their new cells are monostate, which prints as empty or
  // null until a value is set.
  for (auto& row : rows) row.resize(columns.size());
  return columns.size() - 1;
}

std::string JsonDocument(const std::string& document, const nlohmann::ordered_json& body) {
  // ordered_json keeps insertion order, which is what puts these two fields first. A field of
  // `body` with the same name would overwrite the value here.
  nlohmann::ordered_json out = {{"schema_version", kSchemaVersion}, {"document", document}};
  for (const auto& [key, value] : body.items()) out[key] = value;
  // Invalid UTF-8 in a file name is replaced rather than refused.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string Table::Render(Format format, const std::string& document) const {
  std::string text;
  if (format == Format::kJson) {
    nlohmann::ordered_json rowsJson = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (size_t c = 0; c < columns.size(); ++c) {
        // A row shorter than the column list is read as if padded with empty cells. These become
        // null, and so do NaN and infinities, for which JSON has no number.
        const Cell& cell = c < row.size() ? row[c] : Cell();
        if (std::holds_alternative<int64_t>(cell)) object[columns[c].name] = std::get<int64_t>(cell);
        else if (std::holds_alternative<double>(cell) && std::isfinite(std::get<double>(cell)))
          object[columns[c].name] = std::get<double>(cell);
        else if (std::holds_alternative<std::string>(cell)) object[columns[c].name] = std::get<std::string>(cell);
        else if (std::holds_alternative<std::vector<std::string>>(cell))
          object[columns[c].name] = std::get<std::vector<std::string>>(cell);
        else object[columns[c].name] = nullptr;
      }
      rowsJson.push_back(std::move(object));
    }
    text = JsonDocument(document, {{"rows", std::move(rowsJson)}});
  } else if (format == Format::kCsv || format == Format::kTsv) {
    const char separator = format == Format::kCsv ? ',' : '\t';
    for (size_t c = 0; c < columns.size(); ++c) text += (c ? std::string(1, separator) : "") + Quoted(columns[c].name, separator);
    text += "\r\n";
    for (const auto& row : rows) {
      for (size_t c = 0; c < columns.size(); ++c)
        text += (c ? std::string(1, separator) : "") + Quoted(c < row.size() ? Plain(row[c], -1) : "", separator);
      text += "\r\n";
    }
  } else {
    std::vector<std::vector<std::string>> cells;
    std::vector<size_t> width(columns.size());
    // Aligned text takes two passes: the widths must be known from the header and the cells before
    // the first line can be padded.
    for (size_t c = 0; c < columns.size(); ++c) width[c] = columns[c].name.size();
    for (const auto& row : rows) {
      cells.emplace_back();
      for (size_t c = 0; c < columns.size(); ++c) {
        cells.back().push_back(c < row.size() ? Plain(row[c], columns[c].decimals) : "");
        width[c] = std::max(width[c], cells.back().back().size());
      }
    }
    // `row` tells numbers from words by the cell's type; the header passes nullptr and is
    // left-aligned throughout.
    const auto line = [&](const std::vector<std::string>& values, const std::vector<Cell>* row) {
      for (size_t c = 0; c < columns.size(); ++c) {
        const bool number = row && c < row->size() &&
                            (std::holds_alternative<int64_t>((*row)[c]) || std::holds_alternative<double>((*row)[c]));
        // Cannot underflow, since width[c] is the largest size in the column. Under volume_mm3 (10
        // wide), 12.500 gets 4 spaces, put in front because it is a number.
        const std::string pad(width[c] - values[c].size(), ' ');
        text += (c ? "  " : "") + (number ? pad + values[c] : values[c] + (c + 1 < columns.size() ? pad : ""));
      }
      text += "\n";
    };
    std::vector<std::string> names;
    for (const Column& column : columns) names.push_back(column.name);
    line(names, nullptr);
    for (size_t r = 0; r < rows.size(); ++r) line(cells[r], &rows[r]);
  }
  return text;
}

}  // namespace quorvel_tool
