// app.h -- the quorvel command line as one object: the app with its global options and
// every command registered, for main to parse and run and for the manual page and shell
// completion to be written from.
#ifndef QUORVEL_TOOLS_APP_H
#define QUORVEL_TOOLS_APP_H

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"

namespace quorvel_tool {

struct ToolApp {
  CLI::App app;
  GlobalOptions global;
  bool version = false;
  bool quiet = false;  // -q: errors alone on stderr
  std::string maxMemory;
  CLI::Option* maxMemoryOption = nullptr;
  std::vector<Command> commands;  // in the order the help lists them
};

std::unique_ptr<ToolApp> BuildApp();

// What every page of help says about how the tool ends.
constexpr const char* kExitCodes =
    "Exit codes: 0 success, 2 bad command line, 3 unreadable input, 4 unsupported data or out of memory,\n"
    "5 inputs that do not fit together (grids, dimensions, slice, volume), 6 output not written.";

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_APP_H
