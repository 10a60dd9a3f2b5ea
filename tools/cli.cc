// cli.cc -- the quorvel command line: builds the app (app.h: every command registers its own
// options), runs the one chosen and maps any failure to its exit code, with one form of
// message for all of them: "quorvel: ...".
#include <CLI/CLI.hpp>
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "commands/common.h"
#include "commands/options.h"
#include "io/output_file.h"
#include "quorvel.h"

namespace {

using namespace quorvel_tool;

// The library's version, from the file name of the module this process loaded.
std::string LibraryVersion() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&E_MakePixelData), &info) == 0 || !info.dli_fname) return "unknown";
  char resolved[PATH_MAX];
  const std::string path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  const size_t at = path.find(".so.");
  return (at == std::string::npos ? std::string("unknown") : path.substr(at + 4)) + " (" + path + ")";
}

int Fail(const Failure& failure) {
  std::fprintf(stderr, "quorvel: %s\n", failure.message.c_str());
  return failure.code;
}

}  // namespace

int main(int argc, char** argv) {
  InstallOutputSignalHandlers();
  const std::unique_ptr<ToolApp> tool = BuildApp();
  CLI::App& app = tool->app;
  const std::vector<Command>& commands = tool->commands;

  // An unknown command is named, rather than reported as a missing one.
  std::string names;
  for (const Command& c : commands) names += (names.empty() ? "" : ", ") + c.app->get_name();
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--max-memory") {
      ++i;
      continue;
    }
    if (word.empty() || word[0] == '-') continue;
    if (std::none_of(commands.begin(), commands.end(), [&](const Command& c) { return c.app->get_name() == word; }))
      return Fail({kUsage, "unknown command '" + word + "' (" + names + ")"});
    break;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("quorvel %s\nlibrary %s\n", QUORVEL_TOOL_VERSION, LibraryVersion().c_str());
    return std::fflush(stdout) == 0 ? kOk : kUnwritable;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help goes to stdout with 0; every parse error is a usage error (exit 2), in the form
    // of every other message.
    if (e.get_exit_code() == 0) return app.exit(e);
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    const std::string help = "quorvel " + (chosen.empty() ? std::string() : chosen[0]->get_name() + " ") + "--help";
    return Fail({kUsage, std::string(e.what()) + " (" + help + " lists the options)"});
  }
  if (tool->version) {
    std::printf("quorvel %s\nlibrary %s\n", QUORVEL_TOOL_VERSION, LibraryVersion().c_str());
    return std::fflush(stdout) == 0 ? kOk : kUnwritable;
  }

  SetQuiet(tool->quiet);
  int code = kUsage;
  try {
    if (tool->maxMemoryOption->count() > 0) tool->global.maxBytes = ParseByteSize("--max-memory", tool->maxMemory);
    for (const Command& c : commands)
      if (c.app->parsed()) code = c.run();
  } catch (...) {
    return Fail(FailureOf(std::current_exception()));
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return Fail({kUnwritable, "cannot write the standard output"});
  return code;
}
