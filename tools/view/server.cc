// server.cc -- `quorvel view`: the session served on 127.0.0.1 to the embedded page,
// through a small JSON API. Requests are received by the viewer's own loop
// (connections.h), within bounds, and routed by cpp-httplib. Every request but the page's
// own files carries the session token in a header; the one Host header must name this
// server (against DNS rebinding); no file name is ever taken from a request.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/common.h"
#include "io/output_file.h"
#include "view/connections.h"
#include "view/page_files.h"
#include "view/requests.h"
#include "view/server.h"

// POSIX leaves this declaration to the program; OpenBrowser passes it on, so that the browser gets
// the server's own environment.
extern char** environ;

namespace quorvel_tool {
namespace {

// Sixteen random bytes written as 32 hexadecimal digits, which need no escaping in a URL or a
// header.
std::string NewToken() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so it is called
  // until the array is full.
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
    // The high half comes first: 0xA7 gives "a7".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Equal in time independent of where the strings first differ.
bool SameSecret(const std::string& given, const std::string& secret) {
  // Differences are gathered with OR and the loop always runs over the whole secret, with no early
  // exit. A shorter text is compared as if filled up with zeros, and unequal lengths have already
  // set the result to differ.
  unsigned char difference = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) difference |= uint8_t(secret[i] ^ (i < given.size() ? given[i] : 0));
  return difference == 0;
}

// Bytes that are not valid UTF-8, which a file name in a message may hold, are replaced instead of
// making dump throw. That matters because Guarded calls this from its catch clauses, where a new
// exception would escape it.
void Json(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// The body is the bare pixel bytes, so the page needs the two size headers to make sense of it.
// Server-Timing counts in milliseconds: 1500 microseconds are sent as 1.500.
void SendPicture(httplib::Response& res, const Picture& picture, double microseconds) {
  res.set_header("X-Width", std::to_string(picture.width));
  res.set_header("X-Height", std::to_string(picture.height));
  char timing[64];
  std::snprintf(timing, sizeof timing, "render;dur=%.3f", microseconds / 1000);
  res.set_header("Server-Timing", timing);
  res.set_content(reinterpret_cast<const char*>(picture.bgr.data()), picture.bgr.size(), "application/octet-stream");
}

// Runs a handler, turning a refusal into its status (400, 409, 413), a file that cannot be
// written (the journal, the mask) into 507 and any other failure into 500, with its message.
template <class F>
httplib::Server::Handler Guarded(F handler) {
  // The handler is copied into the function returned, since the routes run long after Guarded has
  // ended.
  return [handler](const httplib::Request& req, httplib::Response& res) {
    try {
      // The order of the clauses below decides the status: TooLarge and Conflict derive from
      // BadRequest, so with BadRequest caught first both would be answered with 400. For the same
      // reason std::exception comes last.
      handler(req, res);
    } catch (const TooLarge& e) {
      Json(res, {{"error", e.what()}}, 413);
    } catch (const Conflict& e) {
      Json(res, {{"error", e.what()}}, 409);
    } catch (const BadRequest& e) {
      Json(res, {{"error", e.what()}}, 400);
    } catch (const ToolError& e) {
      Json(res, {{"error", e.what()}}, e.code() == kMismatch ? 400 : e.code() == kUnwritable ? 507 : 500);
    } catch (const std::exception& e) {
      Json(res, {{"error", e.what()}}, 500);
    }
  };
}

// A whole request, as the loop hands it on, read by httplib's parser; the answer is kept
// whole for the loop to send.
class BufferStream : public httplib::Stream {
 public:
  // Neither the request nor the output is copied, so both must outlive the stream; Router::Answer
  // keeps them for the length of its call.
  BufferStream(const std::string& in, std::string* out) : in_(in), out_(out) {}
  bool is_readable() const override { return at_ < in_.size(); }
  bool is_writable() const override { return true; }
  // Copies what is left, up to size. At the end of the request it returns 0, which tells the
  // parser that no more will come.
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - at_);
    std::memcpy(ptr, in_.data() + at_, n);
    at_ += n;
    return ssize_t(n);
  }
  // Always takes everything, so httplib never sees a short write; real sending and its failures
  // are the loop's affair.
  ssize_t write(const char* ptr, size_t size) override {
    out_->append(ptr, size);
    return ssize_t(size);
  }
  // There is no socket behind this stream to ask, so the loopback address the server listens on is
  // given for both ends.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return 0; }

 private:
  const std::string& in_;
  size_t at_ = 0;
  std::string* out_;
};

