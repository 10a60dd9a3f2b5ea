// commands.cc -- the quorvel tool's subcommands: NIfTI volumes and PNG images through the
// eight operations of the public Quorvel API.
#include "commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "image_io.h"
#include "nifti2_io.h"
#include "quorvel.h"
#include "tool_error.h"

namespace quorvel_tool {
namespace {

// ---- slices as a radiological viewer shows them ----------------------------------------

// A slice of a volume in screen order: voxel index = base + column * colStride + row * rowStride.
struct SliceView {
  // Width and height count screen columns and rows, whichever voxel axes MakeView assigned to
  // them.
  int64_t width = 0, height = 0;
  // The strides may be negative where an axis is shown mirrored; base then already points at that
  // axis's far end, so no index in range falls below zero.
  int64_t base = 0, colStride = 0, rowStride = 0;
  // The sum is taken in signed arithmetic and cast last, because a mirrored axis contributes
  // negative terms. Render reads voxels through this mapping and Capture writes them back through
  // it, so both must use the same view.
  size_t Index(int64_t column, int64_t row) const { return size_t(base + column * colStride + row * rowStride); }
};

// Groups the six NIfTI direction codes by body axis, whichever way they point: 1 and 2 give 0
// (left-right), 3 and 4 give 1 (posterior-anterior), 5 and 6 give 2 (inferior-superior). Another
// code gives -1, which equals no wanted axis, so MakeView neither swaps nor flips for it.
int Pair(int code) { return code >= 1 && code <= 6 ? (code - 1) / 2 : -1; }

// Radiological display: axial and coronal slices show the patient's right on the left
// (columns run toward the patient's left); axial slices have anterior at the top,
// coronal and sagittal ones superior at the top; sagittal slices show anterior on the
// left. Directions come from the header's sform (or qform) orientation.
SliceView MakeView(const Volume& v, char axis, int64_t slice) {
  // Anything but 'x' or 'y' counts as z here, so callers pass the axis through CheckedAxis first.
  const int fixed = axis == 'x' ? 0 : axis == 'y' ? 1 : 2;
  const int64_t n[3] = {v.nx, v.ny, v.nz};
  // Voxels are stored with x fastest and z slowest: in a 4 x 5 x 6 volume the strides are 1, 4 and
  // 20.
  const int64_t stride[3] = {1, v.nx, v.nx * v.ny};
  // A negative index asks for the middle slice, for example 2 of 5. It is replaced before the
  // range check below, which therefore only needs the upper end.
  if (slice < 0) slice = n[fixed] / 2;
  if (slice >= n[fixed])
    throw ToolError(kMismatch, v.path + ": slice " + std::to_string(slice) + " is out of range (the " +
                                   std::string(1, axis) + " axis has " + std::to_string(n[fixed]) + " slices)");
  // The directions wanted on screen: columns left to right, then rows top to bottom. Only a
  // sagittal slice has columns along the anterior-posterior axis, and only an axial slice has rows
  // along it.
  const int colWant = fixed == 0 ? NIFTI_A2P : NIFTI_R2L;
  const int rowWant = fixed == 2 ? NIFTI_A2P : NIFTI_S2I;
  // Start with the two remaining axes in storage order, the lower one across the screen.
  int col = fixed == 0 ? 1 : 0, row = fixed == 2 ? 1 : 2;
  // Exchange them when the header says the row axis is the one that lies along the wanted column
  // direction. With unknown orientations neither test holds and storage order stays.
  if (Pair(v.orientation[row]) == Pair(colWant) && Pair(v.orientation[col]) != Pair(colWant)) std::swap(col, row);
  SliceView view;
  view.width = n[col];
  view.height = n[row];
  // Start at the first voxel of the chosen slice; the flips below only move within that slice.
  view.base = slice * stride[fixed];
  view.colStride = stride[col];
  view.rowStride = stride[row];
  // The axis is right but runs the other way, so start at its last voxel and step back. With
  // n[col] = 4 and stride 1, base grows by 3 and columns read voxels 3, 2, 1, 0.
  if (Pair(v.orientation[col]) == Pair(colWant) && v.orientation[col] != colWant) {
    view.base += (n[col] - 1) * stride[col];
    view.colStride = -stride[col];
  }
  // The same reversal for rows, independent of the one for columns, so a slice can be mirrored
  // both ways.
  if (Pair(v.orientation[row]) == Pair(rowWant) && v.orientation[row] != rowWant) {
    view.base += (n[row] - 1) * stride[row];
    view.rowStride = -stride[row];
  }
  return view;
}

// Returns its argument so the check can sit inside the call to MakeView, which does not reject
// other letters itself.
char CheckedAxis(char axis) {
  if (axis != 'x' && axis != 'y' && axis != 'z') throw ToolError(kUsage, "--axis must be x, y or z");
  return axis;
}

// ---- arguments ---------------------------------------------------------------------------

uint32_t ParseColour(const std::string& text, const char* what) {
  int r, g, b;
  // Catches text after the third number: for "1,2,3x" sscanf converts four items, not three, and
  // the colour is refused.
  char tail;
  if (std::sscanf(text.c_str(), "%d,%d,%d%c", &r, &g, &b, &tail) != 3 || r < 0 || r > 255 || g < 0 || g > 255 ||
      b < 0 || b > 255)
    throw ToolError(kMismatch, std::string(what) + ": bad colour '" + text + "' (want R,G,B from 0 to 255)");
  // Packed as 0xRRGGBB, so "255,0,255" becomes 0xFF00FF. The range check above keeps each part
  // within its own eight bits.
  return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
}

// Checks before narrowing, since a cast alone would turn 256 into 0, which is the background.
uint8_t CheckedValue(int value) {
  if (value < 0 || value > 255) throw ToolError(kUsage, "--value must be from 0 to 255");
  return uint8_t(value);
}

// The library takes dimensions as int32_t, while a Volume holds 64-bit ones. The volume is passed
// only so that the error can name its file.
int32_t CheckedInt32(int64_t n, const Volume& v) {
  if (n > std::numeric_limits<int32_t>::max()) throw ToolError(kUnsupported, v.path + ": too large a dimension");
  return int32_t(n);
}

// Mask bytes of a volume whose values must be labels from 0 to 255.
std::vector<uint8_t> LabelBytes(const Volume& v) {
  std::vector<uint8_t> bytes(v.values.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Tested before the cast, which would otherwise wrap 257 to label 1. One bad voxel refuses the
    // whole volume.
    if (v.values[i] < 0 || v.values[i] > 255)
      throw ToolError(kUnsupported, v.path + ": value " + std::to_string(v.values[i]) + " is not a label from 0 to 255");
    bytes[i] = uint8_t(v.values[i]);
  }
  return bytes;
}

// Compares voxel counts along each axis, which is what lets one index address the same position in
// both arrays. The error is reported against b, so pass the reference volume as a.
void CheckSameGrid(const Volume& a, const Volume& b) {
  if (a.nx != b.nx || a.ny != b.ny || a.nz != b.nz)
    throw ToolError(kMismatch, b.path + ": dimensions " + std::to_string(b.nx) + "x" + std::to_string(b.ny) + "x" +
                                   std::to_string(b.nz) + " differ from " + a.path + "'s " + std::to_string(a.nx) +
                                   "x" + std::to_string(a.ny) + "x" + std::to_string(a.nz));
}

// Masks that must share one grid, as label bytes; returns the first for its geometry.
Volume ReadMasks(const std::vector<std::string>& paths, std::vector<std::vector<uint8_t>>* bytes) {
  Volume first;
  for (const std::string& path : paths) {
    Volume v = ReadVolume(path);
    // An empty output vector is what marks the first mask, so callers must pass one in. The first
    // mask is then compared with itself, which passes, and each later one with it.
    if (bytes->empty()) first = v;
    CheckSameGrid(first, v);
    bytes->push_back(LabelBytes(v));
  }
  return first;
}

// Builds the table of slice pointers that the library calls expect. The pointers lead into bytes
// and own nothing: bytes must outlive them and must not be resized meanwhile.
std::vector<uint8_t*> Slices(std::vector<uint8_t>& bytes, const Volume& v) {
  std::vector<uint8_t*> slices;
  for (int64_t z = 0; z < v.nz; ++z) slices.push_back(bytes.data() + size_t(z) * size_t(v.nx) * size_t(v.ny));
  return slices;
}

// ---- label colours -----------------------------------------------------------------------

// A distinct colour per label: hues a golden angle apart.
uint32_t PaletteColour(int label) {
  // Hue is scaled to 0 up to 6, one unit per sector of the colour wheel. Label 1 gives 137.5
  // degrees, so h is about 2.29.
  const double h = std::fmod(label * 137.50776, 360.0) / 60.0, s = 0.75, v = 0.95;
  // The usual HSV conversion: c is the span of the strongest channel, x that of the second one,
  // and m the floor added to all three. Here c is 0.7125 and m is 0.2375.
  const double c = v * s, x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1)), m = v - c;
  double r = 0, g = 0, b = 0;
  // Label 1 falls in sector 2, where green is strongest and blue second, and comes out as about
  // (60, 242, 113).
  switch (int(h)) {
    case 0: r = c; g = x; break;
    case 1: r = x; g = c; break;
    case 2: g = c; b = x; break;
    case 3: g = x; b = c; break;
    case 4: r = x; b = c; break;
    default: r = c; b = x; break;
  }
  return uint32_t((r + m) * 255) << 16 | uint32_t((g + m) * 255) << 8 | uint32_t((b + m) * 255);
}

