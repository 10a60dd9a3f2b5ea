// registry.cc -- the commands in the order the help lists them.
#include "commands/command.h"

namespace quorvel_tool {

std::vector<Command> RegisterCommands(CLI::App& app, const GlobalOptions& global) {
  return {RegisterInfo(app, global),    RegisterRender(app, global),  RegisterMosaic(app, global),
          RegisterVolume(app, global),  RegisterLabels(app, global),  RegisterCapture(app, global),
          RegisterMerge(app, global),   RegisterCompose(app, global), RegisterRelabel(app, global),
          RegisterGrow(app, global),    RegisterInterpolate(app, global), RegisterComponents(app, global),
          RegisterDemo(app, global)};
}

}  // namespace quorvel_tool
