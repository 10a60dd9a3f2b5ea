// app.cc -- the command line's app, its global options and its commands.
#include "app.h"

#include "view/server.h"

namespace quorvel_tool {

// Assembles the command line and returns it unparsed. The options are bound to fields of the
// heap-allocated ToolApp, so parsing writes straight into it and the object must outlive both
// parsing and the chosen command's run.
std::unique_ptr<ToolApp> BuildApp() {
  auto tool = std::make_unique<ToolApp>();
  CLI::App& app = tool->app;
  app.name("quorvel");
  app.description(std::string("quorvel: render, edit and measure label volumes (NIfTI, DICOM, PNG) with the Quorvel "
                              "library.\n") +
                  kExitCodes);
  // Exactly one command must be given.
  app.require_subcommand(1);
  app.fallthrough();  // --max-memory may follow the command
  app.add_flag("--version", tool->version, "Print the tool's and the library's versions");
  app.add_flag("-q,--quiet", tool->quiet,
               "Print errors alone on stderr: no warnings (the machine formats still carry them) and no notes of "
               "what was written; before or after the command");
  // The option itself is kept so that main can tell from its count whether a limit was given, and
  // parse the text only then.
  tool->maxMemoryOption =
      app.add_option("--max-memory", tool->maxMemory,
                     "Largest voxel data one input may claim, with K, M, G or T (default: half of physical memory); "
                     "before or after the command")
          ->type_name("SIZE");
  tool->commands = RegisterCommands(app, tool->global);
  tool->commands.push_back(RegisterView(app, tool->global));
  // Runs after the view command is appended, so its help gets the footer too.
  for (const Command& c : tool->commands)
    c.app->footer("--max-memory SIZE (before or after the command) bounds what one input may claim.\n" +
                  std::string(kExitCodes));
  return tool;
}

}  // namespace quorvel_tool