// True only if the whole token is a number, so "12a" fails. The value is written even on failure,
// so callers must not use it then.
bool Number(const std::string& token, double* value) {
  char* end = nullptr;
  *value = std::strtod(token.c_str(), &end);
  // The empty token needs its own test: strtod converts nothing there and stops at the terminator,
  // which would look like success.
  return end && *end == '\0' && !token.empty();
}

// A colour table file: MRIcron's 768-byte .lut (256 reds, greens, blues), an ITK-SNAP
// label description (IDX R G B A VIS MSH "LABEL") or a Slicer colour table (index name
// R G B A). Label 0 is never coloured: it is the unmarked background.
void LoadColourTable(const std::string& path, uint32_t colours[256]) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ToolError(kUnreadable, path + ": cannot read the colour table");
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Labels that the table does not mention keep colour 0, and so does label 0 in every case.
  for (int l = 0; l < 256; ++l) colours[l] = 0;
  // Bytes with the high bit set count as text, so names in UTF-8 do not make a table look binary.
  // Other control characters do.
  const bool text = std::all_of(bytes.begin(), bytes.end(), [](char c) {
    return c == '\n' || c == '\r' || c == '\t' || (c >= 32 && c < 127) || (c & 0x80);
  });
  // Size alone does not decide, since a text table may happen to be 768 bytes long too.
  if (bytes.size() == 768 && !text) {
    // The three channels are stored one after another, so label 5 takes its red from byte 5, green
    // from byte 261 and blue from byte 517. The uint8_t casts stop bytes above 127 from
    // sign-extending over the other channels.
    for (int l = 1; l < 256; ++l)
      colours[l] = uint32_t(uint8_t(bytes[l])) << 16 | uint32_t(uint8_t(bytes[256 + l])) << 8 | uint8_t(bytes[512 + l]);
    return;
  }
  std::istringstream lines(bytes);
  std::string line;
  int entries = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    double index, r, g, b;
    // Headings and other lines without a leading number are skipped, not treated as errors.
    if (tokens.size() < 4 || !Number(tokens[0], &index)) continue;
    // "1 255 0 0 ..." has a number second, so the colour starts at token 1; "1 tissue 128 174 128
    // 255" has a name there, so it starts at token 2. The r read here is scratch and is read again
    // below.
    const size_t first = Number(tokens[1], &r) ? 1 : 2;  // ITK-SNAP: colour next; Slicer: a name first
    if (tokens.size() < first + 3 || !Number(tokens[first], &r) || !Number(tokens[first + 1], &g) ||
        !Number(tokens[first + 2], &b))
      continue;
    // Keeps the array index in bounds and label 0 uncoloured. Skipped lines do not count as
    // entries, so a table naming only label 0 is refused below.
    if (index < 1 || index > 255) continue;
    // Clamping keeps each channel in its own byte, and fractions are cut off. A later line for the
    // same index replaces an earlier one.
    colours[int(index)] = uint32_t(std::clamp(r, 0.0, 255.0)) << 16 | uint32_t(std::clamp(g, 0.0, 255.0)) << 8 |
                          uint32_t(std::clamp(b, 0.0, 255.0));
    ++entries;
  }
  if (entries == 0) throw ToolError(kUnreadable, path + ": not a colour table (MRIcron .lut, ITK-SNAP or Slicer)");
}

