// command.h -- the tool's subcommands. Each registers its own options on the command line
// beside its code and returns what runs it once the line is parsed; main only builds the
// app, registers them and maps failures to exit codes.
#ifndef QUORVEL_TOOLS_COMMANDS_COMMAND_H
#define QUORVEL_TOOLS_COMMANDS_COMMAND_H

#include <cstdint>
#include <functional>
#include <vector>

#include "base/size.h"

namespace CLI {
class App;
}

namespace quorvel_tool {

// What the options before the command (or anywhere, for --max-memory) set for all of them.
// main owns it; commands read it when they run.
struct GlobalOptions {
  uint64_t maxBytes = DefaultMemoryLimit();  // --max-memory: what one input may claim
};

struct Command {
  CLI::App* app = nullptr;    // the subcommand, to tell which one was chosen
  std::function<int()> run;   // runs it once the line is parsed; failures are thrown
};

// Every command, in the order the help lists them: info, render, mosaic, volume, labels,
// capture, merge, compose, relabel, grow, interpolate, components, demo (`view` registers
// itself, from view/).
std::vector<Command> RegisterCommands(CLI::App& app, const GlobalOptions& global);

Command RegisterInfo(CLI::App& app, const GlobalOptions& global);
Command RegisterRender(CLI::App& app, const GlobalOptions& global);
Command RegisterMosaic(CLI::App& app, const GlobalOptions& global);
Command RegisterVolume(CLI::App& app, const GlobalOptions& global);
Command RegisterLabels(CLI::App& app, const GlobalOptions& global);
Command RegisterCapture(CLI::App& app, const GlobalOptions& global);
Command RegisterMerge(CLI::App& app, const GlobalOptions& global);
Command RegisterCompose(CLI::App& app, const GlobalOptions& global);
Command RegisterRelabel(CLI::App& app, const GlobalOptions& global);
Command RegisterGrow(CLI::App& app, const GlobalOptions& global);
Command RegisterInterpolate(CLI::App& app, const GlobalOptions& global);
Command RegisterComponents(CLI::App& app, const GlobalOptions& global);
Command RegisterDemo(CLI::App& app, const GlobalOptions& global);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_COMMANDS_COMMAND_H