// httplib's router, reached one whole request at a time.
class Router : public httplib::Server {
 public:
  // process_request is a protected member of httplib::Server, which is why the router derives from
  // it. The request is whole already, so the parser never waits for bytes. `close` is what the
  // loop was told about the connection; httplib's own verdict, closed, is not passed on.
  std::string Answer(const std::string& request, bool close) {
    std::string out;
    BufferStream stream(request, &out);
    bool closed = false;
    process_request(stream, close, closed, [](httplib::Request&) {});
    return out;
  }
};

// The page opened by a file only its owner can read, which hands the token to the page:
// no process's arguments or environment ever hold it.
class LaunchFile {
 public:
  explicit LaunchFile(const std::string& url) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    // The user's runtime directory is used if the variable is set, not empty and names a
    // directory; otherwise /tmp is.
    std::string pattern = (runtime && *runtime && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) ? runtime : "/tmp");
    pattern += "/quorvel-view-XXXXXX";
    // mkdtemp writes the name it picks over the X's, so it needs a writable copy with a terminator
    // of its own.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw ToolError(kUnwritable, pattern + ": cannot make a directory: " + std::strerror(errno));
    directory_ = name.data();  // mode 0700
    path_ = directory_ + "/open.html";
    const std::string page = "<!doctype html>\n<meta charset=\"utf-8\">\n<title>quorvel view</title>\n"
                             "<meta name=\"referrer\" content=\"no-referrer\">\n"
                             "<meta http-equiv=\"refresh\" content=\"0; url=" + url + "\">\n"
                             "<p><a href=\"" + url + "\">Open quorvel view</a></p>\n";
    // Between this write and the chmod, the file's mode is whatever WriteWholeFile gave it; the
    // directory, open to its owner alone, keeps other users out meanwhile.
    WriteWholeFile(path_, page.data(), page.size());
    chmod(path_.c_str(), 0600);
  }
  // The file goes first because rmdir removes only an empty directory. Failures are ignored: the
  // browser or the user may have been there before.
  ~LaunchFile() {
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string directory_, path_;
};

// Gets the launch file's path, not the URL, as arguments can be read by other processes. The
// browser is started and not waited for, and a failure only warns, since the address has been
// printed already.
void OpenBrowser(const std::string& path) {
  const char* argv[] = {"xdg-open", path.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    Warn("cannot start a browser (xdg-open); open the address above");
}

// Ctrl-C, SIGTERM and SIGHUP stop the server through a pipe the loop watches.
int g_stopPipe[2] = {-1, -1};

// Runs inside a signal handler, where few calls are permitted; write is one of them. The loop does
// the actual stopping once it sees the byte.
void RequestStop(int) {
  const char byte = 1;
  if (write(g_stopPipe[1], &byte, 1) < 0) {
    // The pipe is full: a stop is already asked for.
  }
}

void CatchStopSignals() {
  // The pipe must exist before the handlers that write to it. O_NONBLOCK keeps a handler from
  // hanging on a full pipe, and O_CLOEXEC keeps the browser from inheriting its ends.
  if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw ToolError(kUnsupported, std::string("cannot make a pipe: ") + std::strerror(errno));
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  // Calls that can be restarted go on after the signal instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // Writing to a connection the client has closed would otherwise end the process; ignored, it
  // makes the write fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
}

// The page's own files, and the API over the session.
void AddRoutes(httplib::Server* server_, ViewSession* session_) {
  // The handlers keep a reference to the session after this function returns, so the session must
  // outlive the server. Serve sees to that by declaring it before the router.
  httplib::Server& server = *server_;
  ViewSession& session = *session_;
  for (const PageFile& file : PageFiles()) {
    const std::string path = file.path;
    // index.html answers at "/" alone; other files keep their own path. Each handler holds its own
    // copy of the PageFile, as the loop variable is gone by the time it runs.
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
    // The time sent covers reading the query as well as rendering, but not the sending.
    const auto start = std::chrono::steady_clock::now();
    const Picture picture = session.Render(LookOf(QueryObject(req.params)), nullptr);
    SendPicture(res, picture, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }));
  server.Post("/api/preview", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::json body = ParseBody(req.body);
    // One body holds both the stroke and the view it is drawn in, and each reader picks out its
    // own fields. They share axis and index, so the stroke lies in the slice that is shown. Render
    // gets the stroke by pointer, where a plain slice passes null.
    const Stroke stroke = StrokeOf(body);
    const Picture picture = session.Render(LookOf(body), &stroke);
    SendPicture(res, picture, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }));
  server.Post("/api/stroke", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    Json(res, session.Apply(StrokeOf(ParseBody(req.body))));
  }));
  server.Post("/api/grow", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    Json(res, session.Grow(GrowOf(ParseBody(req.body))));
  }));
  server.Post("/api/grow/accept", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = ParseBody(req.body);
    // Needed because IntegerField does not check its fallback: without this test a missing preview
    // would reach the session as 0, below the lowest number accepted.
    if (!body.contains("preview")) throw BadRequest("preview is required");
    Json(res, session.AcceptGrow(uint64_t(IntegerField(body, "preview", 0, 1, int64_t(1) << 53))));
  }));
  server.Post("/api/grow/cancel",
              Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.CancelGrow()); }));
  server.Post("/api/interpolate", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = ParseBody(req.body);
    Json(res, session.Interpolate(AxisField(body), LabelField(body)));
  }));
  server.Get("/api/components", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json q = QueryObject(req.params);
    Json(res, session.Components(LabelField(q), ConnectivityField(q), 500));
  }));
  server.Get("/api/statistics",
             Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.Statistics()); }));
  server.Post("/api/undo", Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.Undo()); }));
  server.Post("/api/redo", Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.Redo()); }));
  server.Post("/api/save", Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.Save()); }));
  server.Post("/api/recover",
              Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.Recover()); }));
  server.Post("/api/discard",
              Guarded([&](const httplib::Request&, httplib::Response& res) { Json(res, session.Discard()); }));
  server.Get("/api/measure", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    // This route reads its one parameter directly, so other parameters are ignored here instead of
    // being checked as numbers by QueryObject.
    const std::string variant = req.has_param("variant") ? req.get_param_value("variant") : "improved";
    if (variant != "improved" && variant != "simple") throw BadRequest("variant must be improved or simple");
    Json(res, session.Measure(variant == "improved"));
  }));
  server.Get("/api/voxel", Guarded([&](const httplib::Request& req, httplib::Response& res) {
    // Index, column and row each fall back to 0 where absent; only the axis must be given.
    const nlohmann::json q = QueryObject(req.params);
    Json(res, session.Probe(AxisField(q), IntegerField(q, "index", 0, 0, INT32_MAX), IntegerField(q, "column", 0, 0, INT32_MAX),
                            IntegerField(q, "row", 0, 0, INT32_MAX)));
  }));
}

}  // namespace

