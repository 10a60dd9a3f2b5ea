// error.cc -- the one map from a failure to its exit code.
#include "base/error.h"

#include <new>
#include <system_error>

namespace quorvel_tool {

Failure FailureOf(std::exception_ptr error, const std::string& subject) {
  const std::string prefix = subject.empty() ? "" : subject + ": ";
  try {
    std::rethrow_exception(error);
  } catch (const ToolError& e) {
    return {e.code(), e.what()};
  } catch (const std::bad_alloc&) {
    return {kUnsupported, prefix + "out of memory"};
  } catch (const std::exception& e) {
    return {kUnreadable, prefix + e.what()};
  } catch (...) {
    return {kUnreadable, prefix + "an unknown failure"};
  }
}

}  // namespace quorvel_tool
