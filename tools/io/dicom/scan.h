// scan.h -- the files of a DICOM input (a directory searched recursively, a DICOMDIR, or
// one file) walked and their headers parsed by GDCM into what the reader needs of each, and
// grouped into series by Series Instance UID.
#ifndef QUORVEL_TOOLS_IO_DICOM_SCAN_H
#define QUORVEL_TOOLS_IO_DICOM_SCAN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_tool {
namespace dicom {

class Bytes;

// One slice of a series: a file, or one frame of a multi-frame file.
struct Slice {
  size_t file = 0;
  int64_t frame = 0;
  bool hasPosition = false, hasOrientation = false, hasSpacing = false;
  double position[3] = {0, 0, 0};
  double orientation[6] = {1, 0, 0, 0, 1, 0};
  double spacing[2] = {1, 1};  // Pixel Spacing: between rows, then between columns
  bool atDetector = false;     // the spacing is Imager Pixel Spacing (a radiograph's, at the detector)
  double slope = 1, intercept = 0;
  std::optional<double> windowCenter, windowWidth;
  double thickness = 0, between = 0;
  double along = 0;  // the position along the slice normal
  int64_t segment = 0;  // a Segmentation's frame: the segment it shows
};

// One segment of a Segmentation, as its Segment Sequence gives it.
struct Segment {
  int64_t number = 0;
  std::string label, trackingId;
  std::vector<double> lab;  // Recommended Display CIELab Value as stored (0 to 65535); empty: none
};

struct FileFacts {
  std::string path, name;  // name: relative to the input, for messages about slices
  std::string transferSyntax, seriesUid, modality, description, photometric;
  std::string doseUnits;  // an RT dose grid's: GY or RELATIVE
  int64_t seriesNumber = -1;
  int64_t rows = 0, columns = 0, samples = 1, bitsAllocated = 0, bitsStored = 0, highBit = 0, signedness = 0,
          frames = 1;
  // A slice's size: Rows and Columns, or a mosaic's tile, `tilesAcross` of them a side
  // (0: not a mosaic); each slice's frame is then its tile.
  int64_t sliceRows = 0, sliceColumns = 0, tilesAcross = 0;
  int64_t acquisition = -1, instance = -1;  // Acquisition and Instance Number, where given
  bool enhanced = false;  // frames with positions of their own
  uint64_t pixelLength = 0;  // the Pixel Data's stated length; kUndefinedLength: encapsulated
  std::string pixelVR;       // its value representation in explicit VR (OB, OW); empty in implicit
  std::vector<Slice> slices;
  std::string sopClass, sopInstance;
  // The patient, study and frame of reference elements as stored (tag, value), which a
  // Segmentation drawn on this image repeats.
  std::vector<std::pair<uint32_t, std::string>> study;
  // A Segmentation: its kind, segments and the series it was drawn on.
  bool segmentation = false, fractional = false;
  int64_t maxFraction = 0;
  std::vector<Segment> segments;
  std::string referencedSeries;
  std::vector<std::string> notes;  // what its header says that a user should know
};

// The bytes of native pixel data that Rows, Columns, Samples per Pixel, Bits Allocated and
// Number of Frames give (single bits packed); whether a stated length is that (or that and
// the pad byte that makes it even); and what to say where it is not.
uint64_t ExpectedPixelBytes(const FileFacts& f);
bool PixelLengthFits(uint64_t length, uint64_t expected);
std::string PixelLengthText(uint64_t length, uint64_t expected);


struct Input {
  std::string path;
  std::vector<FileFacts> files;      // DICOM files with pixel data
  std::vector<std::string> skipped;  // not DICOM, or not regular files
  size_t withoutPixels = 0;          // DICOM files with no image (DICOMDIR, reports, ...)
  std::string damagedDicomdir;       // the input, a DICOMDIR that could not be followed: why
  std::vector<std::string> notes;    // what the scan noticed, for the image's notes
};

struct Series {
  std::string uid, modality, description;
  int64_t number = -1;
  std::vector<size_t> files;
  int64_t slices = 0;
};

// One file's bytes walked and its header parsed: a DICOMDIR adds the files it references to
// `referenced` (where that is given; a damaged one says why in input->damagedDicomdir), an
// image its facts to `input`, any other DICOM file a count of files without pixel data; a
// damaged file is exit 3 naming `path`.
void ScanBytes(const Bytes& file, const std::string& path, const std::string& name, uint64_t maxBytes, Input* input,
               std::vector<std::string>* referenced);

// Every file of the input, checked and parsed (exit 3 naming a damaged one); no DICOM image
// at all is exit 3. A DICOMDIR that cannot be followed gives way to the files under its
// directory, with a note.
Input Scan(const std::string& path, uint64_t maxBytes);

// The series, in Series Number order (those without one last).
std::vector<Series> Group(const Input& input);

// A series' dimensions, "512 x 512 x 120", or the sizes found where they differ.
std::string Dimensions(const Input& input, const Series& s);

// The series --series names (a number from the list, or a UID; empty: the only one).
size_t Choose(const Input& input, const std::vector<Series>& all, const std::string& choice);

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_SCAN_H
