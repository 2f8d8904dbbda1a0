// The page server for browser tests: the embedded page, the local media routes and App's bound
// operations over loopback HTTP, guarded by a random token.
//   kestrova-page-server --config-dir DIR [--service-origin URL --service-ca FILE] [--port 0]
// Prints {"url":"http://127.0.0.1:PORT/?token=TOKEN"} once it listens.
//   POST /bridge/call   X-Kestrova-Token: TOKEN, body {"id":N,"name":"State","args":[...]}
//                       -> {"id":N,"result":...,"events":K} or {"id":N,"error":"...","events":K}
//   GET /bridge/events?token=TOKEN   server-sent events, "id: <K>\nevent: <name>\ndata: <json>\n\n",
//                       first "bridge-stream" with the number of events published before it
// K counts the events published so far: the page hands a reply over after the events before it.
// Every other request carries the token as the cookie set by "/?token=TOKEN" or as ?token=.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "core/crypto.h"
#include "platform/init.h"
#include "support/bridge_app.h"
#include "support/page_server.h"
#include "webview/assets.h"
#include "webview/event_payload.h"
#include "webview/webview.h"

namespace {

using kestrova::Json;

constexpr const char* kCookie = "ks-page-token";

// One queue per open event stream.
struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool closed = false;
};

class Hub {
 public:
  // A new stream starts with the count of events it will never see.
  std::shared_ptr<Subscriber> Subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lock(mu_);
    s->chunks.push_back(chunk(published_, "bridge-stream", Json(published_)));
    subs_.push_back(s);
    return s;
  }
  void Unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mu_);
    subs_.remove(s);
  }
  void Publish(const std::string& name, const kestrova::webview::EventPayload& payload) {
    std::lock_guard lock(mu_);
    const std::string text = chunk(++published_, name, payload);
    for (auto& s : subs_) {
      std::lock_guard l(s->mu);
      s->chunks.push_back(text);
      s->cv.notify_all();
    }
  }
  std::uint64_t Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& s : subs_) {
      std::lock_guard l(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }

 private:
  // The payload's text is one line of ASCII JSON (a script literal is JSON).
  static std::string chunk(std::uint64_t id, const std::string& name, const kestrova::webview::EventPayload& payload) {
    return "id: " + std::to_string(id) + "\nevent: " + name + "\ndata: " + payload.Text() + "\n\n";
  }

  std::mutex mu_;
  std::list<std::shared_ptr<Subscriber>> subs_;
  std::uint64_t published_ = 0;
};

bool constantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookieToken(const httplib::Request& req) {
  const std::string cookies = req.get_header_value("Cookie");
  const std::string key = std::string(kCookie) + "=";
  for (std::size_t pos = 0; pos < cookies.size();) {
    std::size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string part = cookies.substr(pos, end - pos);
    part.erase(0, part.find_first_not_of(' '));
    if (part.rfind(key, 0) == 0) return part.substr(key.size());
    pos = end + 1;
  }
  return {};
}

void forbid(httplib::Response& res) {
  res.status = 403;
  res.set_content("403 forbidden\n", "text/plain; charset=utf-8");
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  auto started = kestrova::test::StartBridgeApp(argc, argv, true);
  if (!started) return started.error();
  auto& app = *started->bridge.app;
  const auto& table = *started->bridge.table;
  const std::string token = kestrova::core::RandomID();
  Hub hub;

  auto [ctx, cancel] = kestrova::Context::Background().WithCancel();
  app.startup(ctx, [&hub](const std::string& name, const kestrova::webview::EventPayload& payload) {
    hub.Publish(name, payload);
  });

  httplib::Server server;
  server.Post("/bridge/call", [&](const httplib::Request& req, httplib::Response& res) {
    if (!constantTimeEqual(req.get_header_value("X-Kestrova-Token"), token)) return forbid(res);
    Json id = nullptr;
    // The result's text goes out as the binding gave it; only the envelope around it is written here.
    std::string answer;
    try {
      Json body = Json::parse(req.body);
      id = body.value("id", Json(nullptr));
      auto result = table.Answer(body.at("name").get<std::string>(), body.value("args", Json::array()));
      answer = "{\"id\":" + kestrova::webview::JsLiteral(id) +
               (result ? ",\"result\":" + result->Text()
                       : ",\"error\":" + kestrova::webview::JsLiteral(result.error().Message()));
    } catch (const std::exception& e) {
      res.status = 400;
      answer = "{\"id\":" + kestrova::webview::JsLiteral(id) +
               ",\"error\":" + kestrova::webview::JsLiteral(std::string("invalid request: ") + e.what());
    }
    answer += ",\"events\":" + std::to_string(hub.Published()) + "}";
    res.set_header("Cache-Control", "no-store");
    res.set_content(answer, "application/json");
  });
  server.Get("/bridge/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!constantTimeEqual(req.get_param_value("token"), token)) return forbid(res);
    auto sub = hub.Subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mu);
          sub->cv.wait_for(lock, std::chrono::seconds(15), [&] { return !sub->chunks.empty() || sub->closed; });
          if (sub->closed) return false;
          if (sub->chunks.empty()) sub->chunks.push_back(": keep-alive\n\n");
          while (!sub->chunks.empty()) {
            const std::string chunk = std::move(sub->chunks.front());
            sub->chunks.pop_front();
            if (!sink.write(chunk.data(), chunk.size())) return false;
          }
          return true;
        },
        [&hub, sub](bool) { hub.Unsubscribe(sub); });
  });
  // The page and the local media routes.
  auto page = [&](const httplib::Request& req, httplib::Response& res) {
    const bool viaQuery = constantTimeEqual(req.get_param_value("token"), token);
    if (!viaQuery && !constantTimeEqual(cookieToken(req), token)) return forbid(res);
    if (viaQuery)
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    kestrova::webview::SchemeRequest r;
    r.method = req.method;
    r.path = req.path;
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    r.query = query;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    // The media routes answer byte ranges themselves; the server must not cut their answer again.
    const_cast<httplib::Request&>(req).ranges.clear();
    auto answer = kestrova::webview::ServePage(r, [&app](const kestrova::webview::SchemeRequest& q) {
      return app.serveLocalMedia(q);
    });
    kestrova::test::SendAnswer(std::move(answer), res);
  };
  server.Get(".*", page);
  server.Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
  server.Put(".*", page);
  server.Delete(".*", page);
  server.Post(".*", page);

  int port = started->args.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%s\n", Json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token}}.dump().c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  hub.CloseAll();
  app.stopTasks();
  cancel();
  return 0;
}
