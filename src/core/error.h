#pragma once
// Failures as values. An Error carries the Russian sentence the user sees, the program's
// reason code and kind, and the failure it wraps; nothing is thrown across the bridge.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

enum class ErrorKind {
  Failed,     // a plain failure with its sentence
  Invalid,    // bad input from the page, a file or the service
  NotFound,
  Busy,       // a try-lock found its lock held
  Cancelled,
  Deadline,
  Service,    // the service answered with a failure (APIError)
  Network,    // no connection, TLS, a cut transfer
  System,     // an OS call failed; errno kept
};

// A failure reported by the service, or a reply that could not be used.
struct APIError {
  int status = 0;
  std::string message;
  std::string reason;
  std::int64_t retryAfter = 0;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Failed);

  static Error Cancelled();
  static Error Deadline();
  static Error NotFound(std::string message);
  static Error Invalid(std::string message);
  static Error Busy(std::string message, std::string reason = {});
  // `call` names the OS call; `err` is errno taken right after it.
  static Error System(std::string_view call, int err, std::string message);
  // The OS call and errno of `failed` (an error of Fs()) under the caller's own sentence.
  static Error System(const Error& failed, std::string message);
  static Error Service(APIError api);
  // `prefix` + the cause's sentence, keeping the cause (like Go's %w).
  static Error Wrap(std::string prefix, Error cause);

  Error& WithReason(std::string reason) &;
  Error&& WithReason(std::string reason) &&;
  Error& WithCause(Error cause) &;
  Error&& WithCause(Error cause) &&;
  Error& WithKind(ErrorKind kind) &;
  Error&& WithKind(ErrorKind kind) &&;

  const std::string& Message() const { return message_; }
  const std::string& Reason() const { return reason_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  int Errno() const { return errno_; }
  const std::string& Call() const { return call_; }

  // True when this error or one of its causes has `kind`.
  bool Is(ErrorKind kind) const;
  // The first APIError in the cause chain, this error included.
  const APIError* FindAPIError() const;
  // True when this error or one of its causes is an OS call refused by a read-only file system.
  bool ReadOnly() const;
  // The first reason code in the cause chain.
  std::string FindReason() const;
  // For logs and test failures: the sentence with the OS call and the causes.
  std::string Detail() const;

 private:
  std::string message_;
  std::string reason_;
  ErrorKind kind_ = ErrorKind::Failed;
  std::shared_ptr<const Error> cause_;
  std::optional<APIError> api_;
  std::string call_;
  int errno_ = 0;
};

// A value or the error that stopped it. Dropping one unread does not compile quietly: a failure
// that nobody looks at is a failure reported as success.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }
inline Status Ok() { return {}; }

}  // namespace kestrova::core

namespace kestrova {
using core::APIError;
using core::Error;
using core::ErrorKind;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;
}  // namespace kestrova
