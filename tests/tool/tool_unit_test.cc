// tool_unit_test.cc -- the tool's host-side pieces that files cannot reach cheaply: banded
// library calls on planes too large for one call, grid alignment, the volume of per-slice
// counts, and the CSV quoting.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "io/dicom/charset.h"
#include "image/geometry.h"
#include "image/library_calls.h"
#include "quorvel.h"
#include "io/table.h"

namespace quorvel_tool {
namespace {

// Splitting into bands must give the bytes of one call; small limits stand in for the
// int32 byte counts that 27000 x 27000 slices exceed.
TEST(LibraryCalls, BandsGiveTheBytesOfOneCall) {
  std::mt19937 random(11);
  const int64_t width = 37, height = 23;
  const size_t n = size_t(width * height);
  std::vector<int16_t> samples(n);
  std::vector<uint8_t> labels(n), base(3 * n), overlay(3 * n);
  for (auto& s : samples) s = int16_t(random() % 4000 - 1000);
  for (auto& l : labels) l = uint8_t(random() % 4);
  for (auto& b : base) b = uint8_t(random());
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) overlay[3 * i + k] = i % 5 ? uint8_t(random()) : uint8_t(k == 1 ? 0 : 255);
  uint32_t colours[256] = {0, 0xFF0000, 0x00FF00, 0x123456};
  uint8_t index[256];
  for (int i = 0; i < 256; ++i) index[i] = uint8_t(i);

