// dicom_io.h -- DICOM series in: a directory of files, a DICOMDIR or a single file, read
// through GDCM into the tool's one image model.
#ifndef QUORVEL_TOOLS_DICOM_IO_H
#define QUORVEL_TOOLS_DICOM_IO_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image.h"

namespace quorvel_tool {

// What a DICOM series adds to an image: where it came from and what `info` and `render`
// use of it.
struct DicomSeries {
  int index = 1, count = 1;  // its number in the input's list, and how many series it holds
  std::string uid, modality, description;
  int64_t number = -1;  // Series Number, -1 where there is none
  int64_t slices = 0;
  std::vector<std::string> transferSyntaxes;  // names, in order of first appearance
  double spacing = 0;                         // between slice positions; 0 for a single slice
  std::string spacingSource;                  // where the z size comes from
  double sliceThickness = 0;                  // as the files state it; 0 where they do not
  std::optional<double> windowCenter, windowWidth;
  std::string firstFile, lastFile;  // the slices at z = 0 and at the last z
};

// One line of the list of series in an input.
struct DicomSeriesEntry {
  int index = 0;
  int64_t number = -1;
  std::string uid, modality, description;
  int64_t slices = 0;
  std::string dimensions;  // "512 x 512 x 120", or the sizes found where they differ
};

// A directory, or a regular file with the DICM marker at byte 128 (DICOMDIR included).
// Opens nothing that is not a regular file.
bool IsDicomInput(const std::string& path);

// --series (a number from the list, or a Series Instance UID) and --strict, for every
// DICOM input the command reads. An empty series takes an input's only series.
void SelectDicomSeries(const std::optional<std::string>& series, bool strict);
bool DicomSeriesChosen();

// The series found in a DICOM input, in the order --series numbers them.
std::vector<DicomSeriesEntry> ListDicomSeries(const std::string& path);

// Reads one series as a 3-D image: slices sorted by their position along the slice normal,
// z spacing from those positions, the affine in RAS. See dicom_io.cc for what is refused.
Image ReadDicom(const std::string& path, const ReadOptions& options);

// The series' own window (Window Center/Width) in scaled units, if it has one.
bool DicomWindow(const Image& image, double* lower, double* upper);

// `info`'s lines about a DICOM series: name and value.
std::vector<std::pair<std::string, std::string>> DicomInfoLines(const Image& image);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_DICOM_IO_H
