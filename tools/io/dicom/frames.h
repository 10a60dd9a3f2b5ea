// frames.h -- one file's pixel data turned into the slices a read wants: native data read
// straight from the file (in this process), anything else decoded (in a decoding child,
// decoders.cc). Shared by decode.cc, which does it, and decoders.cc, which runs it.
#ifndef QUORVEL_TOOLS_IO_DICOM_FRAMES_H
#define QUORVEL_TOOLS_IO_DICOM_FRAMES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/dicom/arrange.h"

namespace quorvel_tool {
namespace dicom {

// A buffer kept from file to file: grown where a file needs more, never zero-filled, since
// every byte a file's slices are taken from is written first.
class Scratch {
 public:
  char* Get(size_t n, const std::string& path);

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// What a decoding passes from one file to the next.
struct Scratches {
  Scratch file, pixels, tile;
};

// One slice wanted from a file: its frame (a mosaic's tile), its index along z, and where
// its plane goes.
struct Wanted {
  int64_t frame = 0;
  size_t z = 0;
  uint8_t* to = nullptr;
};

// The bytes of one slice's plane: stored samples, or float32 where `toFloat`.
size_t PlaneBytes(const FileFacts& f, bool toFloat);

// Whether a file's pixel data is read in this process: native and not deflated, so that
// nothing but this reader's own checked copies touches it.
bool ReadHere(const FileFacts& f);

// The wanted slices of a file ReadHere takes, from its pixel data's own bytes (only the
// frames wanted are read).
void ReadNativeSlices(const FileFacts& f, const std::vector<Wanted>& wanted, const Volume& v, bool toFloat,
                      uint64_t maxBytes, Scratches* scratch);

// The wanted slices of any file, its pixel data decoded whole: what a decoding child runs.
void DecodeSlices(const FileFacts& f, const std::vector<Wanted>& wanted, const Volume& v, bool toFloat,
                  uint64_t maxBytes, Scratches* scratch);

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_FRAMES_H
