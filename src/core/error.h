// Errors as values: a message, a kind to branch on, and an optional cause.
//
// Wrapping writes "context: cause" into the message (as Go's %w does) and keeps
// the cause reachable, so callers can ask what kind of failure it was without
// parsing text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace brask {

enum class ErrorKind {
  generic,
  usage,       // command-line misuse: the layer prints the usage block
  not_found,   // a file or remote object does not exist
  http,        // a peer answered with a status outside the success range
  timeout,     // a deadline passed
  process,     // a child process failed
  closed,      // a server or stream was shut down
  internal,
  unavailable,  // a database or other shared peer cannot be reached now
  conflict,     // a change refused because another holds what it needs (a lost lease)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic)
      : message_(std::move(message)), kind_(kind) {}

  // "context: cause", keeping the cause and its kind.
  static Error wrap(std::string_view context, Error cause);

  // An error from an errno value, worded as Go's os package words them:
  // "open /x/y: no such file or directory". ENOENT gives kind not_found.
  static Error fromErrno(std::string_view op, std::string_view path, int err);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The errno behind this error or any cause, 0 when none.
  int sysErrno() const;

  // True when this error or any error in its cause chain has `kind`.
  bool is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::generic;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::generic) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
// "context: cause" as a failure to return: `fail("reading stdin", std::move(r.error()))`.
inline std::unexpected<Error> fail(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::wrap(context, std::move(cause)));
}

// Adds context to a failed result; a success passes through unchanged.
template <class T>
Result<T> wrap(Result<T> r, std::string_view context) {
  if (r) return r;
  return fail(context, std::move(r.error()));
}

// Lower-case strerror text, as Go prints syscall errors.
std::string errnoText(int err);

}  // namespace brask

#define BRASK_CONCAT_INNER(a, b) a##b
#define BRASK_CONCAT(a, b) BRASK_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function.
#define BRASK_TRY(expr)                                                        \
  do {                                                                         \
    auto&& brask_try_r_ = (expr);                                              \
    if (!brask_try_r_) return std::unexpected<::brask::Error>(std::move(brask_try_r_.error())); \
  } while (0)

// Declares `var` from a successful Result, or returns its error.
#define BRASK_TRY_ASSIGN(var, expr)                                            \
  auto&& BRASK_CONCAT(brask_try_a_, __LINE__) = (expr);                        \
  if (!BRASK_CONCAT(brask_try_a_, __LINE__))                                   \
    return std::unexpected<::brask::Error>(std::move(BRASK_CONCAT(brask_try_a_, __LINE__).error())); \
  var = std::move(*BRASK_CONCAT(brask_try_a_, __LINE__))