// Sets things up in the order they depend on each other: the session, the listening port, the
// router that checks for that port, the signals, and only then the printed address. It then blocks
// in Run until a stop is asked for.
int Serve(const ViewOptions& o) {
  ViewSession session({o.image, o.labels, o.lut, o.mask, o.read, o.geometry, o.undoBytes, o.recover});
  const std::string token = NewToken();
  ConnectionLimits limits;
  Connections connections(o.port, limits);
  // Read back from the connections instead of taken from the options, so that the Host check and
  // the URL name the port really in use.
  const int port = connections.port();
  Router router;
  // The same bound as the request reader's, so the router and the reader agree on the largest
  // body.
  router.set_payload_max_length(limits.request.bodyBytes);
  router.set_keep_alive_timeout(limits.idleSeconds);
  router.set_keep_alive_max_count(1000000);
  const std::string hosts[] = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  // Runs ahead of every route, and Handled ends the request there. The Host is tested first, so a
  // wrong one gets 403 even with a good token. It must match one of the two names exactly, port
  // included.
  router.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host != hosts[0] && host != hosts[1]) {
      Json(res, {{"error", "wrong Host"}}, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    // rfind from position 0 can only match at the start, which makes this a prefix test. The
    // page's files fall outside it because the page must load before it can send the token.
    if (req.path.rfind("/api/", 0) == 0 && !SameSecret(req.get_header_value("X-Quorvel-Token"), token)) {
      Json(res, {{"error", "a valid session token is required"}}, 401);
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  AddRoutes(&router, &session);

  // Done before the address is shown and the launch file made, so that an early Ctrl-C still stops
  // through the pipe and the file is removed on the way out.
  CatchStopSignals();
  // The token stands after the #, a part of the URL that browsers keep to themselves and do not
  // send in requests.
  const std::string url = "http://" + hosts[0] + "/#token=" + token;
  std::printf("open %s\n", url.c_str());
  // Output to a pipe or a file is buffered in blocks, and the line would not be seen while the
  // server runs.
  std::fflush(stdout);
  // Held to the end of Serve, so that the page is still there for a browser slow to start; its
  // destructor then removes it, also if Run throws.
  std::unique_ptr<LaunchFile> launch;
  if (o.open) {
    launch = std::make_unique<LaunchFile>(url);
    OpenBrowser(launch->path());
  }
  connections.Run([&](const std::string& request, bool close) { return router.Answer(request, close); },
                  g_stopPipe[0]);
  InstallOutputSignalHandlers();
  // Asked for once the loop has ended, when no further request can change the session. An empty
  // summary stands for nothing unsaved.
  const std::string summary = session.StopSummary();
  std::fprintf(stderr, "quorvel: stopped%s%s\n", summary.empty() ? "; nothing unsaved" : ": ", summary.c_str());
  return kOk;
}

}  // namespace quorvel_tool
