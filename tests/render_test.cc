// render_test.cc -- windowed rendering and key-colour blending through the exports.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "quorvel.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A render of one row of samples, with label 1 coloured by colour index 3 and every
// other label uncoloured, into a buffer with a sentinel after the image.
struct Render {
  uint32_t colorTable[256] = {};
  // A label selects an index here, and the index selects a colour in colorTable. Labels left at
  // index 0 reach colour 0, which counts as no colour.
  uint8_t labelColorIndex[256] = {};

  Render() { labelColorIndex[1] = 3; }

  // Labels must hold one byte per sample, since both are read as one row of the same width. The
  // upper bound comes before the lower, as in the exported call.
  Bytes Run(const std::vector<int16_t>& samples, const Bytes& labels, float opacity,
            int16_t upper, int16_t lower) const {
    Bytes out(samples.size() * 3 + 1, 0xA5);
    E_MakePixelData(samples.data(), int32_t(samples.size()), 1, labels.data(), colorTable,
                    labelColorIndex, opacity, upper, lower, out.data());
    EXPECT_EQ(out.back(), 0xA5) << "wrote past the image";
    // Dropping the sentinel leaves exactly three bytes per sample, the length that Greys and the
    // comparisons rely on.
    out.pop_back();
    return out;
  }
};

// Reduces each pixel to its first byte after checking that all three agree. The input length must
// be a multiple of 3, or the last step would read past the end.
Bytes Greys(const Bytes& rgb) {
  Bytes grey;
  for (size_t p = 0; p < rgb.size(); p += 3) {
    EXPECT_TRUE(rgb[p] == rgb[p + 1] && rgb[p] == rgb[p + 2]) << "pixel " << p / 3;
    grey.push_back(rgb[p]);
  }
  return grey;
}

TEST(MakePixelData, GreyWindow) {
  struct Case { int16_t upper, lower; std::vector<int16_t> samples; Bytes grey; };
  // In the window 0..100, sample 1 gives 255 / 100 = 2.55 and sample 50 gives 127.5; both are cut
  // to 2 and 127, not rounded. The widest window spans 65535, more than int16_t holds, and sample
  // 0 gives 32768 * 255 / 65535, again cut to 127.
  const Case cases[] = {
      {100, 0, {-5, 0, 1, 50, 99, 100, 300}, {0, 0, 2, 127, 252, 255, 255}},
      {40, 40, {39, 40, 41}, {0, 0, 255}},      // equal bounds: a threshold at 40
      {10, 40, {5, 40, 41, 50}, {0, 0, 255, 255}},  // upper below lower: the same
      {32767, -32768, {-32768, -32767, 0, 32766, 32767}, {0, 0, 127, 254, 255}},
  };
  const Render render;
  for (const Case& c : cases) {
    const Bytes labels(c.samples.size(), 0);
    EXPECT_EQ(Greys(render.Run(c.samples, labels, 0.5f, c.upper, c.lower)), c.grey)
        << "window " << c.lower << ".." << c.upper;
  }
}

