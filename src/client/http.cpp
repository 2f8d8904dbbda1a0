/*
 * Runs an HTTP request hop by hop over the system transport and turns its failures into the errors
 * the user sees. When redirects are allowed, Send puts its own handler between the inner transport
 * and the caller's, so a followed hop stays invisible and the final reply streams straight
 * through. Each new address comes from RedirectTarget, which checks it against the first request's
 * host before anything is sent there. The error builders are shared with the system transports.
 */
#include "client/http.h"

#include <algorithm>
#include <cctype>

#include "client/endpoint.h"

namespace kestrova::client {
namespace {

// A redirect's own body is read and dropped up to this size; a larger one fails the request.
constexpr std::size_t kRedirectBodyLimit = 1 << 20;

// Other 3xx statuses, such as 304, reach the caller's handler as ordinary replies.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Host and port as compared: letter case ignored, the https port written or not.
std::string hostKey(std::string host) {
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  // "Example.com:443" becomes "example.com", while "example.com:8443" keeps its port.
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.ends_with(":443")) host.resize(host.size() - 4);
  return host;
}

class redirectingTransport final : public HttpTransport {
 public:
  explicit redirectingTransport(std::unique_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}

  Status Send(const Context& ctx, const HttpRequest& request, core::FetchHandler& handler) override {
    if (request.redirects <= 0) return inner_->Send(ctx, request, handler);
    HttpRequest hop = request;
    for (int followed = 0;; ++followed) {
      std::optional<std::string> location;
      int status = 0;
      std::size_t dropped = 0;
      core::FetchHandler h;
      h.onReply = [&](const core::FetchReply& reply) -> Status {
        if (isRedirect(reply.status)) {
          // A redirect status without a Location cannot be followed, so it falls through to the
          // caller as the final reply.
          if (std::string to = reply.Header("Location"); !to.empty()) {
            location = std::move(to);
            status = reply.status;
            return Ok();
          }
        }
        return handler.onReply ? handler.onReply(reply) : Ok();
      };
      h.onData = [&](std::span<const std::byte> data) -> Status {
        if (location) {
          // The count restarts with each hop. Going over the limit returns an error from the
          // callback, which makes the inner transport stop the transfer.
          dropped += data.size();
          return dropped <= kRedirectBodyLimit ? Ok() : Fail(RedirectError());
        }
        return handler.onData ? handler.onData(data) : Ok();
      };
      if (auto st = inner_->Send(ctx, hop, h); !st) return st;
      if (!location) return Ok();
      // With redirects = 2, hops 0 and 1 may be followed and a redirect from hop 2 fails, so at
      // most three requests go out.
      if (followed >= request.redirects) return Fail(RedirectError());
      auto next = RedirectTarget(request.url, hop.url, *location);
      if (!next) return Fail(std::move(next.error()));
      hop.url = std::move(*next);
      // Only 303 turns the request into a bodiless GET; the other statuses repeat the method and
      // body. Headers go along unchanged on each hop, which relies on the same-host check in
      // RedirectTarget.
      if (status == 303 && hop.method != "HEAD") {
        hop.method = "GET";
        hop.body.reset();
      }
    }
  }

 private:
  std::unique_ptr<HttpTransport> inner_;
};

}  // namespace

Error TransportError(TransportFailure failure, std::string libraryText) {
  struct Text {
    const char* sentence;
    const char* reason;
  };
  const Text text = [&]() -> Text {
    switch (failure) {
      case TransportFailure::NoAddress: return {"Адрес сервера не найден", "network"};
      case TransportFailure::NoConnection: return {"Не удалось соединиться с сервером", "network"};
      case TransportFailure::Timeout: return {"Сервер не ответил вовремя", "timeout"};
      case TransportFailure::CertificateRefused: return {"Сертификат сервера не принят", "network"};
      case TransportFailure::ConnectionCut: return {"Соединение с сервером прервано", "network"};
      case TransportFailure::Other: break;
    }
    return {"Ошибка передачи данных", "network"};
  }();
  Error e = Error(text.sentence, ErrorKind::Network).WithReason(text.reason);
  // The cause is attached only when the library gave a text; HeaderTimeoutError passes none.
  if (!libraryText.empty()) e.WithCause(Error(std::move(libraryText), ErrorKind::Network));
  return e;
}

Error StalledError() {
  return Error("Сервер перестал передавать данные", ErrorKind::Deadline).WithReason("stalled");
}

Error HeaderTimeoutError() { return TransportError(TransportFailure::Timeout, {}); }

Error RedirectError() {
  return Error("Сервер перенаправил запрос по недопустимому адресу", ErrorKind::Network).WithReason("redirect");
}

Result<std::string> RedirectTarget(std::string_view first, std::string_view from, std::string_view location) {
  auto start = ParseURL(first);
  auto base = ParseURL(from);
  auto to = ParseURL(location);
  if (!start || !base || !to || base->scheme != "https") return Fail(RedirectError());
  std::string target;
  if (!to->scheme.empty()) {
    target = std::string(location);
  } else if (to->hasAuthority) {
    target = "https:" + std::string(location);
  } else if (location.starts_with('/')) {
    target = "https://" + base->host + std::string(location);
  } else {
    // A relative location replaces what follows the last slash: from "/a/b", "c" gives "/a/c".
    // Using rawPath keeps slashes in the query out of the search.
    const std::size_t slash = base->rawPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "/" : base->rawPath.substr(0, slash + 1);
    target = "https://" + base->host + folder + std::string(location);
  }
  auto resolved = ParseURL(target);
  // The assembled address is parsed again, so absolute, "//host" and relative forms all pass the
  // same checks. Comparing with the first host, not the previous hop's, ties the whole chain to
  // it.
  if (!resolved || resolved->scheme != "https" || !resolved->hasAuthority || resolved->hasUserInfo ||
      resolved->host.empty() || hostKey(resolved->host) != hostKey(start->host))
    return Fail(RedirectError());
  // A fragment is not part of what an HTTP request sends, so it is cut off.
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  return target;
}

std::unique_ptr<HttpTransport> NewHttpTransport(HttpSettings settings) {
  return std::make_unique<redirectingTransport>(detail::NewSystemTransport(std::move(settings)));
}

}  // namespace kestrova::client
