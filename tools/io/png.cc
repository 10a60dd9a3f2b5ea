// png.cc -- libpng's full API, so that samples arrive as stored: the simplified API
// linearises 16-bit and gamma-tagged images, which changes colours that must match exactly.
#include "io/png.h"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/size.h"
#include "io/output_file.h"

namespace quorvel_tool {
namespace {

// libpng reports errors by longjmp; only plain data lives between setjmp and the calls.
struct PngFailure {
  char message[256];
};

void OnError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0;
  bool transparency = false;  // a tRNS chunk
};

// Every chunk the picture's samples do not depend on, read past without being kept: text
// and palettes of suggestions claim lengths up to 2^31 - 1, which libpng would allocate.
// tRNS stays (it is expanded and then dropped with the alpha).
constexpr png_byte kSkipped[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0zTXt";

// What libpng may allocate for one chunk and keep of ancillary ones, whatever the file
// claims; no picture this tool reads needs more.
void SetLimits(png_structp png) {
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, int(sizeof kSkipped / 5));
  png_set_user_limits(png, 1000000, 1000000);
  png_set_chunk_cache_max(png, 16);
  png_set_chunk_malloc_max(png, 1 << 20);
}

// Decodes into `pixels` (width * height * 3 bytes, allocated by the caller once the
// header has been checked). Returns false with failure->message set on error.
bool Decode(std::FILE* file, PngFailure* failure, PngHeader* header, bool (*accept)(const PngHeader&, void*),
            void* context, std::vector<uint8_t>* pixels) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, failure, OnError, OnWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  png_bytep* volatile rows = nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    std::free(rows);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, file);
  SetLimits(png);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bitDepth = png_get_bit_depth(png, info);
  header->colourType = png_get_color_type(png, info);
  header->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (!accept(*header, context)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
  if (header->colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (header->colourType == PNG_COLOR_TYPE_GRAY && header->bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (header->bitDepth == 16) png_set_strip_16(png);  // keeps the high byte: value >> 8
  // A palette's transparency is expanded into alpha with it, and dropped like any alpha.
  if (header->transparency) png_set_tRNS_to_alpha(png);
  if ((header->colourType & PNG_COLOR_MASK_ALPHA) || header->transparency) png_set_strip_alpha(png);
  if (!(header->colourType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(header->width) * 3) png_error(png, "unexpected row layout");
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * header->height));
  if (!rows) png_error(png, "out of memory");
  for (png_uint_32 r = 0; r < header->height; ++r) rows[r] = pixels->data() + size_t(r) * header->width * 3;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  std::free(rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct Expectation {
  int64_t width, height;
  bool matches = false;
  std::vector<uint8_t>* pixels;
};

bool Accept(const PngHeader& header, void* context) {
  auto* expect = static_cast<Expectation*>(context);
  expect->matches = int64_t(header.width) == expect->width && int64_t(header.height) == expect->height;
  if (expect->matches) expect->pixels->resize(size_t(header.width) * header.height * 3);
  return expect->matches;
}

void OnWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

void OnFlush(png_structp) {}

bool Encode(const Picture& picture, PngFailure* failure, std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, OnError, OnWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, out, OnWrite, OnFlush);
  png_set_IHDR(png, info, png_uint_32(picture.width), png_uint_32(picture.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // zlib's level 3 with libpng's adaptive filters: on a 400-tile mosaic of ch2 and aal it
  // takes 0.67 of the default level's time (6) and writes 1% fewer bytes; level 1 is
  // faster still but 8% larger, and a single filter 6-15% larger.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  png_set_bgr(png);
  for (int64_t r = 0; r < picture.height; ++r)
    png_write_row(png, picture.bgr.data() + size_t(r) * size_t(picture.width) * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Picture ReadPng(const std::string& path, int64_t width, int64_t height, uint64_t maxBytes,
                std::vector<std::string>* warnings) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw ToolError(kUnreadable, path + ": no such file");
  if (!S_ISREG(st.st_mode)) throw ToolError(kUnreadable, path + ": not a regular file");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw ToolError(kUnreadable, path + ": cannot read: " + std::strerror(errno));
  unsigned char signature[8] = {0};
  const bool png = std::fread(signature, 1, 8, file) == 8 && png_sig_cmp(signature, 0, 8) == 0;
  std::rewind(file);
  if (!png) {
    std::fclose(file);
    throw ToolError(kUnreadable, path + ": not a PNG image");
  }
  Picture picture;
  picture.width = width;
  picture.height = height;
  PngFailure failure;
  failure.message[0] = '\0';
  PngHeader header;
  Expectation expect{width, height, false, &picture.bgr};
  const uint64_t claimed = uint64_t(width) * uint64_t(height) * 3;
  if (claimed > maxBytes) {
    std::fclose(file);
    throw ToolError(kUnsupported, path + ": a " + std::to_string(width) + "x" + std::to_string(height) +
                                      " picture needs more than the memory limit (--max-memory)");
  }
  const bool ok = Decode(file, &failure, &header, Accept, &expect, &picture.bgr);
  std::fclose(file);
  if (!ok) throw ToolError(kUnreadable, path + ": not a readable PNG image (" + failure.message + ")");
  if (!expect.matches)
    throw ToolError(kMismatch, path + ": " + std::to_string(header.width) + "x" + std::to_string(header.height) +
                                   " does not match the " + std::to_string(width) + "x" + std::to_string(height) +
                                   " slice");
  if (header.bitDepth == 16) warnings->push_back(path + ": 16-bit samples are reduced to 8 bits (>> 8)");
  if ((header.colourType & PNG_COLOR_MASK_ALPHA) || header.transparency)
    warnings->push_back(path + ": its alpha channel is dropped (the key colour marks transparency)");
  return picture;
}

void WritePng(const std::string& path, const Picture& picture) {
  if (picture.width < 1 || picture.height < 1 || picture.width > 0x7fffffff || picture.height > 0x7fffffff)
    throw ToolError(kUnwritable, path + ": a PNG cannot be " + std::to_string(picture.width) + "x" +
                                     std::to_string(picture.height));
  std::vector<uint8_t> bytes;
  PngFailure failure;
  failure.message[0] = '\0';
  if (!Encode(picture, &failure, &bytes)) throw ToolError(kUnwritable, path + ": cannot encode (" + failure.message + ")");
  WriteWholeFile(path, bytes.data(), bytes.size());
}

}  // namespace quorvel_tool