TEST(MakePixelData, LabelColourMixedOverGrey) {
  // Expected bytes are in blue, green, red order. For half red, the grey contributes 100 * 0.5 =
  // 50 to each byte and red adds 127.5, so 177.5 is cut to 177.
  struct Case { const char* what; uint32_t colour; float opacity; Bytes bgr; };
  // Sample 100 in the window 0..255 gives grey 100.
  const Case cases[] = {
      {"half red", 0x00FF0000, 0.5f, {50, 50, 177}},
      {"opaque", 0x00123456, 1.0f, {0x56, 0x34, 0x12}},
      {"transparent", 0x00123456, 0.0f, {100, 100, 100}},
      {"top byte only is no colour", 0xFF000000, 0.5f, {100, 100, 100}},
      {"top byte ignored", 0x7FFF0000, 0.5f, {50, 50, 177}},
      // greyPart = -100: 0*2 - 100 and 255*2 - 100 keep the low 8 bits, unclamped.
      {"opacity 2", 0x00FF0000, 2.0f, {156, 156, 154}},
      {"not a number", 0x00FF0000, kNaN, {0, 0, 0}},
      {"infinite", 0x00FF0000, kInf, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A new Render for each case keeps one case's colour out of the next.
    Render render;
    render.colorTable[3] = c.colour;
    // Pixel 1 has no colour and shows its grey whatever the opacity.
    EXPECT_EQ(render.Run({100, 100}, {1, 0}, c.opacity, 255, 0),
              (Bytes{c.bgr[0], c.bgr[1], c.bgr[2], 100, 100, 100}))
        << c.what;
  }
}

TEST(MakePixelData, WideWeightsKeepTheLowByteOf64Bits) {
  // opacity 123456792 (exact in single) over grey 0: 255 * opacity = 31481481960,
  // past int32, whose low byte is 232; green 16 gives 1975308672, low byte 128.
  Render render;
  render.colorTable[3] = 0x00FF1000;
  // Single precision steps by 8 at this size, so 123456789 becomes 123456792. Sample -1 lies below
  // the window, which makes the grey 0 and leaves only the colour's share.
  EXPECT_EQ(render.Run({-1}, {1}, 123456789.0f, 255, 0), (Bytes{0, 128, 232}));
}

TEST(MakePixelData, LabelsSharingAColourIndexRenderAlike) {
  Render render;
  render.colorTable[3] = 0x00204080;
  render.labelColorIndex[7] = 3;
  // Label 2 still has index 0 and shows plain grey: 10 * 255 / 40 = 63.75, cut to 63.
  const Bytes out = render.Run({10, 10, 10}, {1, 7, 2}, 0.25f, 40, 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Bytes(out.begin() + 3, out.begin() + 6));
  EXPECT_EQ(Bytes(out.begin() + 6, out.end()), (Bytes{63, 63, 63}));
}

TEST(MakePixelData, EmptyPlanesWriteNothing) {
  const Render render;
  const int16_t sample = 5;
  const uint8_t label = 0;
  // The bad value is tried as width, as height and as both, because -1 x -1 has the product 1.
  // Every buffer has room for one pixel, so a wrong write would land in out and be seen.
  for (int32_t w : {0, -1}) {
    Bytes out(3, 0xA5);
    E_MakePixelData(&sample, w, 1, &label, render.colorTable, render.labelColorIndex, 0.5f,
                    10, 0, out.data());
    E_MakePixelData(&sample, 1, w, &label, render.colorTable, render.labelColorIndex, 0.5f,
                    10, 0, out.data());
    E_MakePixelData(&sample, w, w, &label, render.colorTable, render.labelColorIndex, 0.5f,
                    10, 0, out.data());
    EXPECT_EQ(out, Bytes(3, 0xA5));
  }
}

// Inputs of one blending call. Base and blend need the same length, because the output buffer and
// the default byte count are both taken from base.
struct Blend {
  float alpha;
  int32_t bpp;
  Bytes base, blend;
  uint8_t key[3] = {1, 2, 3};  // red, green, blue

  Bytes Run() const { return Run(int32_t(base.size())); }
  // The output keeps the full length of base even for a smaller byteCount, so bytes beyond the
  // blended part still show the fill 0xA5. A byteCount above that length would overrun the
  // buffers.
  Bytes Run(int32_t byteCount) const {
    Bytes out(base.size(), 0xA5);
    E_AddAlphaBlendingImage(alpha, byteCount, bpp, base.data(), blend.data(), key[0],
                            key[1], key[2], out.data());
    return out;
  }
};

TEST(AddAlphaBlendingImage, BlendsNonKeyBytes) {
  // Alpha weighs the base: 0.25 * 200 + 0.75 * 100 = 125. With alpha 1.5, 301.5 - 1 = 300.5 is cut
  // to 300, whose low byte is 44.
  struct Case { const char* what; float alpha; uint8_t base, blend, out; };
  const Case cases[] = {
      {"quarter", 0.25f, 200, 100, 125},
      {"0.3 truncates just under 17", 0.3f, 10, 20, 16},
      {"alpha 1 is the base", 1.0f, 77, 200, 77},
      {"alpha 0 is the blend", 0.0f, 77, 200, 200},
      {"-3.5 keeps the low byte of -3", -0.5f, 7, 0, 253},
      {"300.5 keeps the low byte of 300", 1.5f, 201, 2, 44},
      {"past int32: 255 * 123456792", 123456789.0f, 255, 0, 232},
      {"not a number", kNaN, 10, 20, 0},
      {"infinite", kInf, 10, 20, 0},
      {"minus infinite", -kInf, 10, 20, 0},
  };
  for (const Case& c : cases) {
    for (int32_t bpp : {3, 4}) {
      // All bytes of a blend pixel are equal, so none can match the key 1, 2, 3, and with a stride
      // of 4 the fourth byte is blended like the rest.
      const Blend b{c.alpha, bpp, Bytes(size_t(bpp) * 2, c.base), Bytes(size_t(bpp) * 2, c.blend)};
      EXPECT_EQ(b.Run(), Bytes(size_t(bpp) * 2, c.out)) << c.what << ", " << bpp << " bpp";
    }
  }
}

TEST(AddAlphaBlendingImage, KeyPixelsCopyTheBaseWhole) {
  // Blend pixel 0 is the key (red 1, green 2, blue 3 in bytes 2, 1, 0) with any fourth
  // byte; pixel 1 differs from the key only in its fourth byte's neighbour, byte 0.
  Blend b{0.5f, 4, {10, 20, 30, 40, 10, 20, 30, 40}, {3, 2, 1, 99, 4, 2, 1, 100}};
  // Pixel 0 keeps its fourth byte 40, where blending with 99 would give 69. Pixel 1 is blended:
  // (30 + 1) / 2 = 15.5, cut to 15.
  EXPECT_EQ(b.Run(), (Bytes{10, 20, 30, 40, 7, 11, 15, 70}));
  b.alpha = kNaN;  // key pixels are still copied
  EXPECT_EQ(b.Run(), (Bytes{10, 20, 30, 40, 0, 0, 0, 0}));
}

TEST(AddAlphaBlendingImage, TrailingBytesAndNarrowStridesAreUntouched) {
  const Blend b{0.5f, 3, {10, 10, 10, 10, 10}, {20, 20, 20, 20, 20}};
  // Five bytes hold one whole 3-byte pixel; the two left over are not blended.
  EXPECT_EQ(b.Run(5), (Bytes{15, 15, 15, 0xA5, 0xA5}));
  EXPECT_EQ(b.Run(2), Bytes(5, 0xA5));
  EXPECT_EQ(b.Run(0), Bytes(5, 0xA5));
  // A count of -6 divides evenly by the stride, so only its sign marks it as empty.
  EXPECT_EQ(b.Run(-6), Bytes(5, 0xA5));
  for (int32_t bpp : {2, 1, 0, -1, -3}) {
    Blend narrow = b;
    narrow.bpp = bpp;
    EXPECT_EQ(narrow.Run(), Bytes(5, 0xA5)) << "bytesPerPixel " << bpp;
  }
}

TEST(AddAlphaBlendingImage, OutputMayBeEitherInput) {
  const Bytes base = {10, 20, 30, 200, 100, 0, 9, 9, 9};
  const Bytes blend = {3, 2, 1, 100, 200, 50, 1, 1, 1};  // pixel 0 is the key
  const Blend b{0.25f, 3, base, blend};
  // The reference result comes from a separate output buffer; the two calls below must reproduce
  // it while overwriting an input.
  const Bytes expected = b.Run();
  Bytes inBase = base, inBlend = blend;
  E_AddAlphaBlendingImage(0.25f, 9, 3, inBase.data(), blend.data(), 1, 2, 3, inBase.data());
  // Here the output replaces the bytes that hold the key. Pixel 0 has to be compared as a whole
  // before its 3, 2, 1 turn into 10, 20, 30.
  E_AddAlphaBlendingImage(0.25f, 9, 3, base.data(), inBlend.data(), 1, 2, 3, inBlend.data());
  EXPECT_EQ(inBase, expected);
  EXPECT_EQ(inBlend, expected);
  // Pixel 0 is the copied base. In pixel 1, 0.25 * 100 + 0.75 * 200 = 175, and 0.75 * 50 = 37.5 is
  // cut to 37.
  EXPECT_EQ(expected, (Bytes{10, 20, 30, 125, 175, 37, 3, 3, 3}));
}

}  // namespace
