// demo.cc -- `quorvel demo`: the whole road on a synthetic phantom, with no input files.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "io/image_io.h"
#include "io/output_file.h"
#include "quorvel.h"

namespace quorvel_tool {
namespace {

// Builds a small synthetic scan in memory and takes it through the library's mask and picture
// operations, leaving two PNGs and a text summary in a directory. MakePhantom fills the samples
// and two masks; Demo composes, renders, blends and captures on the middle slice alone, then
// merges the masks over all slices; Summarise measures the merged result. The steps depend on one
// another: the overlay is blended over the rendered picture and then captured as a third mask,
// which must be in place before the merge. The noise has a fixed seed, so a repeated run starts
// from the same phantom.
constexpr int kWidth = 256, kHeight = 256, kSlices = 24;
constexpr float kSpacing = 0.7f, kThickness = 2.5f;  // mm

// Tests a point against an ellipsoid, surface included. For the organ, with centre 150 and radius
// 60, column 210 on the centre row and slice is in and 211 is out. Passing z = 0, cz = 0 and rz =
// 1 cancels the third term and leaves a flat ellipse.
bool Inside(double x, double y, double z, double cx, double cy, double cz, double rx, double ry, double rz) {
  const double dx = (x - cx) / rx, dy = (y - cy) / ry, dz = (z - cz) / rz;
  return dx * dx + dy * dy + dz * dz <= 1.0;
}

// A CT-like phantom: air, a soft-tissue body with a ring of bone, an organ (label 1) and a
// lesion (label 2) that overlaps it.
void MakePhantom(std::vector<int16_t>* samples, std::vector<uint8_t>* organ, std::vector<uint8_t>* lesion) {
  const size_t plane = size_t(kWidth) * kHeight;
  unsigned noise = 12345;
  for (int s = 0; s < kSlices; ++s)
    for (int r = 0; r < kHeight; ++r)
      for (int c = 0; c < kWidth; ++c) {
        // Columns run fastest, then rows, then slices: slice 1, row 2, column 3 is 65536 + 512 + 3
        // = 66051.
        const size_t i = size_t(s) * plane + size_t(r) * kWidth + c;
        (*organ)[i] = Inside(c, r, s, 150, 120, 12, 60, 45, 10) ? 1 : 0;
        (*lesion)[i] = Inside(c, r, s, 175, 110, 11, 20, 20, 6) ? 2 : 0;
        // Unsigned arithmetic wraps, which this generator relies on. It steps once per voxel
        // whatever the tissue; with 32 bits the top five are used, which adds -16 to 15 to the
        // value.
        noise = noise * 1103515245u + 12345u;
        int hu = -1000;
        // Two nested ellipses, the same in every slice: inside the inner one is soft tissue at 30,
        // between the two is bone at 800. On row 128 the bone to the right covers columns 233 to
        // 246.
        if (Inside(c, r, 0, 128, 128, 0, 118, 100, 1)) hu = Inside(c, r, 0, 128, 128, 0, 104, 86, 1) ? 30 : 800;
        if ((*organ)[i]) hu = 60;
        // Comes after the organ so that the overlap takes the lesion's value, in step with the
        // priority used when the masks are composed.
        if ((*lesion)[i]) hu = 110;
        (*samples)[i] = int16_t(hu + int(noise >> 27) - 16);
      }
}

// Measures the merged mask both ways and prints and writes the summary.
void Summarise(const std::string& directory, int mid, size_t captured, const std::vector<uint8_t>& merged,
               std::vector<uint8_t*>& mergedSlices) {
  int32_t simpleSlices = 0, improvedSlices = 0;
  double simple = 0, improved = 0;
  E_CalculateMaskVolume(mergedSlices.data(), kWidth, kHeight, kSlices, kSpacing, kSpacing, 0.0f, kThickness,
                        &simpleSlices, &simple);
  E_CalculateMaskVolumeImprovedVersion(mergedSlices.data(), kWidth, kHeight, kSlices, kSpacing, kSpacing, 0.0f,
                                       kThickness, &improvedSlices, &improved);
  size_t marked = 0;
  // Adds 1 for each non-zero byte, so the count does not depend on which label the merge wrote.
  for (uint8_t b : merged) marked += b != 0;
  char summary[1024];
  std::snprintf(summary, sizeof summary,
                "phantom %dx%dx%d, voxels %.1f x %.1f x %.1f mm, slice %d shown\n"
                "rendered %s/render.png (soft tissue, width 400, centre 40), overlay %s/overlay.png\n"
                "captured annotation: %zu pixels\n"
                "merged mask: %zu voxels\n"
                "volume (simple):   %d slices, %.3f mm3 (%.3f mL)\n"
                "volume (improved): %d slices, %.3f mm3 (%.3f mL)\n",
                kWidth, kHeight, kSlices, kSpacing, kSpacing, kThickness, mid, directory.c_str(), directory.c_str(),
                captured, marked, simpleSlices, simple, simple / 1000, improvedSlices, improved, improved / 1000);
  std::fputs(summary, stdout);
  // snprintf cuts a text that is too long and still ends it with a null, so strlen gives what the
  // buffer really holds, which a very long directory name could shorten.
  WriteWholeFile(directory + "/summary.txt", summary, std::strlen(summary));
}

int Demo(const std::string& directory) {
  std::error_code error;
  // A directory that already exists is no error here, so the demo can be run again into the same
  // place.
  std::filesystem::create_directories(directory, error);
  if (error) throw ToolError(kUnwritable, directory + ": cannot create: " + error.message());
  const size_t plane = size_t(kWidth) * kHeight;

  std::vector<int16_t> samples(plane * kSlices);
  std::vector<uint8_t> organ(plane * kSlices), lesion(plane * kSlices), annotation(plane * kSlices, 0);
  MakePhantom(&samples, &organ, &lesion);
  const int mid = kSlices / 2;
  // The middle slice is 12, so its first voxel is at 12 * 65536 = 786432 in each volume.
  const size_t offset = size_t(mid) * plane;

  // Compose: the lesion has priority over the organ it lies in.
  std::vector<uint8_t> labels(plane);
  uint8_t* planes[2] = {lesion.data() + offset, organ.data() + offset};
  E_MakeOrderOfHighPriorityMask(planes, 2, labels.data(), kWidth, kHeight);

  // Render through a soft-tissue window (width 400, centre 40) with the label colours.
  uint32_t colours[256] = {0};
  uint8_t colourIndex[256];
  // An identity table: label l uses colours[l]. Labels 1 and 2 are the ones given a colour below.
  for (int l = 0; l < 256; ++l) colourIndex[l] = uint8_t(l);
  colours[1] = 0x30C060;
  colours[2] = 0xF03020;
  Picture rendered{kWidth, kHeight, std::vector<uint8_t>(3 * plane)};
  // The window is passed as its ends, upper first: 40 + 200 = 240 and 40 - 200 = -160.
  E_MakePixelData(samples.data() + offset, kWidth, kHeight, labels.data(), colours, colourIndex, 0.35f, 240, -160,
                  rendered.bgr.data());
  WritePicture(directory + "/render.png", rendered);

  // An annotation painted in yellow on a magenta key background, blended over.
  Picture overlay{kWidth, kHeight, std::vector<uint8_t>(3 * plane)};
  for (size_t i = 0; i < plane; ++i) {
    const int r = int(i / kWidth), c = int(i % kWidth);
    // A ring around a disc. On row 150, going right from the centre at column 80, the disc reaches
    // column 92, columns 93 to 98 stay background, and the ring covers 99 to 102.
    const bool painted = (Inside(c, r, 0, 80, 150, 0, 22, 22, 1) && !Inside(c, r, 0, 80, 150, 0, 18, 18, 1)) ||
                         Inside(c, r, 0, 80, 150, 0, 12, 12, 1);
    // Bytes are in the order blue, green, red: painted pixels become 0, 255, 255 and the rest 255,
    // 0, 255, the key passed to the blend below.
    overlay.bgr[3 * i] = painted ? 0 : 255;
    overlay.bgr[3 * i + 1] = painted ? 255 : 0;
    overlay.bgr[3 * i + 2] = 255;
  }
  Picture blended = rendered;
  // The length counts bytes, three to a pixel, not pixels.
  E_AddAlphaBlendingImage(0.4f, int32_t(3 * plane), 3, rendered.bgr.data(), overlay.bgr.data(), 255, 0, 255,
                          blended.bgr.data());
  WritePicture(directory + "/overlay.png", blended);

  // Capture the painting back to mask bytes, give every mask one label and unite them.
  E_PixelDataToMaskData(overlay.bgr.data(), 0xFFFF00, annotation.data() + offset, 7, kWidth, kHeight, 3);
  // These hold pointers into the volumes, one to a slice, so the volumes must not be resized while
  // the pointers are in use.
  std::vector<uint8_t*> organSlices, lesionSlices, annotationSlices, mergedSlices;
  std::vector<uint8_t> merged(plane * kSlices);
  for (int s = 0; s < kSlices; ++s) {
    organSlices.push_back(organ.data() + size_t(s) * plane);
    lesionSlices.push_back(lesion.data() + size_t(s) * plane);
    annotationSlices.push_back(annotation.data() + size_t(s) * plane);
    mergedSlices.push_back(merged.data() + size_t(s) * plane);
  }
  E_SetEqualMaskValue(annotationSlices.data(), 1, kWidth, kHeight, kSlices);
  uint8_t** sources[3] = {organSlices.data(), lesionSlices.data(), annotationSlices.data()};
  // The source count of 3 must match the `sources` array.
  E_MergeMaskVolume(sources, mergedSlices.data(), 1, 3, kWidth, kHeight, kSlices);

  size_t captured = 0;
  // The middle slice is enough, as the capture wrote to no other.
  for (size_t i = 0; i < plane; ++i) captured += annotation[offset + i] != 0;
  Summarise(directory, mid, captured, merged, mergedSlices);
  return kOk;
}

}  // namespace

Command RegisterDemo(CLI::App& app, const GlobalOptions&) {
  // The parser writes into this string after registration has ended; the action's copy of the
  // pointer keeps it alive, and the default stays if -o is not given.
  auto directory = std::make_shared<std::string>("quorvel-demo");
  CLI::App* c = app.add_subcommand("demo", "The whole road on a synthetic phantom; writes PNGs and a summary");
  c->add_option("-o,--output", *directory, "Output directory")->type_name("DIR");
  return {c, [directory] { return Demo(*directory); }};
}

}  // namespace quorvel_tool
