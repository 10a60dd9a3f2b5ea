// refusals.h -- requests the viewer refuses, by the answer they get: each leaves the
// session as it was.
#ifndef QUORVEL_TOOLS_VIEW_REFUSALS_H
#define QUORVEL_TOOLS_VIEW_REFUSALS_H

#include <stdexcept>

namespace quorvel_tool {

// Malformed or out of range: 400.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// More than the server takes in one request: 413.
class TooLarge : public BadRequest {
 public:
  using BadRequest::BadRequest;
};

// Not now: the session must first be asked something else (an earlier session's work to
// recover or discard): 409.
class Conflict : public BadRequest {
 public:
  using BadRequest::BadRequest;
};

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_REFUSALS_H
