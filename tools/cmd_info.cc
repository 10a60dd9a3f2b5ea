// cmd_info.cc -- `quorvel info`: what the header says, from the header alone, and what in
// it deserves a second look.
#include <cmath>
#include <cstdio>

#include "commands.h"
#include "dicom_io.h"
#include "nifti2_io.h"

namespace quorvel_tool {

namespace {

// A DICOM input's series, one line each, in the order --series numbers them.
void ListSeries(const std::string& path, const std::vector<DicomSeriesEntry>& all) {
  // The count printed here is above 1, because Info calls this only when the listing holds more
  // than one series.
  std::printf("%s\n  format       DICOM, %zu series: choose one with --series N or --series UID\n", path.c_str(), all.size());
  std::printf("  %6s  %6s  %-8s  %6s  %-16s  %-28s  %s\n", "series", "number", "modality", "slices", "dimensions",
              "description", "uid");
  // A negative number marks a series without one and prints as a dash. The temporary string from
  // to_string lives until the end of the printf statement, so its c_str() stays valid for the
  // call.
  for (const DicomSeriesEntry& e : all)
    std::printf("  %6d  %6s  %-8s  %6lld  %-16s  %-28s  %s\n", e.index,
                e.number >= 0 ? std::to_string(e.number).c_str() : "-", e.modality.c_str(), (long long)e.slices,
                e.dimensions.c_str(), e.description.c_str(), e.uid.c_str());
}

}  // namespace

int Info(const std::string& path) {
  // Without a chosen series, an input holding several is only listed and the command ends with
  // success. An input with a single series falls through to the full report below.
  if (IsDicomInput(path) && !DicomSeriesChosen()) {
    const std::vector<DicomSeriesEntry> all = ListDicomSeries(path);
    if (all.size() > 1) {
      ListSeries(path, all);
      return kOk;
    }
  }
  const Image image = ReadImage(path, {false, 0});
  const Geometry& g = image.geometry;
  std::printf("%s\n", image.path.c_str());
  if (image.dicom)
    std::printf("  format       DICOM\n");
  else
    std::printf("  format       NIfTI-%d\n", image.niftiVersion);
  for (const auto& [name, value] : DicomInfoLines(image)) std::printf("  %-12s %s\n", name.c_str(), value.c_str());
  if (image.volumes > 1)
    std::printf("  dimensions   %s x %lld volumes\n", g.DimensionsText().c_str(), (long long)image.volumes);
  else
    std::printf("  dimensions   %s\n", g.DimensionsText().c_str());
  std::printf("  datatype     %s\n", image.typeName.c_str());
  std::printf("  voxel size   %g x %g x %g %s\n", g.voxel[0], g.voxel[1], g.voxel[2], g.units.c_str());
  // With slope 2 and intercept -1024, for example, a stored 100 stands for the value -824.
  if (image.scaled)
    std::printf("  scaling      value = %g * stored + %g\n", image.slope, image.intercept);
  else
    std::printf("  scaling      none (values as stored)\n");
  nifti_dmat44 m;
  // The geometry keeps three affine rows while the NIfTI library takes a full 4 x 4 matrix, so the
  // last row is filled in as 0 0 0 1.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m.m[r][c] = r < 3 ? g.affine[r][c] : (c == 3 ? 1 : 0);
  int codes[3];
  // Yields one code for each voxel axis i, j and k: the anatomical direction closest to the one in
  // which that index grows. An oblique affine is therefore reported by its nearest directions.
  nifti_dmat44_to_orientation(m, &codes[0], &codes[1], &codes[2]);
  std::printf("  orientation  %s, %s, %s\n", nifti_orientation_string(codes[0]), nifti_orientation_string(codes[1]),
              nifti_orientation_string(codes[2]));
  std::printf("  affine       (%s)\n", g.affineSource);
  for (int r = 0; r < 3; ++r)
    std::printf("               %10.4f %10.4f %10.4f %10.4f\n", g.affine[r][0], g.affine[r][1], g.affine[r][2],
                g.affine[r][3]);
  // The warnings from here on go to standard output with the rest of the report and leave the exit
  // code at kOk.
  for (const std::string& note : image.headerNotes) std::printf("warning: %s\n", note.c_str());
  if (g.units == "unknown") std::printf("warning: the header gives no spatial unit; millimetres are assumed\n");
  // The comparison is exact, so 1.001 passes without a warning, while a scan that really has 1 x 1
  // x 1 voxels is warned about too.
  if (g.voxel[0] == 1 && g.voxel[1] == 1 && g.voxel[2] == 1)
    std::printf("warning: the voxel size is 1 x 1 x 1, often a placeholder: check it before measuring\n");
  if (g.dim[2] == 1)
    std::printf("warning: a single slice: its z size (%g) is probably a slice thickness, not a spacing between slices\n",
                g.voxel[2]);
  return kOk;
}

}  // namespace quorvel_tool
