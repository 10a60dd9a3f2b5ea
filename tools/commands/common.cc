// common.cc -- the shared options and warnings.
#include "commands/common.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>

#include "commands/options.h"

namespace quorvel_tool {

// Gives the subcommands a common way to take options and to report. Options are first collected as
// plain text; the Parse functions later check that text and build typed settings, so bad values
// surface when a command runs. Messages go to standard error and share one process-wide quiet
// switch, which silences both progress lines and warnings.
CLI::Option* AddText(CLI::App* app, Text* text, const std::string& name, const std::string& help,
                     const std::string& metavar) {
  // CLI11 stores a reference to the value, so text must stay at the same address until parsing is
  // done.
  text->option = app->add_option(name, text->value, help);
  if (!metavar.empty()) text->option->type_name(metavar);
  return text->option;
}

// Passes when the option was not given at all; only its use without the thing it depends on is an
// error.
void Requires(const Text& option, const std::string& name, bool present, const std::string& other) {
  if (option.given() && !present) throw ToolError(kUsage, name + " needs " + other);
}

void AddSeriesOptions(CLI::App* app, ReadTexts* texts) {
  AddText(app, &texts->series, "--series", "The series of a DICOM input to read (`quorvel info DIR` lists them)",
          "N|UID");
  app->add_flag("--strict", texts->strict, "Refuse a DICOM series whose slice spacing varies or whose slices are tilted");
}

void AddVolumeOption(CLI::App* app, ReadTexts* texts) {
  AddText(app, &texts->volume, "--volume", "Which 3-D volume of a 4-D image (default 0)", "N");
}

// Options that were not given keep the defaults of ReadOptions; the memory limit comes from the
// global options instead.
ReadOptions ParseReadOptions(const ReadTexts& texts, const GlobalOptions& global) {
  ReadOptions options;
  options.maxBytes = global.maxBytes;
  options.strict = texts.strict;
  if (texts.series.given()) {
    // An explicit empty value differs from an absent option and is refused, not taken as no
    // choice.
    if (texts.series.value.empty()) throw ToolError(kUsage, "--series: '' is neither a number nor a UID");
    options.series = texts.series.value;
  }
  if (texts.volume.given()) options.volume = ParseInteger("--volume", texts.volume.value, 0, INT64_MAX);
  return options;
}

void AddGeometryOptions(CLI::App* app, GeometryTexts* texts) {
  AddText(app, &texts->tolerance, "--geometry-tolerance",
          "Grids match within T of a voxel (default 1e-3) and R in rotation (1e-4)", "T[,R]");
  app->add_flag("--ignore-geometry", texts->ignore, "Pair voxels by index where grids differ (a warning)");
}

GeometryOptions ParseGeometryOptions(const GeometryTexts& texts) {
  GeometryOptions geometry;
  if (texts.tolerance.given()) ParseTolerance("--geometry-tolerance", texts.tolerance.value, &geometry);
  geometry.ignore = texts.ignore;
  return geometry;
}

// Both arguments are bit sets, and a note is kept if they share at least one bit: asking for two
// uses returns notes that concern either.
std::vector<std::string> NotesFor(const Image& image, unsigned uses) {
  std::vector<std::string> lines;
  for (const Note& note : image.notes)
    if (note.uses & uses) lines.push_back(image.path + ": " + note.text);
  return lines;
}

void Warn(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) Warn(line);
}

namespace {
// Atomic, so that threads may report while another changes the switch.
std::atomic<bool> g_quiet{false};
}  // namespace

void SetQuiet(bool quiet) { g_quiet = quiet; }

void Tell(const std::string& line) {
  if (!g_quiet) std::fprintf(stderr, "%s\n", line.c_str());
}

void Warn(const std::string& line) {
  // Returns before the line is remembered, so a warning suppressed now can still appear once quiet
  // is turned off.
  if (g_quiet) return;
  // Once per process: an input read twice (an image that is also its own label map, say)
  // has its notes said once.
  static std::mutex mutex;
  static std::set<std::string> said;
  // Held through both the lookup and the print, so two threads cannot both find the same line new.
  const std::lock_guard<std::mutex> lock(mutex);
  // insert reports true only when the line was not in the set yet.
  if (said.insert(line).second) std::fprintf(stderr, "warning: %s\n", line.c_str());
}

void WarnNotes(const Image& image, unsigned uses) { Warn(NotesFor(image, uses)); }

}  // namespace quorvel_tool
