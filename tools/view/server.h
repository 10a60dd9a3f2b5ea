// server.h -- `quorvel view`: the session served on 127.0.0.1 to the embedded page.
#ifndef QUORVEL_TOOLS_VIEW_SERVER_H
#define QUORVEL_TOOLS_VIEW_SERVER_H

#include <cstdint>
#include <string>

#include "image/geometry.h"
#include "io/read_options.h"

namespace CLI {
class App;
}

namespace quorvel_tool {

struct GlobalOptions;
struct Command;

struct ViewOptions {
  std::string image, labels, lut, mask;
  ReadOptions read;
  GeometryOptions geometry;
  int port = 0;  // 0: a free one
  bool open = false;
  uint64_t undoBytes = uint64_t(256) << 20;
  bool recover = false;
};

// Serves until SIGINT, SIGTERM or SIGHUP, then says what is kept of unsaved work.
int Serve(const ViewOptions& options);

// The `view` subcommand.
Command RegisterView(CLI::App& app, const GlobalOptions& global);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_SERVER_H
