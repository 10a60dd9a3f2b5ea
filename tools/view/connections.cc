// connections.cc -- the viewer's poll loop and its pool of workers. Each connection is in
// one phase: reading a request (its bytes go to its RequestReader, its clock runs from the
// request's first byte), working (a worker has the whole request; nothing is read, so
// pipelined requests wait their turn in order), writing the answer, or lingering: after a
// refusal the loop stops sending and reads what the client still sends for a moment, so
// that the client reads the refusal rather than a reset.
#include "view/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace quorvel_tool {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kReadSize = 64 << 10;

const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// A refusal, in the form of every other error the viewer sends: {"error": "..."}.
std::string Refusal(int status, const std::string& reason) {
  std::string body = "{\"error\":\"";
  for (char c : reason) body += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  body += "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
         "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

enum class Phase { kReading, kWorking, kWriting, kLingering };

// Touched by the loop's thread alone: a worker is given the request's bytes, the descriptor's
// number and the close flag, so these fields need no lock.
struct Connection {
  explicit Connection(int socket, const RequestLimits& limits) : fd(socket), reader(limits) {}
  int fd;
  Phase phase = Phase::kReading;
  RequestReader reader;
  Clock::time_point since;  // when the phase began, or the request's first byte came
  bool started = false;     // some byte of the request being read has come
  std::string out;
  size_t sent = 0;
  bool closeAfter = false;
};

// The workers: whole requests in, answers out, and a word to the loop through an eventfd.
class Pool {
 public:
  Pool(int threads, const RequestHandler& handler) : handler_(handler) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) throw ToolError(kUnsupported, std::string("cannot make an event descriptor: ") + std::strerror(errno));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    // Jobs still queued are run first, because Work returns only on an empty queue. The descriptor
    // that the workers write to is closed after they have ended.
    for (std::thread& t : threads_) t.join();
    close(wake_);
  }
  int wake() const { return wake_; }
  void Submit(int fd, std::string request, bool close) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({fd, std::move(request), close});
    }
    ready_.notify_one();
  }
  // The answers finished since the last call, as (connection, bytes).
  std::vector<std::pair<int, std::string>> Finished() {
    // The counter is emptied before the answers are taken. A worker that finishes in between
    // raises it again, which at worst wakes the loop for nothing; in the other order its wake-up
    // could be swallowed and its answer left waiting.
    uint64_t count;
    while (read(wake_, &count, sizeof count) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<int, std::string>> out(std::make_move_iterator(done_.begin()),
                                                 std::make_move_iterator(done_.end()));
    done_.clear();
    return out;
  }

 private:
  struct Job {
    int fd;
    std::string request;
    bool close;
  };
  // Runs on each worker thread. The lock is held to take a job and to store an answer, not while
  // the handler runs, so requests are answered in parallel and the handler must bear concurrent
  // calls.
  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::string answer;
      try {
        answer = handler_(job.request, job.close);
      } catch (const std::exception& e) {
        // A std::exception becomes a 500 answer; if it left the thread's function, it would end
        // the whole process.
        answer = Refusal(500, e.what());
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.emplace_back(job.fd, std::move(answer));
      }
      const uint64_t one = 1;
      if (write(wake_, &one, sizeof one) < 0) {
        // The counter is already non-zero: the loop will look.
      }
    }
  }

  RequestHandler handler_;
  int wake_ = -1;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<std::pair<int, std::string>> done_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The loop's state between polls.
class Loop {
 public:
  Loop(const ConnectionLimits& limits, int listenFd, const RequestHandler& handler)
      : limits_(limits), listen_(listenFd), pool_(limits.workers, handler) {
    struct rlimit files;
    size_t room = FD_SETSIZE;  // the router refuses a descriptor past select()'s range
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) room = std::min<size_t>(room, files.rlim_cur);
    // Leaves 64 descriptors for other uses, and the cap is at least 8. With a file limit of 256
    // the cap is 192, below the default of 256 connections; a file limit of 64 or less gives 8.
    capacity_ = std::max<size_t>(8, std::min(limits.connections, room > 64 ? room - 64 : 8));
  }
  void Run(int stopFd);

 private:
  void Accept(Clock::time_point now);
  void Evict();
  void Read(Connection& c, Clock::time_point now);
  void Advance(Connection& c, Clock::time_point now);
  void Send(Connection& c, Clock::time_point now);
  void Linger(Connection& c, Clock::time_point now);
  void Refuse(Connection& c, int status, const std::string& reason, Clock::time_point now);
  void Drop(int fd);
  Clock::time_point Deadline(const Connection& c) const;

  ConnectionLimits limits_;
  int listen_;
  Pool pool_;
  size_t capacity_;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  // Descriptors to close at the end of the round. Read, Send and Refuse run while a caller still
  // holds a Connection& or walks connections_, so erasing at once would leave a dangling reference
  // or iterator.
  std::vector<int> dropped_;
  Clock::time_point acceptPausedUntil_;
  bool stopping_ = false;
};

