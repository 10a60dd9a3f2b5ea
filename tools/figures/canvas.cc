// canvas.cc -- figure composition and FreeType text.
#include "figures/canvas.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/error.h"

namespace quorvel_tool {
namespace {

// Draws text, rectangles and tiles into a raster of three bytes a pixel, blue first, with no
// padding between rows. A Font opens the first usable file of the list below, and Width and Draw
// load their glyphs from that one face. Draw, FillRect and Place clip to the target picture, so
// positions may lie partly or wholly outside it.
constexpr const char* kFonts[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                  "/usr/share/fonts/TTF/DejaVuSans.ttf",
                                  "/usr/local/share/fonts/DejaVuSans.ttf"};

// UTF-8 to code points; a malformed byte stands for itself.
std::vector<uint32_t> CodePoints(const std::string& text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // The mask keeps the lead byte's payload bits. For C2 B5 one byte follows, the mask is 0x1F,
    // and 2 << 6 | 0x35 gives 0xB5.
    uint32_t point = extra ? c & (0x3F >> extra) : c;
    bool ok = i + size_t(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + size_t(k)]);
      ok = (next & 0xC0) == 0x80;
      point = point << 6 | (next & 0x3F);
    }
    out.push_back(ok ? point : c);
    // After a malformed sequence only one byte is consumed, so the bytes behind it are decoded
    // afresh.
    i += ok ? size_t(extra) + 1 : 1;
  }
  return out;
}

}  // namespace

struct Font::Library {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // The face belongs to the library, so it goes first. Either may be null when the Font
  // constructor throws part way, which still destroys this object.
  ~Library() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

Font::Font(int pixels) : library_(std::make_unique<Library>()), pixels_(pixels) {
  if (FT_Init_FreeType(&library_->library) != 0) throw ToolError(kUnsupported, "cannot start FreeType");
  for (const char* path : kFonts) {
    struct stat st;
    if (stat(path, &st) == 0 && FT_New_Face(library_->library, path, 0, &library_->face) == 0) break;
    // The check after the loop takes a non-null face for an open font, so a failed candidate must
    // leave null behind.
    library_->face = nullptr;
  }
  if (!library_->face) throw ToolError(kUnsupported, "no DejaVu Sans font found for the figure's text (fonts-dejavu-core)");
  FT_Set_Pixel_Sizes(library_->face, 0, FT_UInt(pixels));
}

// Defined here because unique_ptr can delete Library only where the type is complete.
Font::~Font() = default;

// Sums the advances in whole pixels (FreeType counts in 64ths), as Draw does when it moves x; a
// glyph that fails to load adds nothing in either.
int Font::Width(const std::string& utf8) const {
  int width = 0;
  for (uint32_t point : CodePoints(utf8))
    if (FT_Load_Char(library_->face, point, FT_LOAD_DEFAULT) == 0) width += int(library_->face->glyph->advance.x >> 6);
  return width;
}

void Font::Draw(Picture* picture, int64_t x, int64_t y, const std::string& utf8, uint32_t colour) const {
  FT_Face face = library_->face;
  const int64_t baseline = y + (face->size->metrics.ascender >> 6);
  const int channel[3] = {int(colour & 0xFF), int(colour >> 8 & 0xFF), int(colour >> 16 & 0xFF)};  // B, G, R
  for (uint32_t point : CodePoints(utf8)) {
    if (FT_Load_Char(face, point, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot glyph = face->glyph;
    const FT_Bitmap& bitmap = glyph->bitmap;
    for (unsigned r = 0; r < bitmap.rows; ++r)
      for (unsigned c = 0; c < bitmap.width; ++c) {
        const int64_t px = x + glyph->bitmap_left + c, py = baseline - glyph->bitmap_top + r;
        if (px < 0 || py < 0 || px >= picture->width || py >= picture->height) continue;
        const int alpha = bitmap.buffer[r * unsigned(bitmap.pitch) + c];
        uint8_t* p = picture->bgr.data() + 3 * size_t(py * picture->width + px);
        // alpha is the glyph's coverage: 240 over 0 at 128 gives 240 * 128 / 255 = 120, while 0
        // keeps the old byte and 255 replaces it.
        for (int k = 0; k < 3; ++k) p[k] = uint8_t((channel[k] * alpha + p[k] * (255 - alpha)) / 255);
      }
    x += glyph->advance.x >> 6;
  }
}

Picture Blank(int64_t width, int64_t height, uint32_t colour) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.bgr.resize(size_t(width) * size_t(height) * 3);
  // FillRect clips against the picture's own size, so width, height and the buffer must be set
  // before this call.
  FillRect(&picture, 0, 0, width, height, colour);
  return picture;
}

void FillRect(Picture* picture, int64_t x, int64_t y, int64_t width, int64_t height, uint32_t colour) {
  // An x of -5 with width 20 fills columns 0 to 14; a rectangle wholly outside leaves an empty
  // range.
  const int64_t x0 = std::max<int64_t>(0, x), y0 = std::max<int64_t>(0, y);
  const int64_t x1 = std::min(picture->width, x + width), y1 = std::min(picture->height, y + height);
  for (int64_t r = y0; r < y1; ++r)
    for (int64_t c = x0; c < x1; ++c) {
      uint8_t* p = picture->bgr.data() + 3 * size_t(r * picture->width + c);
      p[0] = uint8_t(colour);
      p[1] = uint8_t(colour >> 8);
      p[2] = uint8_t(colour >> 16);
    }
}

void Place(Picture* picture, const Picture& tile, int64_t x, int64_t y) {
  for (int64_t r = 0; r < tile.height; ++r) {
    if (y + r < 0 || y + r >= picture->height) continue;
    for (int64_t c = 0; c < tile.width; ++c) {
      if (x + c < 0 || x + c >= picture->width) continue;
      std::copy_n(tile.bgr.data() + 3 * size_t(r * tile.width + c), 3,
                  picture->bgr.data() + 3 * size_t((y + r) * picture->width + x + c));
    }
  }
}

}  // namespace quorvel_tool
