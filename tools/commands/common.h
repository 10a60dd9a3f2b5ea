// common.h -- what the commands share of their options and their output: option values
// kept as text until checked, the options that say how inputs are read and how grids
// meet, and the warnings printed once each on stderr.
#ifndef QUORVEL_TOOLS_COMMANDS_COMMON_H
#define QUORVEL_TOOLS_COMMANDS_COMMON_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "commands/command.h"
#include "image/geometry.h"
#include "image/image.h"
#include "io/read_options.h"

namespace quorvel_tool {

// An option's value kept as text until it is checked (options.h), so that an empty or
// out-of-range value is a usage error naming the option, never a silent default.
struct Text {
  std::string value;
  CLI::Option* option = nullptr;
  bool given() const { return option && option->count() > 0; }
};
CLI::Option* AddText(CLI::App* app, Text* text, const std::string& name, const std::string& help,
                     const std::string& metavar);

// `option` given without what it needs is a usage error.
void Requires(const Text& option, const std::string& name, bool present, const std::string& other);

// How inputs are read: --series and --strict for DICOM, --volume for 4-D images.
struct ReadTexts {
  Text series, volume;
  bool strict = false;
};
void AddSeriesOptions(CLI::App* app, ReadTexts* texts);
void AddVolumeOption(CLI::App* app, ReadTexts* texts);
ReadOptions ParseReadOptions(const ReadTexts& texts, const GlobalOptions& global);

// How grids meet: --geometry-tolerance and --ignore-geometry.
struct GeometryTexts {
  Text tolerance;
  bool ignore = false;
};
void AddGeometryOptions(CLI::App* app, GeometryTexts* texts);
GeometryOptions ParseGeometryOptions(const GeometryTexts& texts);

// The notes of an image that concern `uses`, as "PATH: note".
std::vector<std::string> NotesFor(const Image& image, unsigned uses);
// Prints each line as "warning: ..." on stderr, once per process (results alone go to
// stdout).
void Warn(const std::vector<std::string>& lines);
void Warn(const std::string& line);
// Both: the notes of an image that concern what a command does.
void WarnNotes(const Image& image, unsigned uses);
// What a command did besides its results (the file it wrote, the window it chose) as one
// line on stderr, so that stdout holds results alone and can carry a PNG (-o -).
void Tell(const std::string& line);
// -q: neither warnings nor what Tell says reach stderr (errors still do; the machine
// formats still carry the warnings).
void SetQuiet(bool quiet);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_COMMANDS_COMMON_H