Clock::time_point Loop::Deadline(const Connection& c) const {
  switch (c.phase) {
    case Phase::kReading:
      // Both request limits count from the same first byte: with the defaults the headers are due
      // after 5 seconds and the body after 10, not 15.
      if (!c.started) return c.since + std::chrono::seconds(limits_.idleSeconds);
      return c.since + std::chrono::seconds(c.reader.HeadDone() ? limits_.requestSeconds : limits_.headSeconds);
    // A partial send does not renew `since`, so this limit covers the whole answer.
    case Phase::kWriting: return c.since + std::chrono::seconds(limits_.writeSeconds);
    case Phase::kLingering: return c.since + kLinger;
    case Phase::kWorking: break;
  }
  return Clock::time_point::max();
}

void Loop::Drop(int fd) {
  // The same descriptor may be queued twice in one round; the second call must not close its
  // number again.
  if (connections_.count(fd) == 0) return;
  close(fd);
  connections_.erase(fd);
}

// Makes room for one more: the connection that has waited longest for its request (or,
// between requests, sat idle longest) goes; one being answered is never cut.
void Loop::Evict() {
  Connection* oldest = nullptr;
  for (auto& [fd, c] : connections_)
    if ((c->phase == Phase::kReading || c->phase == Phase::kLingering) && (!oldest || c->since < oldest->since))
      oldest = c.get();
  // Nothing is dropped when every connection is working or writing, so Accept tests the size again
  // afterwards.
  if (oldest) Drop(oldest->fd);
}

void Loop::Accept(Clock::time_point now) {
  // At most 64 a round, so that a burst of newcomers cannot hold up the connections already open.
  for (int n = 0; n < 64; ++n) {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        Evict();
        // The listening socket stays readable while clients wait in its queue, so without a pause
        // poll would return at once, over and over, until a descriptor came free.
        acceptPausedUntil_ = now + std::chrono::milliseconds(100);
      }
      return;
    }
    if (connections_.size() >= capacity_) Evict();
    if (connections_.size() >= capacity_ || fd >= int(FD_SETSIZE)) {
      close(fd);
      continue;
    }
    // Answers go out as written: with Nagle's algorithm a small answer on a kept-alive
    // connection waits for the browser's delayed acknowledgement, tens of milliseconds.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>(fd, limits_.request);
    c->since = now;
    connections_[fd] = std::move(c);
  }
}

void Loop::Refuse(Connection& c, int status, const std::string& reason, Clock::time_point now) {
  c.out = Refusal(status, reason);
  c.sent = 0;
  c.closeAfter = true;
  c.phase = Phase::kWriting;
  c.since = now;
  Send(c, now);
}

void Loop::Advance(Connection& c, Clock::time_point now) {
  // Steps the reader until it needs more bytes, refuses, or has a whole request. After kContinue
  // it goes round again, as part of the body may already have arrived.
  for (;;) {
    // Moves the clock from the idle period to the request's first byte; `started` stops later
    // bytes from renewing it. For a pipelined request the clock starts once the answer before it
    // has been sent.
    if (!c.started && c.reader.Started()) {
      c.started = true;
      c.since = now;
    }
    switch (c.reader.Next()) {
      case RequestReader::Step::kMore: return;
      case RequestReader::Step::kContinue: {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // A short send counts as a failure, since the unsent rest of this interim reply is not
        // kept anywhere. The size leaves out the string's closing NUL.
        if (send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(sizeof kContinue - 1))
          return dropped_.push_back(c.fd);
        continue;
      }
      case RequestReader::Step::kRefused: return Refuse(c, c.reader.status(), c.reader.reason(), now);
      case RequestReader::Step::kRequest: {
        std::string request = c.reader.Take();
        c.closeAfter = c.reader.close() || stopping_;
        c.phase = Phase::kWorking;
        pool_.Submit(c.fd, std::move(request), c.closeAfter);
        return;
      }
    }
  }
}

void Loop::Read(Connection& c, Clock::time_point now) {
  char buffer[kReadSize];
  const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return dropped_.push_back(c.fd);
  if (c.phase == Phase::kLingering) return;  // read only to be discarded
  c.reader.Add(buffer, size_t(n));
  Advance(c, now);
}

void Loop::Send(Connection& c, Clock::time_point now) {
  while (c.sent < c.out.size()) {
    const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return dropped_.push_back(c.fd);
    c.sent += size_t(n);
  }
  c.out.clear();
  // clear() alone may keep the answer's memory for as long as the connection sits idle.
  c.out.shrink_to_fit();
  c.sent = 0;
  if (c.closeAfter) return Linger(c, now);
  // The next request's bytes may already be in the reader, where poll cannot see them, so Advance
  // has to be called here instead of waiting for POLLIN.
  c.phase = Phase::kReading;
  c.started = false;
  c.since = now;
  Advance(c, now);  // a request sent behind the one answered
}

