// source.h -- what the DICOM reader keeps of a series for a Segmentation drawn on it: the
// patient, study and frame of reference as stored, and each slice's instance.
#ifndef QUORVEL_TOOLS_IO_DICOM_SOURCE_H
#define QUORVEL_TOOLS_IO_DICOM_SOURCE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"

namespace quorvel_tool {
namespace dicom {

struct DicomSource : ImageSource {
  std::vector<std::pair<uint32_t, std::string>> study;  // (tag, value) as stored, character set first
  std::string seriesUid;
  // Each slice in z order: its instance, and its frame (from 1) in a multi-frame one, 0
  // where the slice is the whole instance (or a mosaic's tile).
  struct Instance {
    std::string sopClass, sopInstance;
    int64_t frame = 0;
  };
  std::vector<Instance> slices;
};

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_SOURCE_H