// ---- windows -----------------------------------------------------------------------------

struct Preset {
  const char* name;
  // In the image's scaled units, not stored ones; Render turns them into bounds as center minus
  // and plus half the width.
  double width, center;
};
// Lung, for example, spans -1350 to 150, and brain 0 to 80.
constexpr Preset kPresets[] = {{"soft-tissue", 400, 40}, {"lung", 1500, -600}, {"bone", 1800, 400}, {"brain", 80, 40}};

// Window bounds in the image's scaled units, as stored int16 bounds: the scaling is
// applied to the two bounds, not to every voxel.
int16_t StoredBound(double scaled, const Volume& v) {
  // Inverts value = slope * stored + intercept: with slope 2 and intercept -1024, a scaled 0 is
  // stored as 512.
  const double stored = std::round((scaled - v.intercept) / v.slope);
  // Clamped while still a double, because converting an out-of-range double to int16_t is
  // undefined.
  return int16_t(std::clamp(stored, -32768.0, 32767.0));
}

}  // namespace

// Prints what the later commands depend on, such as scaling, orientation and voxel size, with
// warnings where the header's measurements deserve a second look.
int Info(const std::string& image) {
  const Volume v = ReadVolume(image);
  std::printf("%s\n", v.path.c_str());
  std::printf("  dimensions   %lld x %lld x %lld\n", (long long)v.nx, (long long)v.ny, (long long)v.nz);
  std::printf("  datatype     %s\n", v.datatypeName.c_str());
  std::printf("  voxel size   %g x %g x %g %s\n", v.dx, v.dy, v.dz, v.units.c_str());
  if (v.scaled)
    std::printf("  scaling      value = %g * stored + %g\n", v.slope, v.intercept);
  else
    std::printf("  scaling      none (values as stored)\n");
  std::printf("  orientation  %s, %s, %s\n", nifti_orientation_string(v.orientation[0]),
              nifti_orientation_string(v.orientation[1]), nifti_orientation_string(v.orientation[2]));
  if (v.units == "unknown") std::printf("warning: the header gives no spatial unit; millimetres are assumed\n");
  if (v.dx == 1 && v.dy == 1 && v.dz == 1)
    std::printf("warning: the voxel size is 1 x 1 x 1, often a placeholder: check it before measuring\n");
  return kOk;
}

