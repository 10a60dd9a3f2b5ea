// scan.cc -- files walked, headers parsed, series grouped.
#include "io/dicom/scan.h"

#include <strings.h>
#include <sys/stat.h>

#include <gdcmDicts.h>
#include <gdcmGlobal.h>
#include <gdcmReader.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "io/dicom/charset.h"
#include "io/dicom/common.h"
#include "io/dicom/mosaic.h"
#include "io/dicom/values.h"
#include "io/dicom/walk.h"

namespace quorvel_tool {
namespace dicom {
namespace {

// Fills a slice from the elements of one data set: the file's own, or a functional group's
// macro items (which carry the same elements inside sequences).
void SliceFrom(const Values& v, const gdcm::DataSet& ds, bool groups, const std::string& where, Slice* s) {
  // With groups, the elements sit in the first item of the macro sequence (g,e); without them they
  // are read straight from ds. A macro that is absent leaves the slice as it was, so SliceFrom can
  // run twice on one slice, shared groups first and per-frame groups second, each run replacing
  // just what it finds.
  const auto within = [&](uint16_t g, uint16_t e, auto&& read) {
    if (!groups) return read(ds);
    const Values::Items items(ds, g, e);
    if (items.size()) read(*items[0]);
  };
  // A vector of exactly `count` numbers, where the element is there.
  const auto vector = [&](const gdcm::DataSet& p, uint16_t element, const char* what, size_t count, double* out,
                          bool* has) {
    // An absent element leaves both out and has untouched, so a value set by an earlier pass
    // survives. The exact count also protects the copy below, since out is a fixed array of 3 or 6
    // numbers.
    if (const auto numbers = v.Numbers(p, 0x0020, element, what)) {
      if (numbers->size() != count)
        throw ToolError(kUnreadable, where + ": " + what + " has " + std::to_string(numbers->size()) + " values");
      std::copy(numbers->begin(), numbers->end(), out);
      *has = true;
    }
  };
  within(0x0020, 0x9113, [&](const gdcm::DataSet& p) {
    vector(p, 0x0032, "Image Position (Patient)", 3, s->position, &s->hasPosition);
  });
  within(0x0020, 0x9116, [&](const gdcm::DataSet& p) {
    vector(p, 0x0037, "Image Orientation (Patient)", 6, s->orientation, &s->hasOrientation);
  });
  // Returns false for an absent element, which lets the caller try another one; a present but
  // unusable spacing throws instead of falling through. The order is that of DICOM: distance
  // between rows first, then between columns.
  const auto spacingOf = [&](const gdcm::DataSet& p, uint16_t g, uint16_t e, const char* what) {
    const auto spacing = v.Numbers(p, g, e, what);
    if (!spacing) return false;
    // Written as !(x > 0) so that a NaN is refused along with zero and negative values.
    if (spacing->size() != 2 || !((*spacing)[0] > 0) || !((*spacing)[1] > 0))
      throw ToolError(kUnsupported, where + ": " + what + " is not two positive numbers");
    s->spacing[0] = (*spacing)[0];
    s->spacing[1] = (*spacing)[1];
    s->hasSpacing = true;
    return true;
  };
  // The order matters: Pixel Spacing is tried first and clears atDetector, and the detector's
  // spacing is a fallback that is read when no spacing has been found. Thickness and between are
  // kept apart here; which one gives the slice distance is decided where slices are placed.
  within(0x0028, 0x9110, [&](const gdcm::DataSet& p) {
    if (spacingOf(p, 0x0028, 0x0030, "Pixel Spacing")) s->atDetector = false;
    // A projection radiograph may give its spacing at the detector alone.
    if (!groups && !s->hasSpacing && spacingOf(p, 0x0018, 0x1164, "Imager Pixel Spacing")) s->atDetector = true;
    if (const auto t = v.One(p, 0x0018, 0x0050, "Slice Thickness")) s->thickness = *t;
    if (const auto b = v.One(p, 0x0018, 0x0088, "Spacing Between Slices")) s->between = *b;
  });
  // A frame names its segment in its functional group alone, so the file's own data set is not
  // asked. A group without the number gives 0.
  if (groups)
    within(0x0062, 0x000A, [&](const gdcm::DataSet& p) {
      s->segment = v.Integer(p, 0x0062, 0x000B, "Referenced Segment Number", 0);
    });
  // Slope and intercept are taken independently: a data set that gives one of them keeps the other
  // from the earlier pass or the default.
  within(0x0028, 0x9145, [&](const gdcm::DataSet& p) {
    if (const auto slope = v.One(p, 0x0028, 0x1053, "Rescale Slope")) s->slope = *slope;
    if (const auto intercept = v.One(p, 0x0028, 0x1052, "Rescale Intercept")) s->intercept = *intercept;
  });
  within(0x0028, 0x9132, [&](const gdcm::DataSet& p) {
    const auto center = v.One(p, 0x0028, 0x1050, "Window Center");
    const auto width = v.One(p, 0x0028, 0x1051, "Window Width");
    // The window is replaced as a pair. A center without a width, or a width of 0 or less, leaves
    // the earlier window whole instead of mixing two.
    if (center && width && *width > 0) {
      s->windowCenter = center;
      s->windowWidth = width;
    }
  });
}

// Whole trimmed values are compared, so a longer value that merely contains the word does not
// match.
bool ImageTypeHas(const std::string& imageType, const std::string& value) {
  for (const std::string& one : Values::Split(imageType))
    if (Trim(one) == value) return true;
  return false;
}

// The elements of the patient, the study and the frame of reference, kept as stored.
constexpr uint32_t kStudyTags[] = {0x00080005, 0x00100010, 0x00100020, 0x00100030, 0x00100040, 0x0020000D,
                                   0x00080020, 0x00080030, 0x00080090, 0x00200010, 0x00080050, 0x00081030,
                                   0x00200052, 0x00201040, 0x00200011, 0x00080060};

void StudyOf(const Values& v, const gdcm::DataSet& ds, FileFacts* f) {
  for (uint32_t tag : kStudyTags) {
    // Each tag packs the group in its high 16 bits and the element in its low 16: 0x0020000D gives
    // (0020,000D). The texts are not converted to UTF-8 here; the table starts with (0008,0005),
    // the Specific Character Set, so the stored bytes travel with the name of their encoding.
    const std::string value = v.Text(ds, uint16_t(tag >> 16), uint16_t(tag & 0xFFFF));
    if (!value.empty()) f->study.push_back({tag, value});
  }
}

// A Segmentation's kind, segments and the series it was drawn on.
void SegmentationOf(const Values& v, const gdcm::DataSet& ds, const std::string& path, FileFacts* f) {
  f->segmentation = true;
  const std::string type = v.Text(ds, 0x0062, 0x0001);
  // Checked before anything else is read from the segments, so a type whose samples have another
  // meaning never reaches the code that reads pixels.
  if (type != "BINARY" && type != "FRACTIONAL")
    throw ToolError(kUnsupported, path + ": a Segmentation of type '" + type + "' (BINARY and FRACTIONAL are read)");
  f->fractional = type == "FRACTIONAL";
  // The divisor for FRACTIONAL samples; 255 stands in when the element is absent.
  f->maxFraction = v.Integer(ds, 0x0062, 0x000E, "Maximum Fractional Value", 255);
  const Values::Items segments(ds, 0x0062, 0x0002);
  for (size_t k = 0; k < segments.size(); ++k) {
    Segment s;
    s.number = v.Integer(*segments[k], 0x0062, 0x0004, "Segment Number", 0);
    // The character set comes from the top-level data set, not from the segment's item, because it
    // is declared once for the file.
    s.label = DicomTextToUtf8(v.Text(*segments[k], 0x0062, 0x0005), v.Text(ds, 0x0008, 0x0005));
    s.trackingId = v.Text(*segments[k], 0x0062, 0x0020);
    // A color that does not have three components is dropped without an error, since it affects
    // display and not the labels.
    if (const auto lab = v.Numbers(*segments[k], 0x0062, 0x000D, "Recommended Display CIELab Value"))
      if (lab->size() == 3) s.lab = *lab;
    f->segments.push_back(s);
  }
  const Values::Items series(ds, 0x0008, 0x1115);
  // The first item is used; without the sequence referencedSeries stays empty.
  if (series.size()) f->referencedSeries = v.Text(*series[0], 0x0020, 0x000E);
}

// An RT dose grid's frames at Image Position plus each offset along the normal. The
// offsets are relative where the first is 0; otherwise, on an axial grid only, they are the
// frames' z, the first being Image Position's.
void GridFrames(const std::vector<double>& offsets, const Slice& common, const std::string& path, FileFacts* f) {
  // Extra offsets are ignored, missing ones are an error. FactsOf has already made sure there is
  // at least one frame, so past this check offsets[0] exists.
  if (offsets.size() < size_t(f->frames))
    throw ToolError(kUnreadable, path + ": a Grid Frame Offset Vector of " + std::to_string(offsets.size()) +
                                     " values for " + std::to_string(f->frames) + " frames");
  const double* o = common.orientation;
  // Cross product of the row and column directions. For the axial orientation 1,0,0 and 0,1,0 it
  // gives 0,0,1, so offsets move a frame along z.
  const double normal[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
  double base = 0;
  // With Image Position z = -120 and offsets -120, -117, -114, base becomes -120 and the frames
  // land at -120, -117 and -114. With offsets 0, 3, 6 base stays 0 and they land at the same
  // places.
  if (offsets[0] != 0) {
    // The comparison with 1 and 0 is exact: offsets that are absolute z values make sense only
    // when the normal is the z axis itself.
    const bool axial = o[0] == 1 && o[1] == 0 && o[2] == 0 && o[3] == 0 && o[4] == 1 && o[5] == 0;
    if (!axial || std::fabs(offsets[0] - common.position[2]) > 1e-3)
      throw ToolError(kUnsupported, path + ": a Grid Frame Offset Vector that starts at " + Number(offsets[0]) +
                                        ", neither 0 nor the z of Image Position (Patient) on an axial grid");
    base = offsets[0];
  }
  for (int64_t k = 0; k < f->frames; ++k) {
    Slice s = common;
    s.frame = k;
    for (int c = 0; c < 3; ++c) s.position[c] = common.position[c] + (offsets[size_t(k)] - base) * normal[c];
    f->slices.push_back(s);
  }
  // Tells later code that each slice here carries its own frame number and position, as those of
  // functional groups do.
  f->enhanced = true;
}

// The value of a private element, by its creator's name and its element's low byte:
// the creator reserves a block of the group (gggg,00xx), its elements are (gggg,xxee).
const gdcm::DataElement* PrivateElement(const gdcm::DataSet& ds, const Values& v, uint16_t group,
                                        const char* creator, uint8_t element) {
  // A creator's name is stored at (group,0010) to (group,00FF), and the block number is not fixed,
  // so it has to be searched for. A creator found at (0029,0010) with element 0x10 gives the tag
  // (0029,1010). The search ends at the first block of that name, whether or not the element is in
  // it.
  for (uint16_t block = 0x10; block <= 0xFF; ++block) {
    if (v.Text(ds, group, block) != creator) continue;
    const gdcm::Tag tag(group, uint16_t(block << 8 | element));
    return ds.FindDataElement(tag) ? &ds.GetDataElement(tag) : nullptr;
  }
  return nullptr;
}

// Returns the bytes untouched, with their full length, so binary values with zero bytes stay
// whole. A null element, or one without a plain byte value such as a sequence, gives an empty
// string.
std::string RawValue(const gdcm::DataElement* de) {
  const gdcm::ByteValue* bytes = de ? de->GetByteValue() : nullptr;
  return bytes ? std::string(bytes->GetPointer(), bytes->GetLength()) : std::string();
}

// A mosaic's tiles as its slices; one that cannot be placed is refused, never read flat.
void Mosaic(const Values& v, const gdcm::DataSet& ds, const Slice& common, const std::string& path, FileFacts* f) {
  // The number of slices is looked for in two places, the CSA header first. The second is asked
  // only when the first has no count, and the read stops when neither answers, because a wrong
  // count would turn empty tiles into slices or lose real ones.
  const MosaicHeader csa = ParseMosaicHeader(RawValue(PrivateElement(ds, v, 0x0029, "SIEMENS CSA HEADER", 0x10)));
  std::optional<int64_t> count = csa.count;
  if (!count) {
    const std::string raw = RawValue(PrivateElement(ds, v, 0x0019, "SIEMENS MR HEADER", 0x0A));
    // Two bytes, low one first: 0x24 0x00 gives 36. The casts to uint8_t keep a byte of 0x80 or
    // more from being sign-extended.
    if (raw.size() == 2) count = int64_t(uint8_t(raw[0]) | uint8_t(raw[1]) << 8);  // US, as the vendor writes it
  }
  if (!count)
    throw ToolError(kUnsupported, path + ": a mosaic (Image Type MOSAIC) that does not say how many slices it holds");
  if (!common.hasPosition || !common.hasOrientation || !common.hasSpacing)
    throw ToolError(kUnsupported, path + ": a mosaic without Image Position, Image Orientation or Pixel Spacing: "
                                         "its tiles cannot be placed");
  // Spacing Between Slices is preferred because it includes the gap: slices 3 mm thick at 3.6 mm
  // apart must be placed 3.6 mm apart. Thickness is right only where slices touch.
  const double spacing = common.between > 0 ? common.between : common.thickness;
  if (!(spacing > 0))
    throw ToolError(kUnsupported, path + ": a mosaic without Spacing Between Slices or Slice Thickness");
  if (f->frames != 1) throw ToolError(kUnsupported, path + ": a mosaic of " + std::to_string(f->frames) + " frames");
  const Tiling tiling = TilingOf(*count, f->rows, f->columns, path);
  // The slice size now becomes that of one tile, while f->rows and f->columns keep the size of the
  // stored picture, which ExpectedPixelBytes and the cutting of tiles depend on.
  f->tilesAcross = tiling.across;
  f->sliceRows = tiling.rows;
  f->sliceColumns = tiling.columns;
  f->slices = MosaicSlices(common, tiling, f->rows, f->columns, spacing, csa.normal);
  f->enhanced = true;
}

FileFacts FactsOf(const gdcm::File& file, const Walked& walked, const std::string& path, const std::string& name) {
  const Values v(file, path);
  const gdcm::DataSet& ds = file.GetDataSet();
  FileFacts f;
  f.path = path;
  f.name = name;
  // Taken from the walk over the file's own bytes, not from the parsed data set, which GDCM read
  // from a copy of the header.
  f.transferSyntax = walked.transferSyntax;
  f.seriesUid = v.Text(ds, 0x0020, 0x000E);
  f.modality = v.Text(ds, 0x0008, 0x0060);
  f.description = DicomTextToUtf8(v.Text(ds, 0x0008, 0x103E), v.Text(ds, 0x0008, 0x0005));
  f.photometric = v.Text(ds, 0x0028, 0x0004);
  // -1 means that the file gives no number; Group sorts such series last.
  f.seriesNumber = v.Integer(ds, 0x0020, 0x0011, "Series Number", -1);
  f.rows = v.Integer(ds, 0x0028, 0x0010, "Rows", 0);
  f.columns = v.Integer(ds, 0x0028, 0x0011, "Columns", 0);
  f.samples = v.Integer(ds, 0x0028, 0x0002, "Samples per Pixel", 1);
  f.bitsAllocated = v.Integer(ds, 0x0028, 0x0100, "Bits Allocated", 0);
  // The defaults build on each other, so the order of these reads counts: a file that gives just
  // Bits Allocated 16 gets Bits Stored 16 and High Bit 15.
  f.bitsStored = v.Integer(ds, 0x0028, 0x0101, "Bits Stored", f.bitsAllocated);
  f.highBit = v.Integer(ds, 0x0028, 0x0102, "High Bit", f.bitsStored - 1);
  f.signedness = v.Integer(ds, 0x0028, 0x0103, "Pixel Representation", 0);
  f.frames = v.Integer(ds, 0x0028, 0x0008, "Number of Frames", 1);
  // These limits and the one on frames below are relied on later: ExpectedPixelBytes multiplies
  // the values without an overflow check, and the frame loops and GridFrames need at least one
  // frame.
  if (f.rows < 1 || f.columns < 1 || f.rows > 65535 || f.columns > 65535)
    throw ToolError(kUnreadable, path + ": has pixel data but " + std::to_string(f.rows) + " rows and " +
                                     std::to_string(f.columns) + " columns");
  if (f.frames < 1 || f.frames > (int64_t(1) << 31))
    throw ToolError(kUnreadable, path + ": Number of Frames is " + std::to_string(f.frames));
  // A slice is the whole picture unless Mosaic, further down, sets a tile's size.
  f.sliceRows = f.rows;
  f.sliceColumns = f.columns;
  f.sopClass = v.Text(ds, 0x0008, 0x0016);
  f.sopInstance = v.Text(ds, 0x0008, 0x0018);
  StudyOf(v, ds, &f);
  if (f.sopClass == kSegmentationClass) SegmentationOf(v, ds, path, &f);
  f.acquisition = v.Integer(ds, 0x0020, 0x0012, "Acquisition Number", -1);
  f.instance = v.Integer(ds, 0x0020, 0x0013, "Instance Number", -1);

  // The template for every slice of the file: frames start as a copy of it and replace what they
  // state themselves. It must be complete, dose scaling included, before the branches below copy
  // it.
  Slice common;
  SliceFrom(v, ds, false, path, &common);
  // An RT dose grid scales its samples by Dose Grid Scaling, and places its frames by the
  // Grid Frame Offset Vector along the normal.
  f.doseUnits = v.Text(ds, 0x3004, 0x0002);
  // Replaces any Rescale Slope and Intercept read just before, so that the two scalings are never
  // combined: a stored 20000 with a scaling of 0.0001 is a dose of 2.
  if (const auto scaling = v.One(ds, 0x3004, 0x000E, "Dose Grid Scaling")) {
    common.slope = *scaling;
    common.intercept = 0;
  }
  // Enhanced multi-frame images keep their geometry in functional groups: shared by every
  // frame, and per frame; a per-frame value overrides a shared one.
  const Values::Items perFrame(ds, 0x5200, 0x9230);
  // Every frame needs an item of its own, or the groups are not used at all. This bound is also
  // what makes perFrame[k] valid in the loop below.
  f.enhanced = perFrame.size() >= size_t(f.frames);
  // With 120 groups and 100 frames, the first 100 groups are used and the note says so. The name
  // is left out of the note when it is the same as the path, as for a single file given as the
  // input.
  if (f.enhanced && perFrame.size() > size_t(f.frames))  // a file cut to fewer frames than its groups tell of
    f.notes.push_back((f.name == f.path ? "" : f.name + ": ") + "its functional groups describe " + std::to_string(perFrame.size()) +
                      " frames, its pixel data " + std::to_string(f.frames) + " (Number of Frames): the first " +
                      std::to_string(f.frames) + " are read");
  if (f.enhanced) {
    const Values::Items shared(ds, 0x5200, 0x9229);
    for (int64_t k = 0; k < f.frames; ++k) {
      Slice s = common;
      s.frame = k;
      const std::string where = path + ": frame " + std::to_string(k);
      // Shared before per-frame: the second call overwrites the first, which is how a frame's own
      // value wins.
      if (shared.size()) SliceFrom(v, *shared[0], true, where, &s);
      SliceFrom(v, *perFrame[size_t(k)], true, where, &s);
      f.slices.push_back(s);
    }
  } else if (ImageTypeHas(v.Text(ds, 0x0008, 0x0008), "MOSAIC")) {
    // Reached only when per-frame groups do not describe the frames. Mosaic throws instead of
    // returning a partial result, so the file never falls through to being read as one flat slice.
    Mosaic(v, ds, common, path, &f);
  } else if (const auto offsets = v.Numbers(ds, 0x3004, 0x000C, "Grid Frame Offset Vector")) {
    GridFrames(*offsets, common, path, &f);
  } else {
    // A single slice stands for the file here even when f.frames is greater than 1; f.frames keeps
    // the real number for the later check.
    f.slices.push_back(common);  // one; frames without positions of their own are refused later
  }
  return f;
}

// A parsed header, and for a DICOMDIR the files it references.
void ScanFile(const std::string& path, const std::string& name, uint64_t maxBytes, Input* input,
              std::vector<std::string>* referenced) {
  ScanBytes(FileBytes(path), path, name, maxBytes, input, referenced);
}

void ScanDirectory(const std::string& directory, const std::string& relative, int depth, uint64_t maxBytes,
                   Input* input) {
  if (depth > kMaxDepth)
    throw ToolError(kUnreadable, directory + ": directories nested more than " + std::to_string(kMaxDepth) + " deep");
  // The names are collected before any file is opened, so the directory is closed again before the
  // recursion and the order does not depend on the file system.
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms do not throw: a failure ends the loop, and the check after it turns a
  // listing that broke off into an error, so a partial series is not taken for a whole one.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  if (error) throw ToolError(kUnreadable, directory + ": cannot read the directory: " + error.message());
  std::sort(names.begin(), names.end());  // a fixed order for messages; slices are sorted by position
  for (const std::string& n : names) {
    const std::string path = directory + "/" + n, rel = relative.empty() ? n : relative + "/" + n;
    struct stat st;
    // An entry that is gone since the listing is passed over without a note.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ScanDirectory(path, rel, depth + 1, maxBytes, input);
      continue;
    }
    // For a link, stat overwrites st with the target's facts, so the tests below judge the target;
    // for anything else st still holds what lstat gave. The test for a real directory has to come
    // before this, while a link can still be told from its target.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
      input->skipped.push_back(rel + " (a broken link)");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {  // through a link: not followed, so no loop can form
      input->skipped.push_back(rel + " (a link to a directory, not followed)");
      continue;
    }
    // Checked before opening, because opening a pipe or a device could block or have effects.
    if (!S_ISREG(st.st_mode)) {
      input->skipped.push_back(rel + " (not a regular file)");
      continue;
    }
    // A file that cannot be read may be a slice of the series: ProbeFile stops the read.
    if (ProbeFile(path) == Layout::kNotDicom) {
      input->skipped.push_back(rel + " (not DICOM)");
      continue;
    }
    ScanFile(path, rel, maxBytes, input, nullptr);  // a DICOMDIR among the files adds nothing to them
  }
}

// A DICOMDIR's Referenced File ID, as a path under the DICOMDIR's directory: its
// components may not climb out, and are matched without regard to case where media
// changed it.
std::string ReferencedPath(const std::string& base, const std::string& id, const std::string& dicomdir) {
  std::string path = base;
  size_t start = 0;
  for (;;) {
    // Components are separated by backslashes. In DICOM\IM1 the first pass takes DICOM and the
    // second, where find returns npos, is capped at the end of the string and takes IM1. A
    // trailing backslash leaves an empty last component, which is refused.
    const size_t stop = std::min(id.find('\\', start), id.size());
    const std::string part = Trim(id.substr(start, stop - start));
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
      throw ToolError(kUnreadable, dicomdir + ": references '" + id + "', which is not a file under its directory");
    std::string next = path + "/" + part;
    struct stat st;
    // The exact spelling is tried first, and the directory is searched only when it does not
    // exist. If nothing matches, the path keeps the spelling of the DICOMDIR and Scan reports the
    // file as missing.
    if (lstat(next.c_str(), &st) != 0) {
      std::error_code error;
      for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (strcasecmp(name.c_str(), part.c_str()) == 0) next = path + "/" + name;
      }
    }
    path = next;
    if (stop == id.size()) break;
    start = stop + 1;
  }
  return path;
}

// Numbers start at 1 and follow the order of Group, so they are the numbers Choose accepts, as in:
// 1 = CT 'Chest', 120 slices (UID); 2 = MR, 1 slice (UID).
std::string Choices(const std::vector<Series>& all) {
  std::string text;
  for (size_t k = 0; k < all.size(); ++k) {
    const Series& s = all[k];
    text += (k ? "; " : "") + std::to_string(k + 1) + " = " + (s.modality.empty() ? "?" : s.modality) +
            (s.description.empty() ? "" : " '" + s.description + "'") + ", " + std::to_string(s.slices) +
            (s.slices == 1 ? " slice" : " slices") + " (" + (s.uid.empty() ? "no UID" : s.uid) + ")";
  }
  return text;
}

}  // namespace

// The size in bytes of the pixel data when it is not compressed. Bits are summed over all frames
// and rounded up once: 3 x 3 samples of 1 bit in one frame are 9 bits, so 2 bytes. Bits Allocated
// is held to 1 to 64 and samples to at least 1, so the result is never 0.
uint64_t ExpectedPixelBytes(const FileFacts& f) {
  // Each factor is bounded (rows and columns by 65535, samples and bits by the checks of
  // the arrangement, frames by 2^31), so the product cannot overflow.
  return (uint64_t(f.rows) * uint64_t(f.columns) * uint64_t(std::max<int64_t>(f.samples, 1)) * uint64_t(f.frames) *
              uint64_t(std::clamp<int64_t>(f.bitsAllocated, 1, 64)) +
          7) /
         8;
}

// DICOM values have an even length, so an odd amount of data carries one byte of padding: 9
// expected bytes match a length of 9 or 10, while 10 match 10 alone.
bool PixelLengthFits(uint64_t length, uint64_t expected) {
  return length == expected || (expected % 2 == 1 && length == expected + 1);
}

std::string PixelLengthText(uint64_t length, uint64_t expected) {
  return "its pixel data holds " + std::to_string(length) + " bytes, but Rows, Columns, Bits Allocated, Samples " +
         "per Pixel and Number of Frames give " + std::to_string(expected);
}

// Checks the raw bytes first and lets GDCM parse only afterwards. A non-null referenced marks the
// file as the input itself: a DICOMDIR then yields its file IDs and adds no image. With null a
// DICOMDIR is treated like any other file.
void ScanBytes(const Bytes& file, const std::string& path, const std::string& name, uint64_t maxBytes, Input* input,
               std::vector<std::string>* referenced) {
  QuietGdcm();
  Walked walked;
  try {
    // Walked is filled as the walk goes, so after a failure the handler can still see the media
    // class, provided that it was reached before the damage.
    WalkFile(file, path, maxBytes, &walked);
  } catch (const ToolError& error) {
    // A damaged DICOMDIR holds no image: among the files of a directory it is left aside;
    // as the input, the files under it are read instead. A damaged image may be a slice of
    // the series, so it stops the read.
    if (walked.mediaClass != kDicomdirClass) throw;
    if (referenced)
      input->damagedDicomdir = error.what();
    else
      input->skipped.push_back(name + " (a damaged DICOMDIR)");
    return;
  }
  // GDCM parses a copy of the header (up to the pixel data), which the walk has checked.
  const std::string header =
      ForGdcm(file, walked, walked.pixelTag && walked.transferSyntax != kDeflated ? walked.pixelTag : walked.end,
              maxBytes, path);
  {
    // The copy is walked as well, so that what GDCM gets has passed the same checks as the file.
    // The result is not needed; a failure throws.
    const MemoryBytes again(header.data(), header.size());
    Walked same;
    WalkFile(again, path, maxBytes, &same);
  }
  MemoryStreamBuffer buffer(header.data(), header.size());
  std::istream stream(&buffer);
  gdcm::Reader reader;
  reader.SetStream(stream);
  if (!reader.ReadUpToTag(gdcm::Tag(0x7FE0, 0x0010)))
    throw ToolError(kUnreadable, path + ": not a DICOM file that can be parsed");
  // A reference into reader, valid only within this function. FactsOf therefore copies out what it
  // keeps.
  const gdcm::File& parsed = reader.GetFile();
  if (walked.mediaClass == kDicomdirClass && referenced) {
    const Values v(parsed, path);
    const Values::Items records(parsed.GetDataSet(), 0x0004, 0x1220);
    for (size_t k = 0; k < records.size(); ++k) {
      // Records of patients, studies and series name no file and have no Referenced File ID, so
      // they are passed over.
      const std::string id = v.Text(*records[k], 0x0004, 0x1500);
      if (!id.empty()) referenced->push_back(id);
    }
    return;
  }
  // DICOM objects such as reports hold no pixels. They are counted, not refused, so that Scan can
  // explain an input in which nothing else was found.
  if (!walked.pixelTag) {
    ++input->withoutPixels;
    return;
  }
  input->files.push_back(FactsOf(parsed, walked, path, name));
  input->files.back().pixelLength = walked.pixelLength;
  input->files.back().pixelVR = walked.pixelVR;
  // The slices refer to their file by its index in input->files, which is known only after the
  // push. An index stays right when the vector grows, where a pointer would not.
  for (Slice& s : input->files.back().slices) s.file = input->files.size() - 1;
}

Input Scan(const std::string& path, uint64_t maxBytes) {
  Input input;
  input.path = path;
  struct stat st;
  // stat follows links, so a link given as the input is read, unlike a link to a directory met
  // inside a directory.
  if (stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message may allocate and change errno.
    const int error = errno;
    throw ToolError(kUnreadable, path + (error == ENOENT ? ": no such file"
                                                         : ": cannot read: " + std::string(std::strerror(error))));
  }
  if (S_ISDIR(st.st_mode)) {
    ScanDirectory(path, "", 0, maxBytes, &input);
  } else {
    std::vector<std::string> referenced;
    ScanFile(path, path, maxBytes, &input, &referenced);
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!input.damagedDicomdir.empty()) {
      // The stored message is cut by the length of the path and two characters for the colon and
      // space, since the note names the DICOMDIR in its own words.
      input.notes.push_back("a DICOMDIR that cannot be followed (" + input.damagedDicomdir.substr(path.size() + 2) +
                            "): the files under " + (base == "." ? "its directory" : base) + " are read instead");
      ScanDirectory(base, "", 0, maxBytes, &input);
    } else if (!referenced.empty()) {
      // Several records may name one file. Each resolved path is read once, as a second reading
      // would double its slices.
      std::set<std::string> seen;
      for (const std::string& id : referenced) {
        const std::string file = ReferencedPath(base, id, path);
        if (!seen.insert(file).second) continue;
        struct stat fst;
        // A missing file stops the read, because leaving it out would open a gap in a series that
        // the DICOMDIR lists as complete.
        if (stat(file.c_str(), &fst) != 0)
          throw ToolError(kUnreadable, path + ": references " + file + ", which is missing");
        if (ProbeFile(file) == Layout::kNotDicom)
          throw ToolError(kUnreadable, file + ": referenced by " + path + ", but not a DICOM file");
        // The shown name is the path below the DICOMDIR's directory: with base cd, cd/DICOM/IM1
        // becomes DICOM/IM1.
        ScanFile(file, file.substr(base.size() + 1), maxBytes, &input, nullptr);
      }
    }
  }
  // Reached also when every file was skipped, so the message counts what was found instead. After
  // this check Group has at least one file and returns at least one series.
  if (input.files.empty()) {
    std::string why;
    if (input.withoutPixels)
      why += std::to_string(input.withoutPixels) + (input.withoutPixels == 1 ? " DICOM file" : " DICOM files") +
             " without pixel data";
    if (!input.skipped.empty())
      why += (why.empty() ? "" : ", ") + std::to_string(input.skipped.size()) +
             (input.skipped.size() == 1 ? " file that is not DICOM" : " files that are not DICOM");
    throw ToolError(kUnreadable, path + ": no DICOM images" + (why.empty() ? std::string() : " (" + why + ")"));
  }
  return input;
}

