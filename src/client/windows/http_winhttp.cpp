// The HTTPS transport on WinHTTP. Calls are synchronous; a watcher thread ends a transfer by
// closing its request handle when the context ends, the headers are late or the reply stalls,
// which is how WinHTTP lets another thread cancel a pending call.
//
// With a CA file of its own (tests, the demo) the transport trusts exactly that CA: WinHTTP is
// told to accept an unknown root, and the server's certificate is checked against a chain engine
// whose only root is that CA in the callback that comes after the TLS handshake and before the
// request is written, so nothing (no token) is sent to a server that fails the check.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/http.h"
#include "core/windows/wide.h"
#include "platform/windows/certificates_windows.h"

namespace kestrova::client {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct InternetClose {
  void operator()(HINTERNET h) const noexcept { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetClose>;

struct StoreClose {
  void operator()(HCERTSTORE s) const noexcept { ::CertCloseStore(s, 0); }
};
using CertStore = std::unique_ptr<void, StoreClose>;

struct EngineFree {
  void operator()(HCERTCHAINENGINE e) const noexcept { ::CertFreeCertificateChainEngine(e); }
};
using ChainEngine = std::unique_ptr<void, EngineFree>;

struct CertFree {
  void operator()(PCCERT_CONTEXT c) const noexcept { ::CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const noexcept { ::CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

Error networkError(std::string_view what, DWORD code) {
  return Error(fmt::format("{} (код {})", what, code), ErrorKind::Network).WithReason("network");
}

// WinHTTP's own text for `code`, with the code: the cause under the user's sentence.
std::string libraryText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0,
                                   nullptr);
  std::string message;
  if (n > 0 && text != nullptr) message = trim(core::Utf8FromWide(std::wstring(text, n)));
  if (text != nullptr) ::LocalFree(text);
  return message.empty() ? fmt::format("WinHTTP: код {}", code) : fmt::format("WinHTTP: {} (код {})", message, code);
}

// The kind of failure a WinHTTP code is, as the user is told it.
TransportFailure failureOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return TransportFailure::NoAddress;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return TransportFailure::NoConnection;
    case ERROR_WINHTTP_TIMEOUT:
      return TransportFailure::Timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return TransportFailure::CertificateRefused;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    // What WinHTTP says of a connection closed before any status line (curl: "Empty reply").
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return TransportFailure::ConnectionCut;
    default:
      return TransportFailure::Other;
  }
}

Error transportError(DWORD code) { return TransportError(failureOf(code), libraryText(code)); }

// The certificates of a PEM file, in a store of their own.
Result<CertStore> loadCAFile(const std::string& file) {
  std::ifstream in(std::filesystem::path(core::WideFromUtf8(file)), std::ios::binary);
  if (!in) return Fail(Error("Не удалось прочитать файл сертификатов: " + file, ErrorKind::System));
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  CertStore store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return Fail(Error("Не удалось подготовить хранилище сертификатов", ErrorKind::System));
  const int added = platform::AddPemCertificates(store.get(), pem);
  if (added == 0) return Fail(Error("В файле сертификатов нет ни одного сертификата: " + file, ErrorKind::System));
  return store;
}

// A chain engine that trusts only the roots of `roots`. The structure is given with its
// Windows 7 size (up to hExclusiveTrustedPeople): that is the size every system accepts.
Result<ChainEngine> exclusiveEngine(HCERTSTORE roots) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = static_cast<DWORD>(offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE));
  config.hExclusiveRoot = roots;
  HCERTCHAINENGINE engine = nullptr;
  if (!::CertCreateCertificateChainEngine(&config, &engine))
    return Fail(networkError("Не удалось подготовить проверку сертификата", ::GetLastError()));
  return ChainEngine(engine);
}

// The server's certificate leads to a root of `engine` and names `host`.
bool certificateTrusted(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, const std::wstring& host) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  if (!::CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &raw)) return false;
  Chain chain(raw);
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) return false;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) return false;
  return status.dwError == 0;
}

// The status line and headers as WinHTTP gives them, one per CRLF-ended line.
core::FetchReply parseHeaders(int status, std::string_view raw) {
  core::FetchReply reply;
  reply.status = status;
  bool first = true;
  while (!raw.empty()) {
    const std::size_t eol = raw.find('\n');
    std::string_view line = raw.substr(0, eol);
    raw = eol == std::string_view::npos ? std::string_view{} : raw.substr(eol + 1);
    if (first) {
      first = false;
      continue;
    }
    const std::string t = trim(line);
    const auto colon = t.find(':');
    if (t.empty() || colon == std::string::npos) continue;
    reply.headers.emplace_back(trim(std::string_view(t).substr(0, colon)), trim(std::string_view(t).substr(colon + 1)));
  }
  return reply;
}