// Copies one slice into screen order, settles the window, adds label colours, has the library draw
// the picture, and then blends an optional overlay. The file is written last, so a failed check
// leaves no new output behind.
int Render(const RenderOptions& o) {
  const Volume image = ReadVolume(o.image);
  const SliceView view = MakeView(image, CheckedAxis(o.axis), o.slice);
  const size_t n = size_t(view.width) * size_t(view.height);

  // Samples of the slice as int16, as the library renders them.
  std::vector<int16_t> samples(n);
  // Started at opposite extremes so that the first voxel sets both.
  int64_t lowest = std::numeric_limits<int64_t>::max(), highest = std::numeric_limits<int64_t>::min();
  for (int64_t r = 0; r < view.height; ++r) {
    for (int64_t c = 0; c < view.width; ++c) {
      const int64_t value = image.values[view.Index(c, r)];
      // Only the voxels of the displayed slice are tested, so larger values elsewhere in the
      // volume do not prevent rendering.
      if (value < -32768 || value > 32767)
        throw ToolError(kUnsupported, image.path + ": value " + std::to_string(value) + " (" + image.datatypeName +
                                          ") does not fit 16-bit samples");
      // Samples are packed row by row from the top of the screen; the labels below use the same
      // layout, so both arrays line up pixel by pixel.
      samples[size_t(r * view.width + c)] = int16_t(value);
      lowest = std::min(lowest, value);
      highest = std::max(highest, value);
    }
  }

  double lower, upper;
  // The first complete choice wins: both bounds, then centre and width, then a preset. A bound
  // given without its partner does not count.
  if (o.lower && o.upper) {
    lower = *o.lower;
    upper = *o.upper;
  } else if (o.center && o.width) {
    lower = *o.center - *o.width / 2;
    // A centre of 40 and a width of 400 give -160 to 240.
    upper = *o.center + *o.width / 2;
  } else if (!o.preset.empty()) {
    const Preset* preset = nullptr;
    for (const Preset& p : kPresets)
      if (o.preset == p.name) preset = &p;
    if (!preset) throw ToolError(kUsage, "unknown --preset '" + o.preset + "' (soft-tissue, lung, bone, brain)");
    lower = preset->center - preset->width / 2;
    upper = preset->center + preset->width / 2;
  } else {
    // The slice's own range.
    lower = image.slope * double(lowest) + image.intercept;
    upper = image.slope * double(highest) + image.intercept;
  }
  int16_t storedLower = StoredBound(lower, image), storedUpper = StoredBound(upper, image);
  if (image.slope < 0) std::swap(storedLower, storedUpper);
  std::printf("window %g .. %g (stored %d .. %d)\n", lower, upper, storedLower, storedUpper);

  // The library call takes a label array in any case; without a label map it stays all zero, which
  // is background.
  std::vector<uint8_t> labels(n, 0);
  uint32_t colours[256] = {0};
  uint8_t colourIndex[256];
  // An identity table: each label uses the colour stored at its own number.
  for (int l = 0; l < 256; ++l) colourIndex[l] = uint8_t(l);
  if (!o.labels.empty()) {
    const Volume labelMap = ReadVolume(o.labels);
    // The view was computed from the image's dimensions, so its indices are valid in the label map
    // only if both grids have the same size.
    CheckSameGrid(image, labelMap);
    for (int64_t r = 0; r < view.height; ++r) {
      for (int64_t c = 0; c < view.width; ++c) {
        const int64_t value = labelMap.values[view.Index(c, r)];
        if (value < 0 || value > 255)
          throw ToolError(kUnsupported, labelMap.path + ": value " + std::to_string(value) + " is not a label from 0 to 255");
        labels[size_t(r * view.width + c)] = uint8_t(value);
      }
    }
    if (!o.lut.empty()) {
      LoadColourTable(o.lut, colours);
    } else {
      // Starts at 1 so that the background stays without a colour.
      for (int l = 1; l < 256; ++l) colours[l] = PaletteColour(l);
    }
  }

  Picture picture;
  picture.width = int(view.width);
  picture.height = int(view.height);
  picture.bgr.resize(3 * n);
  // The upper bound comes before the lower one in this call. Both are int16_t, so the compiler
  // would not notice an exchange.
  E_MakePixelData(samples.data(), int32_t(view.width), int32_t(view.height), labels.data(), colours, colourIndex,
                  o.opacity, storedUpper, storedLower, picture.bgr.data());

  if (!o.overlay.empty()) {
    const uint32_t key = ParseColour(o.key, "--key");
    const Picture overlay = ReadPng(o.overlay);
    // The blend below receives a single byte count for both buffers, so they must be equally
    // large.
    if (overlay.width != picture.width || overlay.height != picture.height)
      throw ToolError(kMismatch, o.overlay + ": " + std::to_string(overlay.width) + "x" + std::to_string(overlay.height) +
                                     " does not match the " + std::to_string(picture.width) + "x" +
                                     std::to_string(picture.height) + " slice");
    // The picture is both a source and the destination, so the blend happens in place. The key
    // goes in as separate red, green and blue bytes.
    E_AddAlphaBlendingImage(o.alpha, int32_t(3 * n), 3, picture.bgr.data(), overlay.bgr.data(), uint8_t(key >> 16),
                            uint8_t(key >> 8), uint8_t(key), picture.bgr.data());
  }
  WritePng(o.output, picture);
  std::printf("wrote %s (%dx%d)\n", o.output.c_str(), picture.width, picture.height);
  return kOk;
}

