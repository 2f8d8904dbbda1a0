#pragma once
// The page server's HTTP side: a host answer sent through cpp-httplib, its body read from its
// source in pieces while it goes out; and a loopback server that answers every request so.
#include <memory>

#include "webview/assets.h"

namespace httplib {
struct Response;
}

namespace kestrova::test {

void SendAnswer(webview::SchemeResponse answer, httplib::Response& res);

// Answers GET and HEAD on 127.0.0.1 through `handler`, on the server's own threads.
class AnswerServer {
 public:
  explicit AnswerServer(webview::FallbackHandler handler);
  ~AnswerServer();
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test
