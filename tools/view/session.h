// session.h -- the state behind `quorvel view`: one image, its atlas labels, the edit mask,
// its undo history (bounded by bytes) and its journal on disk. Every change goes through
// one session object under one lock, so that two pages on the same server see the same
// mask and lose no stroke; work that only reads the image is done outside the lock.
#ifndef QUORVEL_TOOLS_VIEW_SESSION_H
#define QUORVEL_TOOLS_VIEW_SESSION_H

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "image/geometry.h"
#include "image/histogram.h"
#include "image/image.h"
#include "image/label_table.h"
#include "image/picture.h"
#include "image/view.h"
#include "io/output_file.h"
#include "io/read_options.h"
#include "view/brush.h"
#include "view/journal.h"
#include "view/refusals.h"

namespace quorvel_tool {

struct ViewConfig {
  std::string image, labels, lut, mask;
  ReadOptions read;
  GeometryOptions geometry;
  uint64_t undoBytes = uint64_t(256) << 20;  // the undo and redo history, in bytes
  bool recover = false;  // apply an earlier session's journal at once
};

// What a slice request asks to see.
struct Look {
  char axis = 'z';
  int64_t index = 0;
  double lower = 0, upper = 0;  // window, scaled units
  bool atlas = true;            // the atlas labels under the edit mask
  float atlasOpacity = 0.3f;
  bool atlasOutline = false;    // the atlas's regions by their boundaries only
  float maskOpacity = 0.7f;
  bool maskOutline = false;
  bool tableColours = false;    // the edit mask in the colour table's colours, not its own
  std::array<bool, 256> hidden{};  // edit labels not shown
};

// A round brush dragged along points of a view, painting a label or erasing.
struct Stroke {
  char axis = 'z';
  int64_t index = 0;
  BrushPath path;
  uint8_t label = 1;
  bool erase = false;
};

class ViewSession {
 public:
  explicit ViewSession(const ViewConfig& config);

  nlohmann::json Info() const;
  // The slice as the library renders it: the grey image with the atlas labels at their
  // opacity, the edit mask laid over at its own, and with a preview, the brush over that.
  Picture Render(const Look& look, const Stroke* preview);
  nlohmann::json Apply(const Stroke& stroke);
  nlohmann::json Undo();
  nlohmann::json Redo();
  nlohmann::json Measure(bool improved);
  nlohmann::json Probe(char axis, int64_t index, int64_t column, int64_t row);
  nlohmann::json State();
  nlohmann::json Save();
  // An earlier session's unsaved work, found in the journal at start: applied, or put aside.
  nlohmann::json Recover();
  nlohmann::json Discard();
  // A line for the console when the server stops, saying where unsaved work is kept;
  // empty when there is none.
  std::string StopSummary();

 private:
  struct Change {
    std::vector<uint64_t> voxels;  // ascending, so that the journal keeps small differences
    std::vector<uint8_t> before, after;
    size_t Bytes() const { return voxels.capacity() * sizeof(uint64_t) + before.capacity() + after.capacity(); }
  };
  void LoadMask(const ViewConfig& config);
  void LoadJournal(bool recover);
  View ViewOf(char axis, int64_t index) const;
  // The edit mask's bytes that a plane shows, in screen order; the lock held.
  std::vector<uint8_t> EditPlane(const Plane& plane) const;
  // The stroke as mask bytes of its view, through the library's capture of a keyed picture.
  std::vector<uint8_t> StrokeBytes(const View& view, const Stroke& stroke) const;
  // The slice's grey with the atlas (bytes 0 where the edit mask shows, when filled).
  void RenderBase(const View& view, const Plane& plane, const Look& look, const std::vector<uint8_t>& shown,
                  Picture* picture) const;
  // Puts a change's bytes (after, or before when undoing) into the edit mask, keeps the
  // per-slice counts and moves the version on.
  void Write(const Change& change, bool forward);
  void Journalled(JournalEntry::Kind kind, const Change* change);
  void Push(Change change);
  void Trim();
  bool Step(std::deque<Change>* from, std::deque<Change>* to, bool forward, JournalEntry::Kind kind);
  void Replay(const JournalContents& contents);
  nlohmann::json StateLocked() const;

  std::mutex mutex_;
  Image image_;
  std::optional<Image> labels_;
  Layout labelLayout_;
  LabelTable table_;
  std::string maskPath_;
  OutputKind maskKind_ = OutputKind::kNiftiGz;
  Window defaultWindow_;
  Histogram histogram_;
  std::vector<uint8_t> edit_;                     // in the image's grid, x fastest
  std::vector<std::array<int64_t, 256>> counts_;  // voxels of each label, per z slice
  std::deque<Change> undo_, redo_;                // the newest at the back
  uint64_t historyBytes_ = 0, undoBytes_ = 0;
  uint64_t version_ = 0, savedVersion_ = 0;
  uint64_t unsaved_ = 0;  // changes, undos and redos since the mask was loaded or saved
  uint64_t base_ = 0;     // Digest of the mask as loaded or last saved
  Journal journal_;
  std::optional<JournalContents> pending_;  // an earlier session's work, not yet recovered
  bool replaying_ = false;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_SESSION_H
