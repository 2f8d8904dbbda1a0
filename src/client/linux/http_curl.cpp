// The HTTPS transport on libcurl. Each transfer runs on a multi handle polled in short steps,
// so that cancellation, the header timeout and the idle limit are checked between steps with a
// finer grain than curl's once-a-second progress callback gives.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "client/http.h"

namespace kestrova::client {
namespace {

struct CurlEasyFree {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

struct CurlMultiFree {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;

struct CurlListFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// One easy handle on its own multi handle; the multi handle keeps the connection cache, so a
// pooled pair reuses its TLS connection for the next request.
struct Conn {
  CurlMulti multi;
  CurlEasy easy;
};

// While an easy handle sits on its multi handle; removing it ends the transfer.
class Attached {
 public:
  Attached(CURLM* m, CURL* e) : m_(m), e_(e) { ok_ = curl_multi_add_handle(m_, e_) == CURLM_OK; }
  ~Attached() {
    if (ok_) curl_multi_remove_handle(m_, e_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool Ok() const { return ok_; }

 private:
  CURLM* m_;
  CURL* e_;
  bool ok_ = false;
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

using SteadyClock = std::chrono::steady_clock;

struct Transfer {
  core::FetchHandler* handler = nullptr;
  core::FetchReply reply;
  bool replied = false;
  std::optional<Error> failure;  // from a callback
  SteadyClock::time_point lastByte;
  std::uint64_t received = 0;  // header and body bytes so far

  // curl hands header lines one by one, the status line of every response first (a 1xx
  // interim answer comes before the final one).
  size_t onHeader(std::string_view line) {
    received += line.size();
    if (replied) return line.size();
    if (line.starts_with("HTTP/")) {
      reply = {};
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int status = 0;
        for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
          status = status * 10 + (line[i] - '0');
        reply.status = status;
      }
      return line.size();
    }
    std::string t = trim(line);
    if (t.empty()) {
      if (reply.status >= 200) {
        replied = true;
        lastByte = SteadyClock::now();
        if (handler->onReply) {
          if (auto st = handler->onReply(reply); !st) {
            failure = std::move(st.error());
            return 0;
          }
        }
      }
      return line.size();
    }
    auto colon = t.find(':');
    if (colon != std::string::npos) reply.headers.emplace_back(trim(t.substr(0, colon)), trim(t.substr(colon + 1)));
    return line.size();
  }

  size_t onData(const char* data, size_t n) {
    lastByte = SteadyClock::now();
    received += n;
    if (n == 0 || !handler->onData) return n;
    if (auto st = handler->onData({reinterpret_cast<const std::byte*>(data), n}); !st) {
      failure = std::move(st.error());
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
};

// The kind of failure a curl code is, as the user is told it.
TransportFailure failureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::NoAddress;
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::NoConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportFailure::CertificateRefused;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2_STREAM:
      return TransportFailure::ConnectionCut;
    default:
      return TransportFailure::Other;
  }
}

size_t headerCallback(char* buf, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->onHeader({buf, size * n});
}

size_t writeCallback(char* buf, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->onData(buf, size * n);
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(HttpSettings settings) : settings_(std::move(settings)) { globalInit(); }

  Status Send(const Context& ctx, const HttpRequest& request, core::FetchHandler& handler) override {
    if (auto st = ctx.Err(); !st) return st;
    auto conn = take();
    if (!conn) return Fail(Error("Не удалось подготовить соединение", ErrorKind::Network));
    auto st = run(*conn, ctx, request, handler);
    // A transfer that did not finish cleanly leaves no reusable connection worth keeping.
    if (st) {
      curl_easy_reset(conn->easy.get());  // drop pointers into this call's frame
      give(std::move(conn));
    }
    return st;
  }

 private:
  std::unique_ptr<Conn> take() {
    {
      std::lock_guard lock(poolMu_);
      if (!pool_.empty()) {
        auto c = std::move(pool_.back());
        pool_.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>();
    c->multi.reset(curl_multi_init());
    c->easy.reset(curl_easy_init());
    if (!c->multi || !c->easy) return nullptr;
    return c;
  }

  void give(std::unique_ptr<Conn> c) {
    std::lock_guard lock(poolMu_);
    if (pool_.size() < kPoolSize) pool_.push_back(std::move(c));
  }

  Status run(Conn& conn, const Context& ctx, const HttpRequest& request, core::FetchHandler& handler) {
    CURL* e = conn.easy.get();
    Transfer tr;
    tr.handler = &handler;
    char errbuf[CURL_ERROR_SIZE] = {};

    CurlList headers;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next != nullptr) {
        // Not an error: curl_slist_append keeps the old list inside the new one, which now owns it.
        (void)headers.release();
        headers.reset(next);
      }
    };
    for (const auto& [k, v] : request.headers) add(v.empty() ? k + ";" : k + ": " + v);
    // No "Expect: 100-continue" round trip for larger bodies.
    add("Expect:");

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // curl's connect phase covers both the TCP connect and the TLS handshake.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((settings_.connectTimeout + settings_.tlsTimeout).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &tr);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &tr);

    const std::string& method = request.method;
    if (request.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    Attached attached(conn.multi.get(), e);
    if (!attached.Ok()) return Fail(Error("Не удалось подготовить соединение", ErrorKind::Network));

    const auto start = SteadyClock::now();
    for (;;) {
      const std::uint64_t before = tr.received;
      int running = 0;
      CURLMcode mc = curl_multi_perform(conn.multi.get(), &running);
      if (mc != CURLM_OK) return Fail(TransportError(TransportFailure::Other, curl_multi_strerror(mc)));
      if (tr.failure) return Fail(std::move(*tr.failure));

      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(conn.multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURLcode rc = msg->data.result;
        if (tr.failure) return Fail(std::move(*tr.failure));
        if (rc == CURLE_OK) return Ok();
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return Fail(TransportError(failureOf(rc), std::move(text)));
      }
      if (running == 0) return Ok();

      if (auto st = ctx.Err(); !st) return st;
      const auto now = SteadyClock::now();
      if (!tr.replied && request.headerTimeout.count() > 0 && now - start >= request.headerTimeout)
        return Fail(HeaderTimeoutError());
      if (tr.replied && request.idleLimit.count() > 0 && now - tr.lastByte >= request.idleLimit)
        return Fail(StalledError());

      // Bytes may wait inside the TLS layer where poll cannot see them: while data flows, go
      // straight back to curl.
      if (tr.received != before) continue;
      // Short polls so that a cancellation or a limit is seen within a few tens of ms.
      auto wait = std::chrono::milliseconds(kPollMs);
      if (auto rem = ctx.Remaining())
        wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*rem), std::chrono::milliseconds(1),
                          wait);
      curl_multi_poll(conn.multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  static constexpr size_t kPoolSize = 8;
  static constexpr int kPollMs = 25;
  HttpSettings settings_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Conn>> pool_;
};

}  // namespace

std::unique_ptr<HttpTransport> detail::NewSystemTransport(HttpSettings settings) {
  return std::make_unique<CurlTransport>(std::move(settings));
}

}  // namespace kestrova::client
