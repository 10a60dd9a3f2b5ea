// request_reader.cc -- HTTP/1.1 requests read within bounds, as bytes arrive. Every byte is
// looked at once while the headers come in (only their line ends are sought, so a head
// sent a byte at a time costs no more than one sent whole), the head is parsed once whole,
// and a chunked body is decoded as it arrives.
#include "view/request_reader.h"

#include <algorithm>
#include <cctype>

namespace quorvel_tool {
namespace {

// RFC 9110's tchar: the characters of a method or a header's name.
bool TokenChar(unsigned char c) {
  // Letters and digits aside, a character passes by being in this list, so space, colon and
  // control characters fail.
  return std::isalnum(c) || (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos);
}

// An empty text is no token, so a header line that begins with its colon is refused, as is one
// with a space before the colon.
bool Token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return TokenChar(uint8_t(c)); });
}

// A header value's characters: visible ones, spaces, tabs and bytes from 0x80 on; never a
// control character (NUL, CR, LF among them).
bool ValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// The cast to uint8_t matters: tolower is undefined for negative values, which a plain char from
// 0x80 on may have.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(uint8_t(c)));
  return out;
}

// Returns a view into the caller's text, which must outlive it; only spaces and tabs at the ends
// are dropped.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Headers the reader answers for itself: the body's framing and the connection's fate.
bool Framing(const std::string& name) {
  // The list is in lower case, so the name must have been through Lower first, as ParseHeader
  // does.
  for (const char* own : {"content-length", "transfer-encoding", "expect", "connection", "keep-alive", "te", "trailer",
                          "upgrade"})
    if (name == own) return true;
  return false;
}

// How long a chunk size line, extensions included, may grow while its line end is still awaited.
constexpr size_t kChunkLine = 1024;

}  // namespace

// A refusal is final: the bytes in hand are dropped and each later Next() returns kRefused at
// once, so nothing after a broken request is read as a new one.
RequestReader::Step RequestReader::Refuse(int status, const std::string& reason) {
  refused_ = true;
  status_ = status;
  reason_ = reason;
  in_.clear();
  return Step::kRefused;
}

// Works through a request in order: head, one possible kContinue, then the body. What is done
// stays recorded in the members, so the caller may call again after each Add(). Once it returns
// kRequest, Take() must come before the next call, since only Take() resets that state.
RequestReader::Step RequestReader::Next() {
  if (refused_) return Step::kRefused;
  if (!headDone_) {
    const Step step = ScanHead();
    // ScanHead returns kMore both while the head is incomplete and when it has just been parsed;
    // headDone_ tells the two apart.
    if (step != Step::kMore || !headDone_) return step;
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      return Step::kContinue;
    }
  }
  if (chunked_) return ReadChunks();
  // Without a Content-Length length_ is 0, so the request is whole as soon as its head is. Bytes
  // beyond length_ stay in in_ for the next request.
  if (in_.size() < length_) return Step::kMore;
  body_.assign(in_, 0, length_);
  in_.erase(0, length_);
  return Step::kRequest;
}

// Seeks the line ends among the bytes not yet scanned, checking each line's length and the
// number of lines as they come, and parses the head once its blank line is in.
RequestReader::Step RequestReader::ScanHead() {
  // Picks up where the last search stopped: with "GET / HTTP" in hand scanned_ is 10, and the next
  // call looks from byte 10 on, while lineStart_ stays 0 for measuring the line.
  size_t from = std::max(lineStart_, scanned_);
  for (;;) {
    const size_t newline = in_.find('\n', from);
    const bool first = lines_ == 0;
    const size_t limit = first ? limits_.requestLine : limits_.headerLine;
    if (newline == std::string::npos) {
      scanned_ = in_.size();
      // One byte more than the limit is allowed because it may be the CR of a line whose LF has
      // yet to come: with a limit of 8192, 8193 waiting bytes can still be a good line, 8194
      // cannot.
      if (in_.size() - lineStart_ > limit + 1)
        return first ? Refuse(414, "the request line is too long") : Refuse(431, "a header line is too long");
      if (in_.size() > limits_.headBytes) return Refuse(431, "the request's headers are too large");
      return Step::kMore;
    }
    // The first test keeps newline - 1 from reaching back into the line before, or before the
    // buffer's start.
    if (newline == lineStart_ || in_[newline - 1] != '\r') return Refuse(400, "a line ends without CR LF");
    const size_t length = newline - 1 - lineStart_;
    if (length > limit)
      return first ? Refuse(414, "the request line is too long") : Refuse(431, "a header line is too long");
    if (newline + 1 > limits_.headBytes) return Refuse(431, "the request's headers are too large");
    if (length == 0 && first) {  // an empty line before a request is passed over
      in_.erase(0, newline + 1);
      lineStart_ = scanned_ = from = 0;
      continue;
    }
    // The blank line goes to ParseHead before it is counted. lines_ includes the request line,
    // hence the 1 added below: with headerCount 100, the 101st line passes and the 102nd is
    // refused.
    lineStart_ = from = newline + 1;
    if (length == 0) return ParseHead(newline + 1);
    if (++lines_ > limits_.headerCount + 1) return Refuse(431, "too many header lines");
  }
}

