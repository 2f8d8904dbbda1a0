/*
 * Builds error values and searches the chains they form. The factories set the kind and, where it
 * applies, the reason, OS call or service reply; the With methods then adjust the value in place.
 * Each cause is held as a shared constant, so copies of an error share one chain. The search
 * methods walk from the outermost error inwards and stop at the first match.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrova::core {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::Cancelled() { return Error("Операция отменена", ErrorKind::Cancelled).WithReason("cancelled"); }

Error Error::Deadline() { return Error("Время ожидания истекло", ErrorKind::Deadline).WithReason("timeout"); }

Error Error::NotFound(std::string message) { return Error(std::move(message), ErrorKind::NotFound); }

Error Error::Invalid(std::string message) { return Error(std::move(message), ErrorKind::Invalid); }

Error Error::Busy(std::string message, std::string reason) {
  return Error(std::move(message), ErrorKind::Busy).WithReason(std::move(reason));
}

namespace {

// The one failure the user can mend alone, so it is said in words whatever the call was.
bool diskFull(int err) {
#ifdef EDQUOT
  // Guarded because some platforms do not define EDQUOT; an exceeded quota reads as a full disk.
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC;
}

}  // namespace

Error Error::System(std::string_view call, int err, std::string message) {
  if (diskFull(err)) message += ": недостаточно места на диске";
  // Also one the user mends alone (a read-only disk or mount), and no other text names it.
  if (err == EROFS) message += ": папка доступна только для чтения";
  Error e(std::move(message), ErrorKind::System);
  e.call_ = std::string(call);
  e.errno_ = err;
  return e;
}

// Takes the call and errno of `failed` itself, not of its causes. Its old sentence is dropped, and
// the disk-full or read-only ending is added anew from errno.
Error Error::System(const Error& failed, std::string message) {
  return System(failed.call_, failed.errno_, std::move(message));
}

Error Error::Service(APIError api) {
  Error e(api.message, ErrorKind::Service);
  e.reason_ = api.reason;
  e.api_ = std::move(api);
  return e;
}

Error Error::Wrap(std::string prefix, Error cause) {
  // The text and kind are copied before the cause is moved away. Reason and errno stay on the
  // cause, where FindReason() and ReadOnly() reach them.
  Error e(prefix + cause.Message(), cause.Kind());
  return std::move(e).WithCause(std::move(cause));
}

Error& Error::WithReason(std::string reason) & {
  reason_ = std::move(reason);
  return *this;
}
// Inside the body *this is an lvalue, so this calls the & overload and does not recurse.
Error&& Error::WithReason(std::string reason) && { return std::move(WithReason(std::move(reason))); }

Error& Error::WithCause(Error cause) & {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return *this;
}
Error&& Error::WithCause(Error cause) && { return std::move(WithCause(std::move(cause))); }

Error& Error::WithKind(ErrorKind kind) & {
  kind_ = kind;
  return *this;
}
Error&& Error::WithKind(ErrorKind kind) && { return std::move(WithKind(kind)); }

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause())
    if (e->kind_ == kind) return true;
  return false;
}

const APIError* Error::FindAPIError() const {
  for (const Error* e = this; e != nullptr; e = e->Cause())
    if (e->api_) return &*e->api_;
  return nullptr;
}

bool Error::ReadOnly() const {
  for (const Error* e = this; e != nullptr; e = e->Cause())
    if (e->kind_ == ErrorKind::System && e->errno_ == EROFS) return true;
  return false;
}

std::string Error::FindReason() const {
  for (const Error* e = this; e != nullptr; e = e->Cause())
    if (!e->reason_.empty()) return e->reason_;
  return {};
}

// Recurses through the causes, giving for example "sentence [open: strerror text] <- cause".
std::string Error::Detail() const {
  std::string out = message_;
  if (!call_.empty()) out += fmt::format(" [{}: {}]", call_, std::strerror(errno_));
  if (cause_) out += " <- " + cause_->Detail();
  return out;
}

}  // namespace kestrova::core
