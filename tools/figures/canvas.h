// canvas.h -- a picture being composed for a figure: tiles placed, rectangles filled, and
// text drawn with FreeType (DejaVu Sans), for the annotations that are not slices.
#ifndef QUORVEL_TOOLS_FIGURES_CANVAS_H
#define QUORVEL_TOOLS_FIGURES_CANVAS_H

#include <cstdint>
#include <memory>
#include <string>

#include "image/picture.h"

namespace quorvel_tool {

class Font {
 public:
  // DejaVu Sans at `pixels` high; exit 4 if no font is installed (fonts-dejavu-core).
  explicit Font(int pixels);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  int height() const { return pixels_; }
  // The width in pixels that Draw would cover.
  int Width(const std::string& utf8) const;
  // Draws UTF-8 text with its top-left corner at (x, y), blended over what is there.
  void Draw(Picture* picture, int64_t x, int64_t y, const std::string& utf8, uint32_t colour) const;

 private:
  struct Library;
  std::unique_ptr<Library> library_;
  int pixels_;
};

// A picture of the given size filled with one 0x00RRGGBB colour.
Picture Blank(int64_t width, int64_t height, uint32_t colour);
void FillRect(Picture* picture, int64_t x, int64_t y, int64_t width, int64_t height, uint32_t colour);
// Copies `tile` into `picture` with its top-left corner at (x, y).
void Place(Picture* picture, const Picture& tile, int64_t x, int64_t y);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_FIGURES_CANVAS_H
