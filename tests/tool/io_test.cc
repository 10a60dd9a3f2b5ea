// io_test.cc -- the tool's io floor where files cannot reach cheaply: DICOM text to UTF-8,
// decimal and integer strings, a mosaic's private header, CIELab colours, the CSV quoting.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "io/dicom/charset.h"
#include "io/dicom/common.h"
#include "io/dicom/mosaic.h"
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

TEST(DicomNumbers, DecimalAndIntegerStringsByTheirGrammar) {
  const struct {
    const char* text;
    bool decimal;
    double value;
    bool integer;
    int64_t whole;
  } cases[] = {
      {"16", true, 16, true, 16},
      {" -2.5e+1 ", true, -25, false, 0},  // padded; an exponent
      {".5", true, 0.5, false, 0},
      {"5.", true, 5, false, 0},
      {"+7", true, 7, true, 7},
      {"0x10", false, 0, false, 0},  // what C reads as 16
      {"inf", false, 0, false, 0},
      {"nan", false, 0, false, 0},
      {"1e999", false, 0, false, 0},  // not finite
      {"1e", false, 0, false, 0},
      {".", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"1 2", false, 0, false, 0},
      {"9007199254740993", true, 9007199254740992.0, false, 0},  // beyond 2^53 as an integer
  };
  for (const auto& c : cases) {
    double d = -1;
    int64_t i = -1;
    EXPECT_EQ(dicom::ParseDecimalString(c.text, &d), c.decimal) << c.text;
    if (c.decimal) {
      EXPECT_EQ(d, c.value) << c.text;
    }
    EXPECT_EQ(dicom::ParseIntegerString(c.text, &i), c.integer) << c.text;
    if (c.integer) {
      EXPECT_EQ(i, c.whole) << c.text;
    }
  }
}

// A CSA block in its tagged form: each tag a 64-byte name, VM, a 4-byte VR, a type, an item
// count and a mark, then each item's four lengths and its value padded to 4 bytes.
std::string CsaBlock(const std::vector<std::pair<std::string, std::vector<std::string>>>& tags) {
  std::string out("SV10\4\3\2\1", 8);
  const auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  u32(uint32_t(tags.size()));
  u32(77);
  for (const auto& [name, values] : tags) {
    std::string field(64, '\0');
    field.replace(0, name.size(), name);
    out += field;
    u32(1);
    out.append("IS\0\0", 4);
    u32(6);
    u32(uint32_t(values.size()));
    u32(77);
    for (const std::string& v : values) {
      for (int k = 0; k < 4; ++k) u32(uint32_t(v.size() + 1));
      out += v;
      out += '\0';
      out.append((4 - (v.size() + 1) % 4) % 4, '\0');
    }
  }
  return out;
}

TEST(Mosaic, PrivateHeaderGivesCountAndNormal) {
  const std::string block = CsaBlock({{"EchoLinePosition", {"32"}},
                                      {"NumberOfImagesInMosaic", {"35"}},
                                      {"SliceNormalVector", {"0.0", "0.10799944", "0.99415095"}}});
  const dicom::MosaicHeader h = dicom::ParseMosaicHeader(block);
  ASSERT_TRUE(h.count && h.normal);
  EXPECT_EQ(*h.count, 35);
  EXPECT_DOUBLE_EQ((*h.normal)[2], 0.99415095);
  // Cut anywhere, the block says nothing rather than reading past its end.
  for (size_t size = 0; size < block.size(); size += 7)
    EXPECT_FALSE(dicom::ParseMosaicHeader(block.substr(0, size)).count) << size;
}

TEST(Mosaic, TilesAreWholeAndSquare) {
  const dicom::Tiling t = dicom::TilingOf(35, 384, 384, "m");
  EXPECT_EQ(t.across, 6);
  EXPECT_EQ(t.rows, 64);
  EXPECT_EQ(dicom::TilingOf(81, 1368, 1350, "m").columns, 150);
  EXPECT_EQ(dicom::TilingOf(36, 384, 384, "m").across, 6);     // a square count fills the grid
  EXPECT_THROW(dicom::TilingOf(48, 256, 256, "m"), ToolError);  // 256 is not 7 whole tiles
  EXPECT_THROW(dicom::TilingOf(0, 64, 64, "m"), ToolError);
}

TEST(SegmentColour, CieLabRoundTripsWithinOneStep) {
  for (const uint32_t rgb : {0x000000u, 0xFFFFFFu, 0xFF0000u, 0x00FF00u, 0x0000FFu, 0x7F3A12u, 0x1E90FFu}) {
    uint16_t lab[3];
    dicom::DicomLabOfRgb(rgb, lab);
    const double stored[3] = {double(lab[0]), double(lab[1]), double(lab[2])};
    const uint32_t back = dicom::RgbOfDicomLab(stored);
    for (int shift : {0, 8, 16}) EXPECT_LE(std::abs(int(rgb >> shift & 0xFF) - int(back >> shift & 0xFF)), 1) << std::hex << rgb;
  }
  const double white[3] = {65535, 32896, 32896};  // L* 100, a* and b* 0
  EXPECT_EQ(dicom::RgbOfDicomLab(white), 0xFFFFFFu);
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
