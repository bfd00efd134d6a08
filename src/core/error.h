// Errors are values: every fallible operation returns Result<T> (Result<void> when there is no
// value), and only main prints an error and ends the process. ("Status" is the managed server's
// record, so the plain success-or-error result has no alias of its own.)
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "core/format.h"

namespace tarvinel {

// An error: the full text a person reads, an optional machine code (set on coded errors) and an
// optional cause. The text is fixed when the error is made, so wrapping never re-renders it.
class Error {
 public:
  enum class Kind { Plain, Canceled, DeadlineExceeded };

  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  const std::string& code() const { return code_; }  // empty unless this is a coded error
  const Error* cause() const { return cause_.get(); }
  Kind kind() const { return kind_; }
  int sysErrno() const { return errno_; }  // the errno of a failed system call, 0 otherwise

  // "op path: reason" in the form the operating-system layer reports failures,
  // e.g. "open /x/config.json: permission denied".
  static Error sys(std::string_view op, std::string_view path, int err);
  static Error canceled();
  static Error deadlineExceeded();

  // A coded error: its text is the message alone; the cause (if any) is kept for unwrapping.
  static Error coded(std::string code, std::string message, std::shared_ptr<const Error> cause = {});
  // "context: cause" keeping the cause in the chain.
  static Error wrapped(std::string_view context, const Error& cause);

 private:
  std::string text_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
  Kind kind_ = Kind::Plain;
  int errno_ = 0;
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string text) { return fail(Error(std::move(text))); }

// Formats the message with Go-style printf verbs (%s %d %q %t %v %w %.2f %-24s ...).
template <typename... Args>
Error errorf(std::string_view format, const Args&... args) {
  return Error(strprintf(format, args...));
}

// wrap("read config", err) gives "read config: <err>" and keeps err as the cause.
Error wrap(std::string_view context, const Error& cause);

// Coded errors, the machine-readable surface scripts and the companion app rely on.
Error coded(std::string code, std::string message);
Error codedWrap(std::string code, std::string_view message, const Error& cause);
template <typename... Args>
Error codedf(std::string code, std::string_view format, const Args&... args) {
  return coded(std::move(code), strprintf(format, args...));
}

// Every machine code a coded error may carry, with when it is raised; any other error reports
// "error". The manual's table is printed from this list.
struct ErrorCodeInfo {
  const char* code;
  const char* raisedWhen;
};
extern const ErrorCodeInfo kErrorCodes[];
extern const std::size_t kErrorCodeCount;

// The code of the first coded error along the chain, or "error" when there is none.
std::string errorCode(const Error& err);
// True when the chain contains a cancellation (not a deadline).
bool isCanceled(const Error& err);
bool isDeadlineExceeded(const Error& err);
// The errno of the first system error along the chain, 0 when there is none.
int errnoOf(const Error& err);

}  // namespace tarvinel