// What one transfer shares with its watcher and with WinHTTP's callback.
struct Transfer {
  HCERTCHAINENGINE engine = nullptr;  // null: the system's trust, checked by WinHTTP itself
  std::wstring host;
  std::atomic<bool> certificateRefused{false};

  std::mutex mu;
  std::condition_variable wake;
  bool done = false;
  bool replied = false;
  SteadyClock::time_point lastByte;
  std::optional<Error> stop;  // why the watcher ended the transfer
  HINTERNET request = nullptr;
  bool closed = false;

  // Closes the request handle once; pending calls on it then fail.
  void closeRequest() {
    if (!closed && request != nullptr) {
      closed = true;
      ::WinHttpCloseHandle(request);
    }
  }
};

void CALLBACK statusCallback(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* tr = reinterpret_cast<Transfer*>(context);
  if (tr->engine == nullptr) return;
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof(raw);
  bool trusted = false;
  if (::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) && raw != nullptr) {
    Cert cert(raw);
    trusted = certificateTrusted(tr->engine, cert.get(), tr->host);
  }
  if (!trusted) {
    // The request has not been written yet: closing the handle here means it never is.
    tr->certificateRefused = true;
    std::lock_guard lock(tr->mu);
    tr->closeRequest();
  }
}

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(HttpSettings settings) : settings_(std::move(settings)) {}

  Status Send(const Context& ctx, const HttpRequest& request, core::FetchHandler& handler) override {
    if (auto st = ctx.Err(); !st) return st;
    if (auto st = prepare(); !st) return st;
    return run(ctx, request, handler);
  }

 private:
  // The session and, with a CA file, its trust: made on first use and kept, so connections
  // are reused between requests.
  Status prepare() {
    std::lock_guard lock(mu_);
    if (session_) return Ok();
    if (!settings_.caFile.empty()) {
      auto store = loadCAFile(settings_.caFile);
      if (!store) return Fail(std::move(store.error()));
      auto engine = exclusiveEngine(store->get());
      if (!engine) return Fail(std::move(engine.error()));
      roots_ = std::move(*store);
      engine_ = std::move(*engine);
    }
    // The system's proxy settings where the system can apply them itself, the user's
    // configured proxy otherwise.
    HINTERNET s = ::WinHttpOpen(L"Kestrova", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    if (s == nullptr)
      s = ::WinHttpOpen(L"Kestrova", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                        0);
    if (s == nullptr) return Fail(networkError("Не удалось подготовить соединение", ::GetLastError()));
    session_.reset(s);
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    ::WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    return Ok();
  }

  Status run(const Context& ctx, const HttpRequest& request, core::FetchHandler& handler) {
    const std::wstring url = core::WideFromUtf8(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        parts.nScheme != INTERNET_SCHEME_HTTPS)
      return Fail(Error("Неверный адрес запроса", ErrorKind::Network).WithReason("network"));
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Internet connection(::WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return Fail(transportError(::GetLastError()));

    Transfer tr;
    tr.engine = engine_.get();
    tr.host = host;
    const std::wstring method = core::WideFromUtf8(request.method);
    tr.request = ::WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (tr.request == nullptr) return Fail(transportError(::GetLastError()));
    // Whatever ends the transfer, the handle is closed exactly once, after the watcher stopped.
    struct CloseAtEnd {
      Transfer& tr;
      ~CloseAtEnd() {
        std::lock_guard lock(tr.mu);
        tr.closeRequest();
      }
    } closeAtEnd{tr};
    if (auto st = configure(tr, request); !st) return st;

    std::thread watcher([&] { watch(ctx, request, tr); });
    struct JoinAtEnd {
      Transfer& tr;
      std::thread& t;
      ~JoinAtEnd() {
        {
          std::lock_guard lock(tr.mu);
          tr.done = true;
        }
        tr.wake.notify_all();
        t.join();
      }
    } joinAtEnd{tr, watcher};

    auto failed = [&](DWORD code) -> Status {
      std::lock_guard lock(tr.mu);
      if (tr.certificateRefused) return Fail(transportError(ERROR_WINHTTP_SECURE_INVALID_CA));
      if (tr.stop) return Fail(*tr.stop);
      return Fail(transportError(code));
    };

    std::wstring headers;
    for (const auto& [k, v] : request.headers) headers += core::WideFromUtf8(k + ": " + v) + L"\r\n";
    const std::string body = request.body.value_or(std::string());
    if (!::WinHttpSendRequest(tr.request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1),
                              body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                              static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()),
                              reinterpret_cast<DWORD_PTR>(&tr)))
      return failed(::GetLastError());
    if (tr.certificateRefused) return failed(ERROR_WINHTTP_SECURE_INVALID_CA);
    if (!::WinHttpReceiveResponse(tr.request, nullptr)) return failed(::GetLastError());

    auto reply = readReply(tr.request);
    if (!reply) return failed(::GetLastError());
    {
      std::lock_guard lock(tr.mu);
      tr.replied = true;
      tr.lastByte = SteadyClock::now();
    }
    if (handler.onReply) {
      if (auto st = handler.onReply(*reply); !st) return st;
    }
    if (request.method == "HEAD") return Ok();

    std::vector<char> buffer(256 * 1024);
    for (;;) {
      DWORD got = 0;
      if (!::WinHttpReadData(tr.request, buffer.data(), static_cast<DWORD>(buffer.size()), &got))
        return failed(::GetLastError());
      if (got == 0) return Ok();
      {
        std::lock_guard lock(tr.mu);
        tr.lastByte = SteadyClock::now();
      }
      if (handler.onData) {
        if (auto st = handler.onData({reinterpret_cast<const std::byte*>(buffer.data()), got}); !st) return st;
      }
    }
  }

  Status configure(Transfer& tr, const HttpRequest& request) {
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(tr.request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof(off));
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(tr.request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    if (tr.engine != nullptr) {
      // Only the unknown root is let through: the callback checks the chain against our CA.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!::WinHttpSetOption(tr.request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)))
        return Fail(transportError(::GetLastError()));
      if (::WinHttpSetStatusCallback(tr.request, statusCallback, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK)
        return Fail(transportError(::GetLastError()));
    }
    const int connect = static_cast<int>(settings_.connectTimeout.count());
    const int tls = static_cast<int>((settings_.connectTimeout + settings_.tlsTimeout).count());
    // The watcher enforces the header timeout and the idle limit; WinHTTP's own receive limit
    // only backs it up.
    const int receive = static_cast<int>(std::max<std::int64_t>(request.headerTimeout.count(), 0) + 60'000);
    ::WinHttpSetTimeouts(tr.request, connect, tls, tls, receive);
    return Ok();
  }

  static Result<core::FetchReply> readReply(HINTERNET request) {
    DWORD status = 0, size = sizeof(status);
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return Fail(transportError(::GetLastError()));
    size = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (size > 0 && !::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
      return Fail(transportError(::GetLastError()));
    raw.resize(size / sizeof(wchar_t));
    return parseHeaders(static_cast<int>(status), core::Utf8FromWide(raw));
  }

  // Ends the transfer when the context ends, the headers are late or the reply stalls.
  static void watch(const Context& ctx, const HttpRequest& request, Transfer& tr) {
    const auto start = SteadyClock::now();
    std::unique_lock lock(tr.mu);
    while (!tr.done) {
      tr.wake.wait_for(lock, std::chrono::milliseconds(kWatchMs));
      if (tr.done) return;
      std::optional<Error> stop;
      const auto now = SteadyClock::now();
      if (auto st = ctx.Err(); !st)
        stop = std::move(st.error());
      else if (!tr.replied && request.headerTimeout.count() > 0 && now - start >= request.headerTimeout)
        stop = HeaderTimeoutError();
      else if (tr.replied && request.idleLimit.count() > 0 && now - tr.lastByte >= request.idleLimit)
        stop = StalledError();
      if (stop) {
        tr.stop = std::move(stop);
        tr.closeRequest();
        return;
      }
    }
  }

  static constexpr int kWatchMs = 25;
  HttpSettings settings_;
  std::mutex mu_;
  Internet session_;
  CertStore roots_;
  ChainEngine engine_;
};

}  // namespace

std::unique_ptr<HttpTransport> detail::NewSystemTransport(HttpSettings settings) {
  return std::make_unique<WinHttpTransport>(std::move(settings));
}

}  // namespace kestrova::client