int MeasureVolume(const VolumeOptions& o) {
  const Volume mask = ReadVolume(o.mask);
  std::vector<uint8_t> bytes(mask.values.size());
  uint64_t marked = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The comparison yields 0 or 1, so the library sees a plain mask and the sum counts voxels.
    // With label 2, voxels 0, 2, 3 become 0, 1, 0; without a label they become 0, 1, 1.
    bytes[i] = o.label ? mask.values[i] == *o.label : mask.values[i] != 0;
    marked += bytes[i];
  }
  std::vector<uint8_t*> slices = Slices(bytes, mask);
  int32_t nonEmpty = 0;
  double volume = 0;
  if (o.variant != "simple" && o.variant != "improved") throw ToolError(kUsage, "--variant must be simple or improved");
  // Both functions share one signature, so the call below serves either variant.
  const auto measure = o.variant == "improved" ? E_CalculateMaskVolumeImprovedVersion : E_CalculateMaskVolume;
  // The slice spacing of the header is the z factor: not a nominal slice thickness.
  measure(slices.data(), CheckedInt32(mask.nx, mask), CheckedInt32(mask.ny, mask), CheckedInt32(mask.nz, mask),
          float(mask.dx), float(mask.dy), 0.0f, float(mask.dz), &nonEmpty, &volume);
  // The volume comes back in cubed header units, so the length factor applies three times: 0.001
  // mm per unit scales it by 1e-9.
  const double mm3 = volume * mask.mmPerUnit * mask.mmPerUnit * mask.mmPerUnit;
  const std::string label = o.label ? std::to_string(*o.label) : "any non-zero";
  if (o.format == "json") {
    std::printf("{\"file\": \"%s\", \"label\": \"%s\", \"variant\": \"%s\", \"marked_voxels\": %llu, "
                "\"nonempty_slices\": %d, \"slices\": %lld, \"voxel_size\": [%.9g, %.9g, %.9g], \"units\": \"%s\", "
                "\"z_used\": %.9g, \"volume_mm3\": %.9g, \"volume_ml\": %.9g}\n",
                mask.path.c_str(), label.c_str(), o.variant.c_str(), (unsigned long long)marked, nonEmpty,
                (long long)mask.nz, mask.dx, mask.dy, mask.dz, mask.units.c_str(), mask.dz, mm3, mm3 / 1000);
  } else if (o.format == "csv") {
    std::printf("file,label,variant,marked_voxels,nonempty_slices,slices,dx,dy,dz,units,z_used,volume_mm3,volume_ml\n");
    std::printf("%s,%s,%s,%llu,%d,%lld,%.9g,%.9g,%.9g,%s,%.9g,%.9g,%.9g\n", mask.path.c_str(), label.c_str(),
                o.variant.c_str(), (unsigned long long)marked, nonEmpty, (long long)mask.nz, mask.dx, mask.dy, mask.dz,
                mask.units.c_str(), mask.dz, mm3, mm3 / 1000);
  } else if (o.format == "text") {
    // Only this format prints the missing-unit warning, so JSON and CSV output stays parseable.
    std::printf("%s (label %s, %s variant)\n", mask.path.c_str(), label.c_str(), o.variant.c_str());
    std::printf("  marked voxels    %llu\n", (unsigned long long)marked);
    std::printf("  non-empty slices %d of %lld\n", nonEmpty, (long long)mask.nz);
    std::printf("  voxel size       %g x %g x %g %s\n", mask.dx, mask.dy, mask.dz, mask.units.c_str());
    std::printf("  z used           %g (the header's slice spacing, pixdim[3])\n", mask.dz);
    std::printf("  volume           %.3f mm3 = %.3f mL\n", mm3, mm3 / 1000);
    if (mask.units == "unknown") std::printf("warning: the header gives no spatial unit; millimetres are assumed\n");
  } else {
    throw ToolError(kUsage, "--format must be text, json or csv");
  }
  return kOk;
}

