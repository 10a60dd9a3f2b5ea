// session.cc -- the viewer's state and how it changes: a finished stroke captured from its
// keyed picture (E_PixelDataToMaskData, in session_render.cc), given its label
// (E_MergeMaskVolume) and composed over the edit mask (E_MakeOrderOfHighPriorityMask),
// erased with E_SetEqualMaskValue, measured with E_CalculateMaskVolume(ImprovedVersion);
// every change written to the journal before it is made, undo bounded by bytes.
#include "view/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/text.h"
#include "commands/common.h"
#include "image/library_calls.h"
#include "image/slices.h"
#include "image/window.h"
#include "io/image_io.h"
#include "quorvel.h"

namespace quorvel_tool {
namespace {

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// `name_mask.nii.gz` beside the image (beside a DICOM directory, not in it).
std::string DefaultMaskPath(const std::string& image) {
  std::string stem = image;
  while (stem.size() > 1 && stem.back() == '/') stem.pop_back();
  for (const std::string_view suffix : {".nii.gz", ".nii", ".hdr", ".hdr.gz"}) {
    if (EndsWith(stem, suffix)) {
      stem.resize(stem.size() - suffix.size());
      break;
    }
  }
  return stem + "_mask.nii.gz";
}

std::string MaskPathOf(const ViewConfig& config) {
  return config.mask.empty() ? DefaultMaskPath(config.image) : config.mask;
}

std::string When(int64_t seconds) {
  const time_t t = time_t(seconds);
  char text[64];
  struct tm local;
  if (!localtime_r(&t, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return "?";
  return text;
}

}  // namespace

ViewSession::ViewSession(const ViewConfig& config) : journal_(MaskPathOf(config) + ".journal") {
  maskPath_ = MaskPathOf(config);
  maskKind_ = CheckOutputName(maskPath_, LabelMapKinds());
  if (SameFile(maskPath_, config.image) || (!config.labels.empty() && SameFile(maskPath_, config.labels)))
    throw ToolError(kUsage, maskPath_ + ": the edit mask must not be an input image");
  undoBytes_ = config.undoBytes;
  // The server's threads read any slice of the image and the atlas at once: both whole.
  image_ = ReadImage(config.image, config.read);
  image_.ReadWhole();
  WarnNotes(image_, kShowing | kMeasuring);
  const Geometry& g = image_.geometry;
  if (g.dim[0] > 32768 || g.dim[1] > 32768 || g.dim[2] > 32768)
    throw ToolError(kUnsupported, image_.path + ": too large a slice to show");
  if (!config.lut.empty()) table_ = LabelTable::Load(config.lut);
  if (!config.labels.empty()) {
    labels_ = ReadImage(config.labels, config.read.LabelsFor(image_));
    labels_->ReadWhole();
    WarnNotes(*labels_, kShowing | kCombining);
    labelLayout_ = Align(image_, *labels_, config.geometry);
  }
  LoadMask(config);
  histogram_ = MakeHistogram(image_);
  // The default window: the one the file suggests (a DICOM series' Window Center/Width),
  // as `render` takes it, else the image's whole range.
  if (image_.defaultWindow) defaultWindow_ = *image_.defaultWindow;
  else defaultWindow_ = {histogram_.lowest, histogram_.highest > histogram_.lowest ? histogram_.highest
                                                                                   : histogram_.lowest + 1,
                         "the image's range"};
  LoadJournal(config.recover);
}

void ViewSession::LoadMask(const ViewConfig& config) {
  const Geometry& g = image_.geometry;
  edit_.assign(image_.Voxels(), 0);
  struct stat st;
  if (stat(maskPath_.c_str(), &st) == 0) {
    // An earlier edit: continued where it was left, on the image's grid.
    const Image mask = ReadImage(maskPath_, config.read.LabelsFor(image_));
    WarnNotes(mask, kCombining);
    const Layout layout = Align(image_, mask, config.geometry);
    for (int64_t z = 0; z < g.dim[2]; ++z)
      LabelBytePlane(mask, StoragePlane(g, layout, z), edit_.data() + size_t(z) * g.PlaneVoxels());
  }
  counts_.assign(size_t(g.dim[2]), {});
  const size_t plane = g.PlaneVoxels();
  for (size_t i = 0; i < edit_.size(); ++i) ++counts_[i / plane][edit_[i]];
  base_ = Digest(edit_.data(), edit_.size());
}

// A journal beside the mask is an earlier session's unsaved work: offered when it was
// written from this very mask, applied at once with --recover, put aside otherwise.
void ViewSession::LoadJournal(bool recover) {
  std::optional<JournalContents> found;
  try {
    found = Journal::Read(journal_.path());
  } catch (const ToolError& e) {
    Warn(std::string(e.what()) + "; it is kept as " + journal_.SetAside(".unreadable"));
    return;
  }
  if (!found) return;
  const Geometry& g = image_.geometry;
  const bool fits = found->dims[0] == g.dim[0] && found->dims[1] == g.dim[1] && found->dims[2] == g.dim[2] &&
                    found->base == base_;
  if (!fits) {
    Warn(journal_.path() + ": written from another state of " + maskPath_ + "; it is kept as " +
         journal_.SetAside(".old"));
    return;
  }
  if (found->entries.empty()) {
    journal_.Remove();
    return;
  }
  const std::string what = std::to_string(found->entries.size()) + " unsaved changes of " + When(found->began) +
                           " in " + journal_.path();
  if (recover) {
    Replay(*found);
    Warn("recovered " + what + " (not yet saved)");
  } else {
    pending_ = std::move(found);
    Warn(what + ": the page offers to recover them, or start with --recover");
  }
}

// The journal's entries done again in order, as they were first done; the history is
// bounded only once they are all in, so that each undo finds the change it undid. The
// journal goes on after the last entry that fits.
void ViewSession::Replay(const JournalContents& contents) {
  const uint64_t budget = undoBytes_;
  undoBytes_ = std::numeric_limits<uint64_t>::max();
  replaying_ = true;
  size_t done = 0;
  for (const JournalEntry& entry : contents.entries) {
    if (entry.kind == JournalEntry::kChange) {
      bool fits = true;
      for (size_t k = 0; k < entry.voxels.size() && fits; ++k)
        fits = entry.voxels[k] < edit_.size() && edit_[size_t(entry.voxels[k])] == entry.before[k];
      if (!fits) break;
      Change change{entry.voxels, entry.before, entry.after};
      Write(change, true);
      Push(std::move(change));
    } else {
      const bool undo = entry.kind == JournalEntry::kUndo;
      if (!Step(undo ? &undo_ : &redo_, undo ? &redo_ : &undo_, !undo, entry.kind)) break;
    }
    ++done;
  }
  replaying_ = false;
  if (done < contents.entries.size())
    Warn(journal_.path() + ": " + std::to_string(contents.entries.size() - done) +
         " changes do not fit the mask and were left out");
  undoBytes_ = budget;
  Trim();
  unsaved_ = done;
  journal_.Continue(done ? contents.entries[done - 1].end : kJournalHeaderBytes);
}

// A change made: the newest undo step; redo steps are gone.
void ViewSession::Push(Change change) {
  change.voxels.shrink_to_fit();
  change.before.shrink_to_fit();
  change.after.shrink_to_fit();
  for (const Change& c : redo_) historyBytes_ -= c.Bytes();
  redo_.clear();
  historyBytes_ += change.Bytes();
  undo_.push_back(std::move(change));
  Trim();
}

void ViewSession::Write(const Change& change, bool forward) {
  const size_t plane = image_.geometry.PlaneVoxels();
  for (size_t k = 0; k < change.voxels.size(); ++k) {
    const size_t v = size_t(change.voxels[k]);
    const uint8_t from = forward ? change.before[k] : change.after[k], to = forward ? change.after[k] : change.before[k];
    auto& counts = counts_[v / plane];
    --counts[from];
    ++counts[to];
    edit_[v] = to;
  }
  ++version_;
}

// Writes the entry to the journal (begun with the first change after a load or a save)
// before the change is made; a failure leaves the mask as it was.
void ViewSession::Journalled(JournalEntry::Kind kind, const Change* change) {
  if (replaying_) return;  // the entries are in the journal already
  if (!journal_.open()) journal_.Begin(image_.geometry.dim, base_);
  JournalEntry entry;
  entry.kind = kind;
  if (change) {
    entry.voxels = change->voxels;
    entry.before = change->before;
    entry.after = change->after;
  }
  journal_.Append(entry);
  ++unsaved_;
}

// The oldest undo steps go first, then the furthest redo steps, until the history fits.
void ViewSession::Trim() {
  while (historyBytes_ > undoBytes_ && !(undo_.empty() && redo_.empty())) {
    std::deque<Change>& from = undo_.empty() ? redo_ : undo_;
    historyBytes_ -= from.front().Bytes();
    from.pop_front();
  }
}

bool ViewSession::Step(std::deque<Change>* from, std::deque<Change>* to, bool forward, JournalEntry::Kind kind) {
  if (from->empty()) return false;
  Journalled(kind, nullptr);
  Write(from->back(), forward);
  to->push_back(std::move(from->back()));
  from->pop_back();
  return true;
}

nlohmann::json ViewSession::Apply(const Stroke& stroke) {
  if (stroke.label == 0 && !stroke.erase) throw BadRequest("paint with a label from 1 to 255");
  const View view = ViewOf(stroke.axis, stroke.index);
  if (stroke.ball) {
    const std::vector<size_t> voxels = BallStroke(view, stroke);  // the image alone: no lock needed
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) throw Conflict("recover or discard the earlier session's changes first");
    return Commit(ChangeOf(voxels, stroke.label, stroke.erase));
  }
  const Geometry& g = image_.geometry;
  const Plane plane = PlaneOf(view, g, OwnLayout(g));
  const int32_t w = int32_t(plane.width), h = int32_t(plane.height);
  std::vector<uint8_t> marked = StrokeBytes(view, stroke);  // the image alone: no lock needed

  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_) throw Conflict("recover or discard the earlier session's changes first");
  std::vector<uint8_t> before = EditPlane(plane);
  std::vector<uint8_t> after(plane.Pixels());
  if (stroke.erase) {
    // The bytes under the brush, in a row of their own, erased as marked bytes.
    std::vector<size_t> under;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < marked.size(); ++i)
      if (marked[i]) {
        under.push_back(i);
        bytes.push_back(before[i]);
      }
    after = before;
    if (!bytes.empty()) {
      uint8_t* row = bytes.data();
      E_SetEqualMaskValue(&row, 0, int32_t(bytes.size()), 1, 1);
    }
    for (size_t k = 0; k < under.size(); ++k) after[under[k]] = bytes[k];
  } else {
    // The stroke's mask given the label, then composed over the edit mask: the stroke wins.
    std::vector<uint8_t> labelled(marked.size());
    uint8_t* source = marked.data();
    uint8_t** sources[1] = {&source};
    uint8_t* target = labelled.data();
    E_MergeMaskVolume(sources, &target, stroke.label, 1, w, h, 1);
    uint8_t* planes[2] = {labelled.data(), before.data()};
    E_MakeOrderOfHighPriorityMask(planes, 2, after.data(), w, h);
  }
  // The changed voxels in ascending order (small differences in the journal): the plane walked along its slower voxel axis
  // outside, each axis in the direction its voxel index grows.
  Change change;
  const bool rowsOutside = std::llabs(plane.rowStride) >= std::llabs(plane.colStride);
  const int64_t outer = rowsOutside ? plane.height : plane.width, inner = rowsOutside ? plane.width : plane.height;
  const bool outerUp = (rowsOutside ? plane.rowStride : plane.colStride) > 0;
  const bool innerUp = (rowsOutside ? plane.colStride : plane.rowStride) > 0;
  for (int64_t a = 0; a < outer; ++a)
    for (int64_t b = 0; b < inner; ++b) {
      const int64_t u = outerUp ? a : outer - 1 - a, v = innerUp ? b : inner - 1 - b;
      const int64_t r = rowsOutside ? u : v, c = rowsOutside ? v : u;
      const size_t i = size_t(r * plane.width + c);
      if (before[i] == after[i]) continue;
      change.voxels.push_back(uint64_t(plane.Index(c, r)));
      change.before.push_back(before[i]);
      change.after.push_back(after[i]);
    }
  return Commit(std::move(change));
}

