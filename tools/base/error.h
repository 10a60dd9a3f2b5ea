// error.h -- the errors of the quorvel tool, their exit codes, and the one map from any
// failure to a code and a message.
#ifndef QUORVEL_TOOLS_BASE_ERROR_H
#define QUORVEL_TOOLS_BASE_ERROR_H

#include <exception>
#include <stdexcept>
#include <string>

namespace quorvel_tool {

// Exit codes, documented in the README and in `quorvel --help`.
enum ExitCode {
  kOk = 0,
  kUsage = 2,        // bad command line
  kUnreadable = 3,   // an input is missing, unreadable or not an image of the expected kind
  kUnsupported = 4,  // an input's datatype, or its values, cannot be used; out of memory
  kMismatch = 5,     // inputs that do not fit together, a slice out of range, a bad colour
  kUnwritable = 6,   // an output could not be written
};

// One line for the user: what went wrong, with the file it concerns.
class ToolError : public std::runtime_error {
 public:
  ToolError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ExitCode code() const { return code_; }

 private:
  ExitCode code_;
};

// What a failure means for the user: its exit code and its one-line message (without the
// "quorvel: " that main puts before every message). `subject` names what was being done
// (a file) for failures that do not name it themselves.
struct Failure {
  ExitCode code = kOk;
  std::string message;
};
Failure FailureOf(std::exception_ptr error, const std::string& subject = {});

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_BASE_ERROR_H
