// connections.h -- the viewer's connections: one poll loop receives every request within
// fixed bounds (request_reader.h) and in bounded time, and hands only whole, checked
// requests to a small pool of threads; answers are sent back by the loop. A client that
// sends slowly, without end or not at all holds no thread and only its bounded buffers.
#ifndef QUORVEL_TOOLS_VIEW_CONNECTIONS_H
#define QUORVEL_TOOLS_VIEW_CONNECTIONS_H

#include <cstddef>
#include <functional>
#include <string>

#include "view/request_reader.h"

namespace quorvel_tool {

struct ConnectionLimits {
  RequestLimits request;
  int headSeconds = 5;       // from a request's first byte to the end of its headers (408)
  int requestSeconds = 10;   // to the end of its body (408)
  int idleSeconds = 30;      // a kept-alive connection between requests is closed after
  int writeSeconds = 30;     // for the client to take an answer
  size_t connections = 256;  // beyond, the connection waiting longest is closed
  int workers = 4;
};

// Answers one whole request (in the form RequestReader::Take gives) with the bytes of the
// whole response; `close` says the connection ends after it.
using RequestHandler = std::function<std::string(const std::string& request, bool close)>;

class Connections {
 public:
  // Listens on 127.0.0.1:port (0: a free one); a ToolError if it cannot.
  Connections(int port, const ConnectionLimits& limits);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  int port() const { return port_; }
  // Serves until `stopFd` becomes readable, then finishes the answers in hand and returns.
  void Run(const RequestHandler& handler, int stopFd);

 private:
  ConnectionLimits limits_;
  int listenFd_ = -1;
  int port_ = 0;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_CONNECTIONS_H