  for (size_t limit : {size_t(1), size_t(3 * width - 1), size_t(3 * width * 4 + 2), size_t(7)}) {
    std::vector<uint8_t> whole(3 * n), banded(3 * n);
    E_MakePixelData(samples.data(), int32_t(width), int32_t(height), labels.data(), colours, index, 0.3f, 2000, -200,
                    whole.data());
    RenderPixels(samples.data(), width, height, labels.data(), colours, index, 0.3f, 2000, -200, banded.data(), limit);
    EXPECT_EQ(whole, banded) << "render, limit " << limit;

    std::vector<uint8_t> blendWhole(3 * n), blendBanded(3 * n);
    E_AddAlphaBlendingImage(0.35f, int32_t(3 * n), 3, base.data(), overlay.data(), 255, 0, 255, blendWhole.data());
    BlendPixels(0.35f, n, base.data(), overlay.data(), 0xFF00FF, blendBanded.data(), limit);
    EXPECT_EQ(blendWhole, blendBanded) << "blend, limit " << limit;

    std::vector<uint8_t> maskWhole(n, 9), maskBanded(n, 9);
    E_PixelDataToMaskData(overlay.data(), 0xFF00FF, maskWhole.data(), 4, int32_t(width), int32_t(height), 3);
    CapturePixels(overlay.data(), 0xFF00FF, maskBanded.data(), 4, width, height, limit);
    EXPECT_EQ(maskWhole, maskBanded) << "capture, limit " << limit;
  }
}

// The volume from per-slice counts equals the library's volume of the real mask, in both
// variants, on spacings whose products are inexact.
TEST(LibraryCalls, VolumeFromCountsEqualsTheMaskItself) {
  std::mt19937 random(5);
  const int width = 19, height = 13, slices = 700;  // past the improved variant's 512 records
  std::vector<std::vector<uint8_t>> mask(slices, std::vector<uint8_t>(width * height));
  std::vector<uint8_t*> pointers;
  std::vector<int64_t> counts(slices, 0);
  for (int s = 0; s < slices; ++s) {
    const unsigned density = s % 9 == 0 ? 0 : random() % 100;
    for (auto& b : mask[s]) {
      b = random() % 100 < density ? uint8_t(1 + random() % 255) : 0;
      counts[s] += b != 0;
    }
    pointers.push_back(mask[s].data());
  }
  const float spacing[3] = {0.1f, 0.7f, 2.5f};
  for (bool improved : {false, true}) {
    int32_t slicesWant = -1;
    double volumeWant = -1;
    (improved ? E_CalculateMaskVolumeImprovedVersion : E_CalculateMaskVolume)(
        pointers.data(), width, height, slices, spacing[0], spacing[1], 0.0f, spacing[2], &slicesWant, &volumeWant);
    const LibraryVolume got = VolumeFromCounts(counts, spacing, improved);
    EXPECT_EQ(got.nonEmpty, slicesWant);
    EXPECT_EQ(std::memcmp(&got.volume, &volumeWant, sizeof volumeWant), 0) << got.volume << " vs " << volumeWant;
  }
}

Image Grid(int64_t nx, int64_t ny, int64_t nz, const double affine[3][4], const char* path) {
  Image image;
  image.path = path;
  image.geometry.dim[0] = nx;
  image.geometry.dim[1] = ny;
  image.geometry.dim[2] = nz;
  std::memcpy(image.geometry.affine, affine, sizeof image.geometry.affine);
  return image;
}

// Reference voxel (i, j, k) must reach the other image's voxel at the same world point.
TEST(Geometry, PermutedAndFlippedGridsMapVoxelForVoxel) {
  const double reference[3][4] = {{2, 0, 0, -10}, {0, 1, 0, 5}, {0, 0, 3, 1}};
  // Stored as (z, -x, y): other axis 0 runs along world z, axis 1 along -x, axis 2 along y.
  const double other[3][4] = {{0, -2, 0, -10 + 2 * 4}, {0, 0, 1, 5}, {3, 0, 0, 1}};
  const Image a = Grid(5, 6, 7, reference, "a"), b = Grid(7, 5, 6, other, "b");
  const Layout layout = Align(a, b, {});
  for (int64_t k = 0; k < 7; ++k)
    for (int64_t j = 0; j < 6; ++j)
      for (int64_t i = 0; i < 5; ++i) {
        const int64_t index = layout.base + i * layout.stride[0] + j * layout.stride[1] + k * layout.stride[2];
        const int64_t expected = k + 7 * ((4 - i) + 5 * j);  // other voxel (k, 4 - i, j)
        ASSERT_EQ(index, expected) << i << "," << j << "," << k;
      }
}

TEST(Geometry, OtherDifferencesAreRefusedByName) {
  const double reference[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  const double c = std::cos(0.2), s = std::sin(0.2);
  const struct {
    double affine[3][4];
    int64_t nx;
    const char* says;
  } cases[] = {
      {{{1, 0, 0, 0.5}, {0, 1, 0, 0}, {0, 0, 1, 0}}, 4, "origin is shifted by 0.500 mm"},
      {{{2, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, 4, "voxel size 2 x 1 x 1 mm differs"},
      {{{c, -s, 0, 0}, {s, c, 0, 0}, {0, 0, 1, 0}}, 4, "rotated by 11.5 degrees"},
      {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, 5, "dimensions 5 x 4 x 4 differ from 4 x 4 x 4"},
  };
  const Image a = Grid(4, 4, 4, reference, "a");
  for (const auto& test : cases) {
    const Image b = Grid(test.nx, 4, 4, test.affine, "b");
    try {
      Align(a, b, {});
      ADD_FAILURE() << "accepted: " << test.says;
    } catch (const ToolError& e) {
      EXPECT_EQ(e.code(), kMismatch);
      EXPECT_NE(std::string(e.what()).find(test.says), std::string::npos) << e.what();
    }
  }
  // Within the tolerance, a grid is the same grid.
  const double nudged[3][4] = {{1, 0, 0, 0.0005}, {0, 1.00005, 0, 0}, {0, 0, 1, 0}};
  EXPECT_EQ(Align(a, Grid(4, 4, 4, nudged, "b"), {}).stride[1], 4);
}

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
  char buffer[256] = {0};
  std::FILE* out = fmemopen(buffer, sizeof buffer - 1, "w");
  table.Print(Format::kCsv, out);
  std::fclose(out);
  EXPECT_STREQ(buffer, "file,n\r\n\"a,b\",1\r\n\"say \"\"hi\"\"\nthere\",2\r\nplain,\r\n");
}

}  // namespace
}  // namespace quorvel_tool