std::vector<Series> Group(const Input& input) {
  std::map<std::string, Series> byUid;
  for (size_t k = 0; k < input.files.size(); ++k) {
    const FileFacts& f = input.files[k];
    // The first file with a UID creates the entry and supplies its modality, description and
    // number; later files add only their index and frames. Files without a Series UID share the
    // empty key and form one series.
    Series& s = byUid[f.seriesUid];
    if (s.files.empty()) {
      s.uid = f.seriesUid;
      s.modality = f.modality;
      s.description = f.description;
      s.number = f.seriesNumber;
    }
    s.files.push_back(k);
    s.slices += f.frames;
  }
  std::vector<Series> out;
  for (auto& [uid, s] : byUid) out.push_back(std::move(s));
  // The map hands over the series in the order of their UIDs, and a stable sort keeps that order
  // among equal numbers. The numbering for --series is thus the same on each run over the same
  // files.
  std::stable_sort(out.begin(), out.end(), [](const Series& a, const Series& b) {
    // Series without a number go last: 3, -1, 2 are ordered 2, 3, -1.
    const int64_t na = a.number < 0 ? INT64_MAX : a.number, nb = b.number < 0 ? INT64_MAX : b.number;
    return na < nb;
  });
  return out;
}

std::string Dimensions(const Input& input, const Series& s) {
  std::vector<std::pair<int64_t, int64_t>> sizes;
  for (size_t k : s.files) {
    // Columns come first, as width x height. Each size is kept once, in the order in which it is
    // met, so one series of equal files gives 512 x 512 x 120 and a mixed one lists its sizes
    // without a depth.
    const std::pair<int64_t, int64_t> size{input.files[k].columns, input.files[k].rows};
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
  }
  if (sizes.size() == 1)
    return std::to_string(sizes[0].first) + " x " + std::to_string(sizes[0].second) + " x " + std::to_string(s.slices);
  std::string text = "mixed sizes:";
  for (const auto& [c, r] : sizes) text += " " + std::to_string(c) + "x" + std::to_string(r);
  return text;
}