// `end` counts the head's bytes through its blank line. ScanHead passes over leading empty lines,
// so there is at least one character before the final four bytes and end - 4 cannot wrap.
RequestReader::Step RequestReader::ParseHead(size_t end) {
  const std::string text = in_.substr(0, end - 4);  // without the blank line's CR LF CR LF
  in_.erase(0, end);
  // With no headers at all `at` is npos: the line is then the whole text, the loop below does not
  // run, and the Host count refuses the request.
  size_t at = text.find("\r\n");
  const std::string line = text.substr(0, at);
  // Exactly two spaces are accepted. In "GET /a HTTP/1.1" they are at 3 and 6, which leaves "/a"
  // as the target; two spaces in a row would give an empty target, refused below.
  const size_t space1 = line.find(' '), space2 = space1 == std::string::npos ? space1 : line.find(' ', space1 + 1);
  if (space2 == std::string::npos || line.find(' ', space2 + 1) != std::string::npos)
    return Refuse(400, "the request line is not METHOD TARGET VERSION");
  const std::string_view method(line.data(), space1), target(line.data() + space1 + 1, space2 - space1 - 1),
      version(line.data() + space2 + 1, line.size() - space2 - 1);
  if (!Token(method)) return Refuse(400, "the method is not a token");
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
    return Refuse(400, "the request target has a character it may not have");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // A well-formed version of another number, such as HTTP/2.0, gets 505; anything else, such as
    // HTTP/2, gets 400.
    const bool versionLike = version.size() == 8 && version.substr(0, 5) == "HTTP/" && std::isdigit(uint8_t(version[5])) &&
                             version[6] == '.' && std::isdigit(uint8_t(version[7]));
    return versionLike ? Refuse(505, "only HTTP/1.1 and 1.0 are served") : Refuse(400, "the version is not HTTP/1.x");
  }
  http10_ = version == "HTTP/1.0";
  head_ = line + "\r\n";
  while (at != std::string::npos) {
    const size_t next = text.find("\r\n", at + 2);
    const Step step = ParseHeader(text.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
    if (step == Step::kRefused) return step;
    at = next;
  }
  // Headers may come in any order, so the rules that join several of them wait until all have been
  // read.
  if (hosts_ != 1) return Refuse(400, "a request needs exactly one Host header");
  if (codings_ > 0 && lengths_ > 0) return Refuse(400, "a body is framed by Content-Length or chunked, not both");
  if (codings_ > 0 && http10_) return Refuse(400, "HTTP/1.0 has no chunked bodies");
  if (length_ > limits_.bodyBytes)
    return Refuse(413, "the body is larger than " + std::to_string(limits_.bodyBytes) + " bytes");
  // HTTP/1.0 closes unless keep-alive was asked for, HTTP/1.1 stays open unless close was; where
  // both tokens are given, close wins.
  close_ = close_ || (http10_ && !keepAlive_);
  // With no body to wait for there is nothing to continue, so the expectation is dropped.
  expectContinue_ = expectContinue_ && (chunked_ || length_ > 0);
  headDone_ = true;
  return Step::kMore;
}

RequestReader::Step RequestReader::ParseHeader(const std::string& line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return Refuse(400, "a folded header line");
  // The first colon ends the name, so a value may hold colons itself, as a Host with a port does.
  const size_t colon = line.find(':');
  if (colon == std::string::npos || !Token(std::string_view(line).substr(0, colon)))
    return Refuse(400, "a header line is not NAME: VALUE");
  const std::string_view value = Trim(std::string_view(line).substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), [](char c) { return ValueChar(uint8_t(c)); }))
    return Refuse(400, "a header value has a control character");
  const std::string name = Lower(std::string_view(line).substr(0, colon));
  if (name == "host") ++hosts_;
  if (name == "content-length") {
    if (++lengths_ > 1) return Refuse(400, "more than one Content-Length");
    // Eighteen digits always fit in 64 bits, so stoull cannot overflow; the bound on the body is
    // applied once the whole head is read.
    if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Refuse(400, "Content-Length is not a number");
    length_ = std::stoull(std::string(value));
  } else if (name == "transfer-encoding") {
    if (++codings_ > 1) return Refuse(400, "more than one Transfer-Encoding");
    if (Lower(value) != "chunked") return Refuse(501, "the only transfer coding served is chunked");
    chunked_ = true;
  } else if (name == "expect") {
    if (Lower(value) != "100-continue") return Refuse(417, "the only expectation met is 100-continue");
    expectContinue_ = true;
  } else if (name == "connection") {
    // Splits the value at its commas. "close, keep-alive" has 17 characters: the comma at 5 gives
    // "close", the end at 17 gives "keep-alive", and start becomes 18, which ends the loop.
    const std::string tokens = Lower(value);
    size_t start = 0;
    while (start <= tokens.size()) {
      const size_t comma = std::min(tokens.find(',', start), tokens.size());
      const std::string_view token = Trim(std::string_view(tokens).substr(start, comma - start));
      close_ = close_ || token == "close";
      keepAlive_ = keepAlive_ || token == "keep-alive";
      start = comma + 1;
    }
  }
  if (!Framing(name)) head_ += line.substr(0, colon) + ": " + std::string(value) + "\r\n";
  return Step::kMore;
}