// The reverse of Render's mapping: finds the painted colour in a screen-sized PNG and stores the
// matching pixels in the voxels that Render would have read for the same axis and slice.
int Capture(const CaptureOptions& o) {
  const Volume like = ReadVolume(o.like);
  const uint32_t colour = ParseColour(o.color, "--color");
  const uint8_t value = CheckedValue(o.value);
  const SliceView view = MakeView(like, CheckedAxis(o.axis), o.slice);
  const Picture painted = ReadPng(o.painted);
  // The painting must have one pixel per voxel, since screen positions are turned straight into
  // voxel indices below.
  if (painted.width != view.width || painted.height != view.height)
    throw ToolError(kMismatch, o.painted + ": " + std::to_string(painted.width) + "x" + std::to_string(painted.height) +
                                   " does not match the " + std::to_string(view.width) + "x" +
                                   std::to_string(view.height) + " slice of " + o.like);
  std::vector<uint8_t> screen(size_t(view.width) * size_t(view.height), 0);
  E_PixelDataToMaskData(painted.bgr.data(), int32_t(colour), screen.data(), value, painted.width, painted.height, 3);
  // Covers the whole volume, so every slice but the painted one is written as zero.
  std::vector<uint8_t> mask(like.Voxels(), 0);
  size_t captured = 0;
  for (int64_t r = 0; r < view.height; ++r)
    for (int64_t c = 0; c < view.width; ++c) {
      const uint8_t b = screen[size_t(r * view.width + c)];
      mask[view.Index(c, r)] = b;
      // Counts non-zero bytes, so capturing with value 0 reports no pixels.
      captured += b != 0;
    }
  WriteMask(o.output, like, mask);
  std::printf("captured %zu pixels as %d into %s\n", captured, value, o.output.c_str());
  return kOk;
}