size_t Choose(const Input& input, const std::vector<Series>& all, const std::string& choice) {
  const std::string& path = input.path;
  // Without a choice a lone series is taken; with several the user has to decide, and the error
  // lists them with their numbers.
  if (choice.empty()) {
    if (all.size() == 1) return 0;
    throw ToolError(kUsage, path + ": holds " + std::to_string(all.size()) +
                                " series; choose one with --series N or --series UID (quorvel info " + path +
                                " lists them): " + Choices(all));
  }
  // Digits alone mean a position in the list. A UID normally contains dots, so it goes on to the
  // comparison below.
  if (choice.find_first_not_of("0123456789") == std::string::npos) {
    // A number too large for the type comes back as the largest value, which fails the range check
    // like any other number past the end. 0 fails as well, since the list starts at 1.
    const unsigned long long n = std::strtoull(choice.c_str(), nullptr, 10);
    if (n >= 1 && n <= all.size()) return size_t(n - 1);
    throw ToolError(kUsage,
                    "--series " + choice + ": " + path + " holds " + std::to_string(all.size()) +
                        (all.size() == 1 ? " series: 1 = " : " series, 1 to " + std::to_string(all.size()) + ": ") +
                        Choices(all));
  }
  // The UID has to match in full; a prefix is not accepted.
  for (size_t k = 0; k < all.size(); ++k)
    if (all[k].uid == choice) return k;
  throw ToolError(kUsage,
                  "--series " + choice + ": no series of " + path + " has that UID; its series: " + Choices(all));
}

}  // namespace dicom
}  // namespace quorvel_tool
