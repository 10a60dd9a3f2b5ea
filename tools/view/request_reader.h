// request_reader.h -- one connection's HTTP/1.1 requests read from its bytes as they come,
// within bounds: the request line, each header, their number and total, the body (chunked
// bodies decoded and bounded as they arrive). A request is handed on only whole and in a
// normalised form (see Take), so that what the router parses is what was checked here.
#ifndef QUORVEL_TOOLS_VIEW_REQUEST_READER_H
#define QUORVEL_TOOLS_VIEW_REQUEST_READER_H

#include <cstddef>
#include <string>

namespace quorvel_tool {

struct RequestLimits {
  size_t requestLine = 8192;     // 414 beyond
  size_t headerLine = 8192;      // 431 beyond, as for the two below
  size_t headerCount = 100;
  size_t headBytes = 64 << 10;
  size_t bodyBytes = 256 << 10;  // 413 beyond
};

class RequestReader {
 public:
  enum class Step {
    kMore,      // a request is not whole yet
    kContinue,  // its headers are in and ask for "100 Continue" before the body is sent
    kRequest,   // a whole request: Take() it
    kRefused,   // the request breaks a rule or a bound: answer status() and close
  };

  explicit RequestReader(const RequestLimits& limits) : limits_(limits) {}

  // Bytes received; they are read by the next Step().
  void Add(const char* data, size_t size) { in_.append(data, size); }
  Step Next();

  // The request taken: its request line and headers with CRLF line ends; the client's
  // Content-Length, Transfer-Encoding, Expect, Connection, Keep-Alive, TE, Trailer and
  // Upgrade headers left out and one Content-Length of the body added; then the body,
  // decoded where it came chunked. The next request begins with the bytes left over.
  std::string Take();
  // Whether the connection ends after the answer to the request taken.
  bool close() const { return takenClose_; }

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // Whether some byte of a request not yet taken is in hand, and whether its headers are.
  bool Started() const { return !in_.empty() || headDone_; }
  bool HeadDone() const { return headDone_; }
  size_t Buffered() const { return in_.size() + body_.size() + head_.size(); }

 private:
  Step Refuse(int status, const std::string& reason);
  Step ScanHead();
  Step ParseHead(size_t end);
  Step ParseHeader(const std::string& line);
  Step ReadChunks();

  RequestLimits limits_;
  std::string in_;  // bytes not yet read into a request
  // The head: lines checked so far and where the one in progress starts.
  size_t lineStart_ = 0, scanned_ = 0, lines_ = 0;
  bool headDone_ = false;
  // The request being read.
  std::string head_, body_;
  int hosts_ = 0, lengths_ = 0, codings_ = 0;
  size_t length_ = 0;
  bool chunked_ = false, expectContinue_ = false, continueSent_ = false, http10_ = false, close_ = false;
  bool keepAlive_ = false, takenClose_ = false;
  // Chunked bodies: where reading is in `in_`, what is expected there, the chunk's bytes left.
  enum class Chunk { kSize, kData, kDataEnd, kTrailer } chunk_ = Chunk::kSize;
  size_t chunkLeft_ = 0, trailerLines_ = 0;
  bool refused_ = false;
  int status_ = 0;
  std::string reason_;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_REQUEST_READER_H