nlohmann::json ViewSession::Undo() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_) throw Conflict("recover or discard the earlier session's changes first");
  Step(&undo_, &redo_, false, JournalEntry::kUndo);
  return StateLocked();
}

nlohmann::json ViewSession::Redo() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_) throw Conflict("recover or discard the earlier session's changes first");
  Step(&redo_, &undo_, true, JournalEntry::kRedo);
  return StateLocked();
}

nlohmann::json ViewSession::Measure(bool improved) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Geometry& g = image_.geometry;
  if (!g.VoxelSizeUsable()) throw BadRequest("the image's voxel size is unusable");
  const float spacing[3] = {float(g.voxel[0]), float(g.voxel[1]), float(g.voxel[2])};
  const double unit3 = g.mmPerUnit * g.mmPerUnit * g.mmPerUnit;
  nlohmann::json rows = nlohmann::json::array();
  std::vector<int64_t> perSlice(counts_.size()), any(counts_.size(), 0);
  for (int label = 1; label < 256; ++label) {
    int64_t voxels = 0;
    for (size_t z = 0; z < counts_.size(); ++z) {
      perSlice[z] = counts_[z][size_t(label)];
      any[z] += perSlice[z];
      voxels += perSlice[z];
    }
    if (voxels == 0) continue;
    const LibraryVolume v = VolumeFromCounts(perSlice, spacing, improved);
    rows.push_back({{"label", label}, {"name", table_.Name(label)}, {"voxels", voxels}, {"slices", v.nonEmpty},
                    {"mm3", v.volume * unit3}, {"ml", v.volume * unit3 / 1000}});
  }
  const LibraryVolume total = VolumeFromCounts(any, spacing, improved);
  int64_t voxels = 0;
  for (int64_t c : any) voxels += c;
  return {{"variant", improved ? "improved" : "simple"},
          {"rows", rows},
          {"total", {{"voxels", voxels}, {"slices", total.nonEmpty}, {"mm3", total.volume * unit3},
                     {"ml", total.volume * unit3 / 1000}}},
          {"version", version_}};
}

