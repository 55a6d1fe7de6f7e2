// Error values with a kind and an optional wrapped cause, and the Result/Status types
// that every fallible operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

enum class ErrorKind : uint8_t {
  kUnknown,
  kInvalidArgument,
  kNotFound,
  kConflict,
  kGone,  // existed, and can no longer be acted on (an expired proposal)
  kUnauthorized,
  kUnavailable,
  kDeadlineExceeded,
  kCancelled,
  kInternal,
};

// An error is a message, a kind callers can branch on, and optionally the error it wraps.
// The message of a wrapped error already contains the cause's text ("prefix: cause"), so
// printing message() prints the whole chain. Cheap to copy.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : Error(ErrorKind::kUnknown, std::move(message)) {}
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // "context: cause", keeping the cause's kind and the cause itself reachable.
  static Error wrap(std::string_view context, Error cause);
  // "context: cause" of the given kind, the cause reachable: for a caller that decides what
  // the failure means to its own callers.
  static Error wrap(ErrorKind kind, std::string_view context, Error cause);
  // The cause's own message under the given kind, the cause reachable.
  static Error withKind(ErrorKind kind, Error cause);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the given kind.
  bool is(ErrorKind kind) const;

 private:
  ErrorKind kind_ = ErrorKind::kUnknown;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Named constructors for the kinds callers most often return; each maps to one HTTP status
// (http::writeError).
inline Error invalidArgument(std::string message) {
  return Error(ErrorKind::kInvalidArgument, std::move(message));
}
inline Error notFound(std::string message) {
  return Error(ErrorKind::kNotFound, std::move(message));
}
inline Error conflict(std::string message) {
  return Error(ErrorKind::kConflict, std::move(message));
}
inline Error gone(std::string message) { return Error(ErrorKind::kGone, std::move(message)); }
inline Error unauthorized(std::string message) {
  return Error(ErrorKind::kUnauthorized, std::move(message));
}
inline Error unavailable(std::string message) {
  return Error(ErrorKind::kUnavailable, std::move(message));
}
inline Error internal(std::string message) {
  return Error(ErrorKind::kInternal, std::move(message));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

}  // namespace core

#define HR_CONCAT_INNER(a, b) a##b
#define HR_CONCAT(a, b) HR_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define RETURN_IF_ERROR(expr)                                               \
  do {                                                                      \
    auto hr_status_ = (expr);                                               \
    if (!hr_status_) return std::unexpected(std::move(hr_status_).error()); \
  } while (0)

// tmp is a name and lhs may be a declaration ("auto x"), so neither can be parenthesized.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define HR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)

// Declares or assigns lhs from a Result expression, returning its error on failure.
#define ASSIGN_OR_RETURN(lhs, expr) \
  HR_ASSIGN_OR_RETURN_IMPL(HR_CONCAT(hr_result_, __LINE__), lhs, expr)