// Decodes what has come of a chunked body, bounding the decoded size as each chunk's size
// is read, before its bytes arrive.
RequestReader::Step RequestReader::ReadChunks() {
  // `at` counts the bytes used up in this call. They are erased together at the end, while chunk_
  // and chunkLeft_ carry the position over to the next call.
  size_t at = 0;
  Step step = Step::kMore;
  while (step == Step::kMore) {
    if (chunk_ == Chunk::kData) {
      const size_t n = std::min(chunkLeft_, in_.size() - at);
      body_.append(in_, at, n);
      at += n;
      chunkLeft_ -= n;
      if (chunkLeft_ > 0) break;
      chunk_ = Chunk::kDataEnd;
      continue;
    }
    if (chunk_ == Chunk::kDataEnd) {
      // A CR that has come without its LF is left in place until the next bytes arrive.
      if (in_.size() - at < 2) break;
      if (in_.compare(at, 2, "\r\n") != 0) return Refuse(400, "a chunk does not end with CR LF");
      at += 2;
      chunk_ = Chunk::kSize;
      continue;
    }
    const size_t newline = in_.find('\n', at);
    if (newline == std::string::npos) {
      if (in_.size() - at > (chunk_ == Chunk::kSize ? kChunkLine : limits_.headerLine))
        return Refuse(chunk_ == Chunk::kSize ? 400 : 431, "a chunk line is too long");
      break;
    }
    if (newline == at || in_[newline - 1] != '\r') return Refuse(400, "a chunk line ends without CR LF");
    const std::string line = in_.substr(at, newline - 1 - at);
    at = newline + 1;
    // Trailer lines are counted and dropped; the empty one completes the request.
    if (chunk_ == Chunk::kTrailer) {
      if (line.empty()) step = Step::kRequest;
      else if (++trailerLines_ > limits_.headerCount) return Refuse(431, "too many trailer lines");
      continue;
    }
    size_t digits = 0, size = 0;
    while (digits < line.size() && std::isxdigit(uint8_t(line[digits]))) {
      // Fifteen hex digits stay below 2^60, so size cannot overflow. Leading zeros count too. For
      // "1a;x" the loop gives 1 * 16 + 10 = 26 and stops at the semicolon; the rest of the line is
      // ignored.
      if (digits == 15) return Refuse(413, "a chunk is too large");
      size = size * 16 + size_t(std::isdigit(uint8_t(line[digits])) ? line[digits] - '0'
                                                                  : std::tolower(uint8_t(line[digits])) - 'a' + 10);
      ++digits;
    }
    if (digits == 0 || (digits < line.size() && line[digits] != ';' && line[digits] != ' ' && line[digits] != '\t'))
      return Refuse(400, "a chunk size is not hexadecimal");
    // The subtraction cannot wrap, as every chunk has passed this test before it was added. With a
    // bound of 262144 and 262000 bytes decoded, a chunk of 144 fits and one of 145 is refused.
    if (size > limits_.bodyBytes - body_.size())
      return Refuse(413, "the body is larger than " + std::to_string(limits_.bodyBytes) + " bytes");
    chunkLeft_ = size;
    chunk_ = size == 0 ? Chunk::kTrailer : Chunk::kData;
  }
  in_.erase(0, at);
  return step;
}

// To be called only after Next() has returned kRequest. head_ ends without its blank line, so the
// new Content-Length can be put last.
std::string RequestReader::Take() {
  std::string request = std::move(head_);
  request += "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
  request += body_;
  // Ready for the next request, from the bytes left over.
  const bool close = close_;
  // The leftover bytes and the close flag are saved first because the assignment below resets
  // every member but the limits.
  std::string rest = std::move(in_);
  *this = RequestReader(limits_);
  in_ = std::move(rest);
  takenClose_ = close;
  return request;
}

}  // namespace quorvel_tool