nlohmann::json ViewSession::Probe(char axis, int64_t index, int64_t column, int64_t row) {
  const View view = ViewOf(axis, index);
  const Geometry& g = image_.geometry;
  if (column < 0 || column >= view.width || row < 0 || row >= view.height) throw BadRequest("pixel out of range");
  const int64_t voxel = PlaneOf(view, g, OwnLayout(g)).Index(column, row);
  const int64_t ijk[3] = {voxel % g.dim[0], voxel / g.dim[0] % g.dim[1], voxel / (g.dim[0] * g.dim[1])};
  double world[3];
  for (int r = 0; r < 3; ++r)
    world[r] = (g.affine[r][0] * double(ijk[0]) + g.affine[r][1] * double(ijk[1]) + g.affine[r][2] * double(ijk[2]) +
                g.affine[r][3]) * g.mmPerUnit;
  const double value = image_.Visit([&](const auto* v) { return image_.Scaled(double(v[voxel])); });
  nlohmann::json out = {{"voxel", {ijk[0], ijk[1], ijk[2]}},
                        {"world", {world[0], world[1], world[2]}},
                        {"value", std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr)},
                        {"unit", image_.valueUnit}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out["mask"] = edit_[size_t(voxel)];
  }
  if (labels_) {
    const int64_t at = labelLayout_.base + ijk[0] * labelLayout_.stride[0] + ijk[1] * labelLayout_.stride[1] +
                       ijk[2] * labelLayout_.stride[2];
    Plane one;
    one.width = one.height = 1;
    one.base = at;
    int64_t label = 0;
    LabelPlane(*labels_, one, &label);
    out["label"] = label;
    out["labelName"] = label ? table_.Name(label) : "";
  }
  return out;
}

