// mask_test.cc -- mask label operations and colour-key capture through the exports.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quorvel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte 3 or 7 becomes 1 and byte 0 stays 0: the old label value plays no part beyond being
// non-zero.
TEST(SetEqualMaskValue, RelabelsMarkedBytesOnly) {
  struct Case { Bytes in; uint8_t value; Bytes out; };
  const Case cases[] = {
      {{0, 3, 7, 0}, 1, {0, 1, 1, 0}},
      {{255, 0, 1, 9}, 0, {0, 0, 0, 0}},  // value 0 erases
      {{0, 0, 0, 0}, 5, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The call writes in place, so each case works on copies. Both slices start alike, and b shows
    // whether the second one is relabelled too.
    Bytes a = c.in, b = c.in;
    uint8_t* slices[] = {a.data(), b.data()};
    E_SetEqualMaskValue(slices, c.value, 2, 2, 2);
    EXPECT_EQ(a, c.out);
    EXPECT_EQ(b, c.out);
  }
}

// Two sources of two 3x1 slices each, merged into a separate target.
TEST(MergeMaskVolume, UnitesSourcesWithOneValue) {
  Bytes a0 = {5, 0, 0}, a1 = {0, 0, 1};
  Bytes b0 = {9, 0, 7}, b1 = {0, 0, 0};
  uint8_t* a[] = {a0.data(), a1.data()};
  uint8_t* b[] = {b0.data(), b1.data()};
  uint8_t** sources[] = {a, b};
  // The non-zero fill makes an expected 0 prove that unmarked bytes are written, not merely
  // skipped.
  Bytes t0(3, 0xEE), t1(3, 0xEE);
  uint8_t* target[] = {t0.data(), t1.data()};

  // The two arguments after the target are the value and the source count. In slice 0, byte 0 is
  // marked in both sources (5 and 9) and byte 2 only in b; in slice 1, byte 2 is marked only in a.
  // Each of them becomes 2.
  E_MergeMaskVolume(sources, target, 2, 2, 3, 1, 2);
  EXPECT_EQ(t0, (Bytes{2, 0, 2}));  // source values never reach the target
  EXPECT_EQ(t1, (Bytes{0, 0, 2}));
  EXPECT_EQ(a0, (Bytes{5, 0, 0}));

  E_MergeMaskVolume(sources, target, 2, 0, 3, 1, 2);  // no sources clears the target
  EXPECT_EQ(t0, (Bytes{0, 0, 0}));
  EXPECT_EQ(t1, (Bytes{0, 0, 0}));
}

// An operation that cleared the target before reading its sources would lose the 3 at byte 0 of
// own.
TEST(MergeMaskVolume, InPlaceUnionKeepsTheTargetsOwnMarks) {
  Bytes own = {3, 0, 0, 0}, other = {0, 4, 0, 6};
  uint8_t* ownVolume[] = {own.data()};
  uint8_t* otherVolume[] = {other.data()};
  // The target is source 0, and then source 1.
  uint8_t** first[] = {ownVolume, otherVolume};
  E_MergeMaskVolume(first, ownVolume, 8, 2, 4, 1, 1);
  EXPECT_EQ(own, (Bytes{8, 8, 0, 8}));

  Bytes later = {0, 0, 1, 0};
  uint8_t* laterVolume[] = {later.data()};
  // With the target last, source 0 has no mark at byte 2. Writing that 0 before source 1 is read
  // would destroy the target's own mark there.
  uint8_t** second[] = {otherVolume, laterVolume};
  E_MergeMaskVolume(second, laterVolume, 1, 2, 4, 1, 1);
  EXPECT_EQ(later, (Bytes{0, 1, 1, 1}));
}

// Pixel 0 is marked in both planes and takes 4 from the first; pixel 1 is 0 there and falls
// through to 6; pixel 2 is marked in neither and becomes 0.
TEST(MakeOrderOfHighPriorityMask, FirstMarkedPlaneWins) {
  Bytes p0 = {4, 0, 0, 1}, p1 = {6, 6, 0, 2};
  uint8_t* planes[] = {p0.data(), p1.data()};
  Bytes target(4, 0xEE);
  E_MakeOrderOfHighPriorityMask(planes, 2, target.data(), 2, 2);
  EXPECT_EQ(target, (Bytes{4, 6, 0, 1}));

  E_MakeOrderOfHighPriorityMask(planes, 0, target.data(), 2, 2);
  EXPECT_EQ(target, (Bytes{0, 0, 0, 0}));

  // The target may be one of the planes.
  E_MakeOrderOfHighPriorityMask(planes, 2, p1.data(), 4, 1);
  // Pixels 0 and 3 are overwritten from p0, while pixel 1 keeps the 6 that p1 itself supplied. The
  // 4x1 shape covers the same four bytes as 2x2.
  EXPECT_EQ(p1, (Bytes{4, 6, 0, 1}));
}

TEST(MaskLabelOps, NonPositiveCountsTouchNothing) {
  struct Case { int32_t w, h, slices; };
  // The -2 x -2 case has the product 4, the real buffer size, so each dimension has to be tested
  // by its own sign.
  const Case cases[] = {{0, 2, 1}, {2, 0, 1}, {2, 2, 0}, {2, 2, -3}, {-2, -2, 1}, {-1, 4, 1}};
  for (const Case& c : cases) {
    Bytes src = {1, 2, 3, 4}, tgt = {9, 9, 9, 9};
    uint8_t* srcVolume[] = {src.data()};
    uint8_t* tgtVolume[] = {tgt.data()};
    uint8_t** sources[] = {srcVolume};
    E_SetEqualMaskValue(srcVolume, 7, c.w, c.h, c.slices);
    E_MergeMaskVolume(sources, tgtVolume, 7, 1, c.w, c.h, c.slices);
    // This operation takes no slice count. In the cases with slices at or below 0 the plane is a
    // valid 2x2, and the call would rightly write to tgt.
    if (c.slices > 0) E_MakeOrderOfHighPriorityMask(srcVolume, 1, tgt.data(), c.w, c.h);
    EXPECT_EQ(src, (Bytes{1, 2, 3, 4})) << c.w << "x" << c.h << "x" << c.slices;
    EXPECT_EQ(tgt, (Bytes{9, 9, 9, 9})) << c.w << "x" << c.h << "x" << c.slices;
  }
}

// Shifting unsigned values keeps a top byte of 0x80 or more out of signed overflow. Packed(0, 16,
// 32, 48) is 0x00102030.
int32_t Packed(uint32_t top, uint32_t r, uint32_t g, uint32_t b) {
  return int32_t(top << 24 | r << 16 | g << 8 | b);
}

TEST(PixelDataToMaskData, MatchesExactColourOnFirstThreeBytes) {
  struct Case { const char* what; int32_t bpp; int32_t color; Bytes mask; };
  // Pixel 0 holds bytes 48, 32, 16 (blue, green, red): the colour red 16, green 32,
  // blue 48. Pixel 1 holds the reversed bytes.
  const Bytes pixels3 = {48, 32, 16, 16, 32, 48, 48, 32, 17};
  // The fourth bytes 0, 200 and 255 all differ from the 0x80 in the colour's top byte, yet pixels
  // 0 and 2 must match.
  const Bytes pixels4 = {48, 32, 16, 0, 16, 32, 48, 200, 48, 32, 16, 255};
  const Case cases[] = {
      {"rgb 16,32,48", 3, Packed(0, 16, 32, 48), {7, 5, 5}},
      {"rgb 48,32,16", 3, Packed(0, 48, 32, 16), {5, 7, 5}},
      {"top byte ignored", 3, Packed(0xFF, 16, 32, 48), {7, 5, 5}},
      {"no tolerance", 3, Packed(0, 16, 32, 47), {5, 5, 5}},
      {"fourth byte ignored", 4, Packed(0x80, 16, 32, 48), {7, 5, 7}},
  };
  for (const Case& c : cases) {
    Bytes mask(4, 5);  // one byte past the plane, which must survive
    E_PixelDataToMaskData(c.bpp == 3 ? pixels3.data() : pixels4.data(), c.color,
                          mask.data(), 7, 3, 1, c.bpp);
    Bytes expected = c.mask;
    expected.push_back(5);
    EXPECT_EQ(mask, expected) << c.what;
  }
}

TEST(PixelDataToMaskData, BuildsUpOneMaskAndZeroErases) {
  const Bytes pixels = {0, 0, 255, 0, 255, 0, 0, 0, 255, 1, 1, 1};  // red green red grey
  // The last byte belongs to the grey pixel, which neither colour matches, so its 9 has to survive
  // all three calls.
  Bytes mask = {0, 0, 0, 9};
  E_PixelDataToMaskData(pixels.data(), 0xFF0000, mask.data(), 1, 2, 2, 3);
  E_PixelDataToMaskData(pixels.data(), 0x00FF00, mask.data(), 2, 2, 2, 3);
  EXPECT_EQ(mask, (Bytes{1, 2, 1, 9}));  // unmatched non-zero bytes keep their value
  // Pixels 0 and 2 match red again and go from 1 to 0; the green pixel keeps its 2.
  E_PixelDataToMaskData(pixels.data(), 0xFF0000, mask.data(), 0, 2, 2, 3);
  EXPECT_EQ(mask, (Bytes{0, 2, 0, 9}));
}

TEST(PixelDataToMaskData, StridesBelowThreeAndEmptyPlanesDoNothing) {
  // The image is exactly one 3-byte pixel; a narrower stride must not read past it.
  const Bytes pixel = {0, 0, 0};
  // Colour 0 equals the pixel's three zero bytes, so a stride that was not rejected could match
  // and write 1 into the mask.
  for (int32_t bpp : {2, 1, 0, -3}) {
    Bytes mask = {4, 4};
    E_PixelDataToMaskData(pixel.data(), 0, mask.data(), 1, 1, 1, bpp);
    EXPECT_EQ(mask, (Bytes{4, 4})) << "bytesPerPixel " << bpp;
  }
  Bytes mask = {4, 4};
  // The product of -1 and -1 is 1, which would pass for a one-pixel plane if only the product were
  // checked.
  E_PixelDataToMaskData(pixel.data(), 0, mask.data(), 1, -1, -1, 3);
  E_PixelDataToMaskData(pixel.data(), 0, mask.data(), 1, 0, 1, 3);
  EXPECT_EQ(mask, (Bytes{4, 4}));
}

}  // namespace
