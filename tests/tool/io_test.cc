// io_test.cc -- the tool's io floor where files cannot reach cheaply: DICOM text to UTF-8
// and the CSV quoting.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "io/dicom/charset.h"
#include "io/table.h"

namespace quorvel_tool {
namespace {

TEST(Charset, DicomTextBecomesValidUtf8) {
  const struct {
    const char* bytes;
    const char* characterSet;
    const char* utf8;
  } cases[] = {
      {"HEAD", "", "HEAD"},
      {"T\xEAte", "", "T\xEF\xBF\xBDte"},                       // not ASCII in the default repertoire
      {"T\xEAte", "ISO_IR 100", "T\xC3\xAAte"},                  // Latin-1
      {"T\xEAte", "ISO_IR 100 ", "T\xC3\xAAte"},                 // padded to even length
      {"\xC3\xA9t\xC3\xA9", "ISO_IR 192", "\xC3\xA9t\xC3\xA9"},  // UTF-8 as it is
      {"a\xC3(b\xED\xA0\x80", "ISO_IR 192", "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut, surrogate
      {"\xDC\xE0\xE2", "ISO_IR 144", "\xD0\xBC\xD1\x80\xD1\x82"},   // Cyrillic
      {"\xC4\xE3", "GB18030", "\xE4\xBD\xA0"},                  // one Chinese character
      {"\xC4\xE3\xC4", "GB18030", "\xE4\xBD\xA0\xEF\xBF\xBD"},  // and half of another
      {"x\xE9", "ISO 2022 IR 100", "x\xEF\xBF\xBD"},            // escape-switched sets: ASCII only
      {"x\xE9", "\\ISO 2022 IR 87", "x\xEF\xBF\xBD"},
      {"x\xE9", "NO SUCH SET", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DicomTextToUtf8(c.bytes, c.characterSet), c.utf8) << c.characterSet << " / " << c.bytes;
}

TEST(Table, CsvQuotesByTheRules) {
  Table table;
  table.columns = {{"file"}, {"n"}};
  table.rows = {{std::string("a,b"), int64_t(1)}, {std::string("say \"hi\"\nthere"), int64_t(2)}, {std::string("plain"), Cell()}};
  EXPECT_EQ(table.Render(Format::kCsv, "volumes"), "file,n\r\n\"a,b\",1\r\n\"say \"\"hi\"\"\nthere\",2\r\nplain,\r\n");
}

// Numbers in CSV and TSV read back to the same double in the fewest digits that do.
TEST(Table, NumbersAreShortestRoundTrip) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.1, "0.1"}, {12133.0, "12133"}, {35083.998107910156, "35083.998107910156"},
               {28.174, "28.174"}, {1.0 / 3, "0.3333333333333333"}, {5e-324, "5e-324"}, {-0.0, "-0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ShortestText(c.value), c.text);
    EXPECT_EQ(std::strtod(ShortestText(c.value).c_str(), nullptr), c.value) << c.text;
  }
  Table table;
  table.columns = {{"volume_ml"}};
  table.rows = {{28.174}};
  EXPECT_EQ(table.Render(Format::kTsv, "volumes"), "volume_ml\r\n28.174\r\n");
}

TEST(Table, JsonIsADocumentOfTheSchema) {
  Table table;
  table.columns = {{"label"}, {"name"}};
  table.rows = {{int64_t(3), Cell()}};
  const auto document = nlohmann::json::parse(table.Render(Format::kJson, "volumes"));
  EXPECT_EQ(document["schema_version"], kSchemaVersion);
  EXPECT_EQ(document["document"], "volumes");
  EXPECT_EQ(document["rows"][0]["label"], 3);
  EXPECT_TRUE(document["rows"][0]["name"].is_null());
}

}  // namespace
}  // namespace quorvel_tool
