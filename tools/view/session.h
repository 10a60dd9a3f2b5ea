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
#include "image/value_range.h"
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
  uint64_t grow = 0;            // the grow preview to draw over the mask, by its number (0: none)
};

// Which voxels a brush or a grow may take by their scaled value: any, those in a range, or
// those within a half width of the value at one voxel (under the stroke's first point, or
// the grow's seed).
struct ValueLimit {
  enum Kind { kAny, kRange, kAround } kind = kAny;
  ValueRange range;
  double halfWidth = 0;
};

// A round brush dragged along points of a view, painting a label or erasing.
struct Stroke {
  char axis = 'z';
  int64_t index = 0;
  BrushPath path;
  uint8_t label = 1;
  bool erase = false;
  ValueLimit limit;
  bool ball = false;  // a ball in mm through the slice and those beside it, not a disc on it
};

// A region grown from a seed voxel (the file's voxels), previewed before it is accepted.
// The work is bounded: the region stays within a box that reaches at least reachMm from the
// seed along each voxel axis (whole voxels), and stops (whole layers kept) before it passes
// maxVoxels, so that a click on a large region costs no more than these allow.
struct GrowAsk {
  std::array<int64_t, 3> seed{0, 0, 0};
  ValueLimit limit;  // a range, or the seed's value +- a half width
  int connectivity = 6;
  uint8_t label = 1;
  double reachMm = 100;
  int64_t maxVoxels = 1000000;
};

class ViewSession {
 public:
  explicit ViewSession(const ViewConfig& config);

  nlohmann::json Info() const;
  // The slice as the library renders it: the grey image with the atlas labels at their
  // opacity, the edit mask laid over at its own, and with a preview, the brush over that.
  Picture Render(const Look& look, const Stroke* preview);
  nlohmann::json Apply(const Stroke& stroke);
  // Grows a region and keeps it as the preview (replacing any other): its number, voxels
  // and volume. Accepting it is one change, undone as one; cancelling it changes nothing.
  nlohmann::json Grow(const GrowAsk& ask);
  nlohmann::json AcceptGrow(uint64_t preview);
  nlohmann::json CancelGrow();
  // Fills the label between the slices it is painted on, across the view's plane: one change.
  nlohmann::json Interpolate(char axis, uint8_t label);
  // The label's connected components, largest first, at most `listed` of them listed.
  nlohmann::json Components(uint8_t label, int connectivity, size_t listed);
  // The image's scaled values under each label of the edit mask.
  nlohmann::json Statistics();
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
  struct GrowPreview {
    uint64_t number = 0;
    uint8_t label = 1;
    std::vector<size_t> voxels;  // ascending
    std::vector<uint64_t> bits;  // one per voxel of the image: whether it is in the region
  };
  void LoadMask(const ViewConfig& config);
  void LoadJournal(bool recover);
  View ViewOf(char axis, int64_t index) const;
  // The edit mask's bytes that a plane shows, in screen order; the lock held.
  std::vector<uint8_t> EditPlane(const Plane& plane) const;
  // The stroke as mask bytes of its view, through the library's capture of a keyed picture.
  std::vector<uint8_t> StrokeBytes(const View& view, const Stroke& stroke) const;
  void LimitToRange(const View& view, const Stroke& stroke, uint8_t* covered) const;
  // The slice's grey with the atlas (bytes 0 where the edit mask shows, when filled).
  void RenderBase(const View& view, const Plane& plane, const Look& look, const std::vector<uint8_t>& shown,
                  Picture* picture) const;
  // Puts a change's bytes (after, or before when undoing) into the edit mask, keeps the
  // per-slice counts and moves the version on.
  void Write(const Change& change, bool forward);
  // The change that paints the voxels (ascending) with a label over what they hold (or,
  // erasing, clears them), through the library on their bytes in a row of their own; the
  // lock held.
  Change ChangeOf(const std::vector<size_t>& voxels, uint8_t label, bool erase) const;
  // Journals, makes and keeps as an undo step a change (nothing when it changes nothing);
  // the state with the voxels changed.
  nlohmann::json Commit(Change change);
  // The voxels a 3-D stroke covers, limited by its value limit; no lock needed.
  std::vector<size_t> BallStroke(const View& view, const Stroke& stroke) const;
  // A value limit made a range: around the value at `voxel`.
  ValueRange RangeOf(const ValueLimit& limit, const std::array<int64_t, 3>& voxel) const;
  // The voxel of a view's pixel.
  std::array<int64_t, 3> VoxelOfPixel(const View& view, int64_t column, int64_t row) const;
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
  std::optional<GrowPreview> grow_;
  uint64_t grows_ = 0;  // grow previews made, which number them
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_SESSION_H
