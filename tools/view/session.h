// session.h -- the state behind `quorvel view`: one image, its atlas labels, the edit mask
// and its undo history. Every request goes through one session object, one at a time, so
// that two pages on the same server see the same mask and lose no stroke.
#ifndef QUORVEL_TOOLS_VIEW_SESSION_H
#define QUORVEL_TOOLS_VIEW_SESSION_H

#include <array>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/geometry.h"
#include "image/image.h"
#include "image/label_table.h"
#include "image/picture.h"
#include "image/view.h"
#include "io/output_file.h"
#include "io/read_options.h"

namespace quorvel_tool {

// A request that cannot be carried out as asked: HTTP 400, and nothing changes.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ViewConfig {
  std::string image, labels, lut, mask;
  ReadOptions read;
  GeometryOptions geometry;
};

// What a slice request asks to see.
struct Look {
  char axis = 'z';
  int64_t index = 0;
  double lower = 0, upper = 0;  // window, scaled units
  float opacity = 0.4f;
  bool atlas = true;  // the atlas labels under the edit mask
};

// A round brush dragged along points given in screen pixels of a view (a pixel spans
// [c, c + 1) x [r, r + 1)), with its radius in millimetres.
struct Stroke {
  char axis = 'z';
  int64_t index = 0;
  std::vector<std::array<double, 2>> points;
  double radiusMm = 2;
  uint8_t label = 1;
  bool erase = false;
};

class ViewSession {
 public:
  explicit ViewSession(const ViewConfig& config);

  nlohmann::json Info() const;
  // The slice as the library renders it: the edit mask composed over the atlas labels
  // (the edit mask wins), and with a preview, the brush stroke blended over that.
  Picture Render(const Look& look, const Stroke* preview);
  nlohmann::json Apply(const Stroke& stroke);
  nlohmann::json Undo();
  nlohmann::json Redo();
  nlohmann::json Measure(bool improved);
  nlohmann::json Probe(char axis, int64_t index, int64_t column, int64_t row);
  nlohmann::json State();
  nlohmann::json Save();

  // The largest request body any call needs: a slice's pixels as bytes, and room for JSON.
  size_t MaxBody() const;

 private:
  struct Change {
    std::vector<size_t> voxels;
    std::vector<uint8_t> before, after;
  };
  View ViewOf(char axis, int64_t index) const;
  std::vector<uint8_t> StrokeMask(const View& view, const Stroke& stroke, std::vector<uint8_t>* keyed,
                                  uint32_t* colour) const;
  // The edit mask's bytes that a plane shows, in screen order.
  std::vector<uint8_t> EditPlane(const Plane& plane) const;
  // Puts a change's bytes (after, or before when undoing) into the edit mask, recounts the
  // slices it touches and moves the version on.
  void Write(const Change& change, bool forward);
  void Commit(Change change);
  void Swap(std::vector<Change>* from, std::vector<Change>* to, bool forward);
  void Recount(int64_t z);
  nlohmann::json StateLocked() const;

  std::mutex mutex_;
  Image image_;
  std::optional<Image> labels_;
  Layout labelLayout_;
  LabelTable table_;
  std::string maskPath_;
  OutputKind maskKind_ = OutputKind::kNiftiGz;
  Window defaultWindow_;
  std::vector<uint8_t> edit_;                   // in the image's grid, x fastest
  std::vector<std::array<int64_t, 256>> counts_;  // marked voxels of each label, per z slice
  std::vector<Change> undo_, redo_;
  uint64_t version_ = 0, savedVersion_ = 0;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_SESSION_H