void Loop::Linger(Connection& c, Clock::time_point now) {
  shutdown(c.fd, SHUT_WR);
  if (stopping_) return dropped_.push_back(c.fd);
  c.phase = Phase::kLingering;
  c.since = now;
}

void Loop::Run(int stopFd) {
  const Clock::time_point stopBy = Clock::time_point::max();
  Clock::time_point finishBy = stopBy;
  std::vector<pollfd> fds;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (stopping_ && (connections_.empty() || now > finishBy)) return;
    fds.clear();
    // The first three slots are fixed: stop, wake-up, listener. Connections follow from index 3.
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({pool_.wake(), POLLIN, 0});
    const bool accepting = !stopping_ && now >= acceptPausedUntil_;
    // poll ignores a negative descriptor, so the slot keeps its place while nothing is being
    // accepted.
    fds.push_back({accepting ? listen_ : -1, POLLIN, 0});
    // Wakes at least about once a second, because neither the accept pause nor finishBy lowers
    // `next`.
    Clock::time_point next = now + std::chrono::seconds(1);
    for (auto& [fd, c] : connections_) {
      // Left out altogether: even with no events asked for, poll would report a hang-up, round
      // after round, while the worker is busy.
      if (c->phase == Phase::kWorking) continue;
      fds.push_back({fd, short(c->phase == Phase::kWriting ? POLLOUT : POLLIN), 0});
      next = std::min(next, Deadline(*c));
    }
    // The conversion to milliseconds rounds down, so 1 is added below to keep poll from waking
    // just short of a deadline and spinning: 2.7 ms left gives a wait of 3. A deadline already
    // past gives 1.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    if (poll(fds.data(), fds.size(), int(std::max<int64_t>(0, wait) + 1)) < 0 && errno != EINTR)
      throw ToolError(kUnsupported, std::string("the server's poll failed: ") + std::strerror(errno));
    now = Clock::now();
    if (fds[0].revents && !stopping_) {
      // Stop: take no more requests, and finish the answers in hand for a few seconds.
      stopping_ = true;
      finishBy = now + std::chrono::seconds(5);
      for (auto& [fd, c] : connections_)
        if (c->phase == Phase::kReading || c->phase == Phase::kLingering) dropped_.push_back(fd);
    }
    if (fds[1].revents)
      for (auto& [fd, answer] : pool_.Finished()) {
        Connection& c = *connections_.at(fd);
        c.out = std::move(answer);
        c.sent = 0;
        c.closeAfter = c.closeAfter || stopping_;
        c.phase = Phase::kWriting;
        c.since = now;
        Send(c, now);
      }
    if (fds[2].revents) Accept(now);
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // Accept may have evicted this connection since the poll, and may even have reused its
      // number. The lookup covers the first case; in the second, reading the new non-blocking
      // socket at worst finds nothing and returns.
      auto found = connections_.find(fds[i].fd);
      if (found == connections_.end()) continue;
      Connection& c = *found->second;
      if (c.phase == Phase::kWriting) Send(c, now);
      else if (c.phase == Phase::kReading || c.phase == Phase::kLingering) Read(c, now);
    }
    for (auto& [fd, c] : connections_)
      if (c->phase != Phase::kWorking && now >= Deadline(*c)) {
        // A request partly received gets a 408, while an idle, lingering or stalled writing
        // connection is closed without a word. Refuse restarts `since`, so the 408 has a full
        // writeSeconds of its own.
        if (c->phase == Phase::kReading && c->started) Refuse(*c, 408, "the request did not arrive in time", now);
        else dropped_.push_back(fd);
      }
    for (int fd : dropped_) Drop(fd);
    dropped_.clear();
  }
}

}  // namespace

Connections::Connections(int port, const ConnectionLimits& limits) : limits_(limits) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw ToolError(kUnwritable, std::string("cannot make a socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // With port 0 the system picks the port at bind; getsockname then overwrites `address` with the
  // real one, which is why port_ is read from there and not from the argument.
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 128) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // close may change errno, so it is saved first. The destructor does not run for an object
    // whose constructor throws, so the socket has to be closed here.
    const int error = errno;
    close(listenFd_);
    throw ToolError(kUnwritable, "cannot listen on 127.0.0.1" + (port ? ":" + std::to_string(port) : std::string()) +
                                     ": " + std::strerror(error));
  }
  port_ = ntohs(address.sin_port);
}

Connections::~Connections() {
  if (listenFd_ >= 0) close(listenFd_);
}

void Connections::Run(const RequestHandler& handler, int stopFd) {
  // The workers live as long as this Loop: leaving the function joins them.
  Loop loop(limits_, listenFd_, handler);
  loop.Run(stopFd);
}

}  // namespace quorvel_tool