nlohmann::json ViewSession::StateLocked() const {
  nlohmann::json state = {{"version", version_}, {"dirty", version_ != savedVersion_}, {"undo", undo_.size()},
                          {"redo", redo_.size()}, {"mask", maskPath_},   {"unsaved", unsaved_},
                          {"journal", journal_.path()}, {"recovery", nullptr}};
  if (pending_) state["recovery"] = {{"changes", pending_->entries.size()}, {"began", When(pending_->began)}};
  return state;
}

nlohmann::json ViewSession::State() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StateLocked();
}

nlohmann::json ViewSession::Save() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_) throw Conflict("recover or discard the earlier session's changes first");
  WriteLabelMap(maskPath_, maskKind_, image_, edit_.data());
  savedVersion_ = version_;
  base_ = Digest(edit_.data(), edit_.size());
  unsaved_ = 0;
  journal_.Remove();
  return StateLocked();
}

nlohmann::json ViewSession::Recover() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pending_) throw Conflict("there is no earlier session's work to recover");
  const JournalContents contents = std::move(*pending_);
  pending_.reset();
  Replay(contents);
  return StateLocked();
}

nlohmann::json ViewSession::Discard() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pending_) throw Conflict("there is no earlier session's work to discard");
  pending_.reset();
  nlohmann::json state = StateLocked();
  state["keptAs"] = journal_.SetAside(".discarded");
  return state;
}

std::string ViewSession::StopSummary() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_)
    return "the earlier session's " + std::to_string(pending_->entries.size()) + " unsaved changes stay in " +
           journal_.path() + "; --recover applies them";
  if (unsaved_ == 0) return "";
  return std::to_string(unsaved_) + " unsaved changes are kept in " + journal_.path() + "; start again with --mask " +
         maskPath_ + " --recover to apply them, then save";
}

}  // namespace quorvel_tool
