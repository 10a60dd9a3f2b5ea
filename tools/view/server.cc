// server.cc -- `quorvel view`: the session served on 127.0.0.1 to the embedded page,
// through a small JSON API. Every request but the page's own files carries the session
// token in a header; the Host header must name this server (against DNS rebinding); no
// file name is ever taken from a request.
#include <httplib.h>
#include <spawn.h>
#include <sys/random.h>

#include <chrono>
#include <cstdio>

#include "view/page_files.h"
#include "view/requests.h"
#include "view/server.h"

extern char** environ;

namespace quorvel_tool {
namespace {

std::string NewToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ToolError(kUnsupported, "cannot draw random bytes for the session token");
    }
    got += size_t(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Equal in time independent of where the strings first differ.
bool SameSecret(const std::string& given, const std::string& secret) {
  unsigned char difference = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) difference |= uint8_t(secret[i] ^ (i < given.size() ? given[i] : 0));
  return difference == 0;
}

void Json(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void SendPicture(httplib::Response& res, const Picture& picture, double microseconds) {
  res.set_header("X-Width", std::to_string(picture.width));
  res.set_header("X-Height", std::to_string(picture.height));
  char timing[64];
  std::snprintf(timing, sizeof timing, "render;dur=%.3f", microseconds / 1000);
  res.set_header("Server-Timing", timing);
  res.set_content(reinterpret_cast<const char*>(picture.bgr.data()), picture.bgr.size(), "application/octet-stream");
}

// Runs a handler, turning a bad request into 400 and a failure into 500 with its message.
template <class F>
httplib::Server::Handler Guarded(F handler) {
  return [handler](const httplib::Request& req, httplib::Response& res) {
    try {
      handler(req, res);
    } catch (const BadRequest& e) {
      Json(res, {{"error", e.what()}}, 400);
    } catch (const ToolError& e) {
      Json(res, {{"error", e.what()}}, e.code() == kMismatch ? 400 : 500);
    } catch (const std::exception& e) {
      Json(res, {{"error", e.what()}}, 500);
    }
  };
}

void OpenBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    std::fprintf(stderr, "warning: cannot start a browser (xdg-open); open the address above\n");
}

// The page's own files, and the API over the session.
void AddRoutes(httplib::Server* server_, ViewSession* session_) {
  httplib::Server& server = *server_;
  ViewSession& session = *session_;
  for (const PageFile& file : PageFiles()) {
    const std::string path = file.path;
    server.Get(path == "/index.html" ? "/" : path, [file](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
                     "connect-src 'self'; frame-ancestors 'none'");
      res.set_content(reinterpret_cast<const char*>(file.data), file.size, file.type);
    });
  }
  server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Get("/api/info", Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.Info()); }));
  server.Get("/api/state", Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.State()); }));
  server.Get("/api/slice", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    const Picture picture = session.Render(LookOf(QueryObject(req.params)), nullptr);
    SendPicture(res, picture, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }));
  server.Post("/api/preview", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::json body = ParseBody(req.body);
    const Stroke stroke = StrokeOf(body);
    const Picture picture = session.Render(LookOf(body), &stroke);
    SendPicture(res, picture, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }));
  server.Post("/api/stroke", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    Json(res, session.Apply(StrokeOf(ParseBody(req.body))));
  }));
  server.Post("/api/undo", Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.Undo()); }));
  server.Post("/api/redo", Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.Redo()); }));
  server.Post("/api/save", Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.Save()); }));
  server.Get("/api/measure", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    const std::string variant = req.has_param("variant") ? req.get_param_value("variant") : "improved";
    if (variant != "improved" && variant != "simple") throw BadRequest("variant must be improved or simple");
    Json(res, session.Measure(variant == "improved"));
  }));
  server.Get("/api/voxel", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json q = QueryObject(req.params);
    Json(res, session.Probe(AxisField(q), IntegerField(q, "index", 0, 0, INT32_MAX), IntegerField(q, "column", 0, 0, INT32_MAX),
                            IntegerField(q, "row", 0, 0, INT32_MAX)));
  }));
}

}  // namespace

int Serve(const ViewOptions& o) {
  ViewSession session({o.image, o.labels, o.lut, o.mask, o.read, o.geometry});
  const std::string token = NewToken();
  httplib::Server server;
  server.set_payload_max_length(session.MaxBody());
  // Replies go out as written: with Nagle's algorithm a small reply on a kept-alive
  // connection waits for the browser's delayed acknowledgement, tens of milliseconds.
  server.set_tcp_nodelay(true);
  int port = 0;

  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + std::to_string(port) && host != "localhost:" + std::to_string(port)) {
      Json(res, {{"error", "wrong Host"}}, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind("/api/", 0) == 0 && !SameSecret(req.get_header_value("X-Quorvel-Token"), token)) {
      Json(res, {{"error", "a valid session token is required"}}, 401);
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  AddRoutes(&server, &session);

  if (o.port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) throw ToolError(kUnwritable, "cannot listen on 127.0.0.1");
  } else {
    port = o.port;
    if (!server.bind_to_port("127.0.0.1", port))
      throw ToolError(kUnwritable, "cannot listen on 127.0.0.1:" + std::to_string(port) + " (in use?)");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/#token=" + token;
  std::printf("open %s\n", url.c_str());
  std::fflush(stdout);
  if (o.open) OpenBrowser(url);
  if (!server.listen_after_bind()) throw ToolError(kUnwritable, "the server stopped");
  return kOk;
}

}  // namespace quorvel_tool