// The library wants an array of masks, each an array of slice pointers, so three levels are built
// here. The voxels stay owned by bytes, which must not change until the call returns.
int Merge(const std::vector<std::string>& inputs, int value, const std::string& output) {
  const uint8_t label = CheckedValue(value);
  std::vector<std::vector<uint8_t>> bytes;
  const Volume first = ReadMasks(inputs, &bytes);
  std::vector<std::vector<uint8_t*>> slices;
  for (size_t l = 0; l < bytes.size(); ++l) slices.push_back(Slices(bytes[l], first));
  std::vector<uint8_t**> sources;
  // Taken in a second loop, once the list of slice tables is complete and no longer grows.
  for (auto& s : slices) sources.push_back(s.data());
  std::vector<uint8_t> target(first.Voxels());
  std::vector<uint8_t*> targetSlices = Slices(target, first);
  E_MergeMaskVolume(sources.data(), targetSlices.data(), label, int32_t(sources.size()), CheckedInt32(first.nx, first),
                    CheckedInt32(first.ny, first), CheckedInt32(first.nz, first));
  WriteMask(output, first, target);
  std::printf("merged %zu masks into %s\n", inputs.size(), output.c_str());
  return kOk;
}

int Compose(const std::vector<std::string>& inputs, const std::string& output) {
  std::vector<std::vector<uint8_t>> bytes;
  const Volume first = ReadMasks(inputs, &bytes);
  const size_t plane = size_t(first.nx) * size_t(first.ny);
  std::vector<uint8_t> target(first.Voxels());
  // One pointer per mask, reused for each slice and moved along in step across all masks.
  std::vector<uint8_t*> planes(bytes.size());
  for (int64_t z = 0; z < first.nz; ++z) {
    // The order of the inputs is passed on as the order of priority, so it must not be changed on
    // the way.
    for (size_t k = 0; k < bytes.size(); ++k) planes[k] = bytes[k].data() + size_t(z) * plane;
    E_MakeOrderOfHighPriorityMask(planes.data(), int32_t(planes.size()), target.data() + size_t(z) * plane,
                                  CheckedInt32(first.nx, first), CheckedInt32(first.ny, first));
  }
  WriteMask(output, first, target);
  std::printf("composed %zu masks (first wins) into %s\n", inputs.size(), output.c_str());
  return kOk;
}

int Relabel(const std::string& input, int value, const std::string& output) {
  const uint8_t label = CheckedValue(value);
  const Volume mask = ReadVolume(input);
  // Values outside 0 to 255 are refused even though marked voxels get a new label anyway, because
  // the library works on bytes.
  std::vector<uint8_t> bytes = LabelBytes(mask);
  std::vector<uint8_t*> slices = Slices(bytes, mask);
  // Changes bytes in place through the slice pointers, so bytes itself is what gets written below.
  E_SetEqualMaskValue(slices.data(), label, CheckedInt32(mask.nx, mask), CheckedInt32(mask.ny, mask),
                      CheckedInt32(mask.nz, mask));
  WriteMask(output, mask, bytes);
  std::printf("relabelled %s as %d into %s\n", input.c_str(), value, output.c_str());
  return kOk;
}

}  // namespace quorvel_tool
