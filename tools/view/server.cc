// server.cc -- `quorvel view`: the session served on 127.0.0.1 to the embedded page,
// through a small JSON API. Every request but the page's own files carries the session
// token in a header; the Host header must name this server (against DNS rebinding); no
// file name is ever taken from a request.
#include <httplib.h>
#include <spawn.h>
#include <sys/random.h>

#include <chrono>
#include <cstdio>

#include "commands.h"
#include "view/page_files.h"
#include "view/session.h"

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

nlohmann::json Body(const httplib::Request& req) {
  try {
    nlohmann::json body = nlohmann::json::parse(req.body);
    if (!body.is_object()) throw BadRequest("the body must be a JSON object");
    return body;
  } catch (const nlohmann::json::exception&) {
    throw BadRequest("the body is not JSON");
  }
}

// A field of a JSON body or a query parameter, checked.
double Number(const nlohmann::json& body, const char* name, double fallback, double min, double max) {
  if (!body.contains(name)) return fallback;
  const auto& value = body[name];
  if (!value.is_number()) throw BadRequest(std::string(name) + " must be a number");
  const double number = value.get<double>();
  if (!std::isfinite(number) || number < min || number > max) throw BadRequest(std::string(name) + " is out of range");
  return number;
}

int64_t Integer(const nlohmann::json& body, const char* name, int64_t fallback, int64_t min, int64_t max) {
  if (!body.contains(name)) return fallback;
  const auto& value = body[name];
  if (!value.is_number_integer()) throw BadRequest(std::string(name) + " must be an integer");
  const int64_t number = value.get<int64_t>();
  if (number < min || number > max) throw BadRequest(std::string(name) + " is out of range");
  return number;
}

char Axis(const nlohmann::json& body) {
  if (!body.contains("axis") || !body["axis"].is_string()) throw BadRequest("axis is required");
  const std::string axis = body["axis"];
  if (axis != "x" && axis != "y" && axis != "z") throw BadRequest("axis must be x, y or z");
  return axis[0];
}

// Query parameters as a JSON object of numbers (and the axis), so that both kinds of
// request are checked by the same code.
nlohmann::json Query(const httplib::Request& req) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : req.params) {
    if (key == "axis" || key == "variant") {
      out[key] = value;
      continue;
    }
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') throw BadRequest(key + " must be a number");
    if (number == std::floor(number) && std::fabs(number) < 9e15) out[key] = int64_t(number);
    else out[key] = number;
  }
  return out;
}

Look LookOf(const nlohmann::json& q) {
  Look look;
  look.axis = Axis(q);
  look.index = Integer(q, "index", 0, 0, INT32_MAX);
  look.lower = Number(q, "lower", 0, -1e30, 1e30);
  look.upper = Number(q, "upper", 1, -1e30, 1e30);
  look.opacity = float(Number(q, "opacity", 0.4, 0, 1));
  look.atlas = Integer(q, "atlas", 1, 0, 1) == 1;
  return look;
}

Stroke StrokeOf(const nlohmann::json& body) {
  Stroke stroke;
  stroke.axis = Axis(body);
  stroke.index = Integer(body, "index", 0, 0, INT32_MAX);
  stroke.radiusMm = Number(body, "radius", 2, 0, 500);
  stroke.label = uint8_t(Integer(body, "label", 1, 0, 255));
  stroke.erase = body.contains("erase") && body["erase"].is_boolean() && body["erase"].get<bool>();
  if (!body.contains("points") || !body["points"].is_array()) throw BadRequest("points are required");
  for (const auto& point : body["points"]) {
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number())
      throw BadRequest("a point is [column, row]");
    stroke.points.push_back({point[0].get<double>(), point[1].get<double>()});
  }
  return stroke;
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

}  // namespace

int Serve(const ViewOptions& o) {
  ViewSession session({o.image, o.labels, o.lut, o.mask, o.geometry});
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
    const Picture picture = session.Render(LookOf(Query(req)), nullptr);
    SendPicture(res, picture, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }));
  server.Post("/api/preview", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::json body = Body(req);
    const Stroke stroke = StrokeOf(body);
    const Picture picture = session.Render(LookOf(body), &stroke);
    SendPicture(res, picture, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }));
  server.Post("/api/stroke", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    Json(res, session.Apply(StrokeOf(Body(req))));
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
    const nlohmann::json q = Query(req);
    Json(res, session.Probe(Axis(q), Integer(q, "index", 0, 0, INT32_MAX), Integer(q, "column", 0, 0, INT32_MAX),
                            Integer(q, "row", 0, 0, INT32_MAX)));
  }));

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
