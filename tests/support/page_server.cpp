/*
 * Puts a host request handler behind cpp-httplib: a request is copied into the host's form, and
 * the answer goes out either whole or read from its source piece by piece. AnswerServer runs that
 * exchange on a loopback port, with a listening thread that the destructor stops and joins.
 */
#include "support/page_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/http_range.h"

namespace kestrova::test {
namespace {

// The most of a streamed answer read at once.
constexpr std::size_t kPiece = 256 * 1024;

webview::SchemeRequest hostRequest(const httplib::Request& req) {
  webview::SchemeRequest r;
  r.method = req.method;
  r.path = req.path;
  std::string query;
  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
  r.query = query;
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  return r;
}

}  // namespace

void SendAnswer(webview::SchemeResponse answer, httplib::Response& res) {
  res.status = answer.status;
  if (answer.source) {
    // Sent in pieces straight from the source; the server writes the length itself.
    for (const auto& [k, v] : answer.headers)
      if (!core::FindHeader({{k, v}}, "Content-Length")) res.set_header(k, v);
    // The provider runs after this function has returned, so it keeps its own hold on the source.
    auto source = std::move(answer.source);
    const std::uint64_t start = answer.offset;
    res.set_content_provider(static_cast<std::size_t>(answer.length), answer.contentType,
                             [source, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // The server's offset counts from the start of the answer: with
                               // start 1000, offset 500 reads at 1500. A short read is fine, as
                               // the next call goes on from there.
                               auto bytes = source->ReadAt(start + offset, std::min(length, kPiece));
                               if (!bytes || bytes->empty()) return false;
                               return sink.write(bytes->data(), bytes->size());
                             });
    return;
  }
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  if (answer.contentType.empty()) {
    res.body = std::move(answer.body);  // a 304 names no type
  } else {
    res.set_content(std::move(answer.body), answer.contentType);
  }
}

struct AnswerServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;
};

AnswerServer::AnswerServer(webview::FallbackHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->server.Get(".*", [handler](const httplib::Request& req, httplib::Response& res) {
    // Bytes 100-199, already cut to 100 bytes by the handler, would otherwise be cut again by the
    // server.
    const_cast<httplib::Request&>(req).ranges.clear();
    SendAnswer(handler(hostRequest(req)), res);
  });
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (impl_->port > 0 && !impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AnswerServer::~AnswerServer() {
  // stop() acts only on a running server, which is why the constructor waits until it runs;
  // otherwise join could block for good.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int AnswerServer::Port() const { return impl_->port; }

}  // namespace kestrova::test
