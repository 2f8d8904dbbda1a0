/*
 * Turns the fake service's structures into JSON and back, with one writer and one reader for each
 * structure. The writers put raw bytes through Base64, since a JSON string must be valid UTF-8,
 * and the readers undo that through one shared helper. Reading is mostly lenient: a missing key
 * falls back to a default, but a fault's kind and the account object of accounts and tokens must
 * be present. No state is kept between calls, so a key renamed in a writer only has to change in
 * its reader too.
 */
#include "support/fake_service_wire.h"

#include <stdexcept>
#include <utility>

#include "core/crypto.h"
#include "core/model.h"

namespace kestrova::test {

namespace {

// A missing key gives an empty string, so callers can't tell absent bytes from empty ones. Text
// that doesn't decode throws with the key's name in the message. Example: "QUJD" under the key
// comes back as "ABC".
std::string bytesFrom(const Json& j, const char* key) {
  if (!j.contains(key)) return {};
  auto bytes = core::Base64Decode(j.at(key).get<std::string>());
  if (!bytes) throw std::invalid_argument(std::string(key) + " is no Base64");
  return std::move(*bytes);
}

// Serves both directions. A kind without a row here is written as an empty string, which
// FaultFromWire refuses, so a new kind needs its row.
const std::pair<Fault::Kind, const char*> kFaultKinds[] = {
    {Fault::Kind::Delay, "delay"},     {Fault::Kind::Hold, "hold"},           {Fault::Kind::Error, "error"},
    {Fault::Kind::Html502, "html502"}, {Fault::Kind::Redirect, "redirect"},   {Fault::Kind::Oversized, "oversized"},
    {Fault::Kind::Cut, "cut"},         {Fault::Kind::Stall, "stall"},         {Fault::Kind::Raw, "raw"},
};

}  // namespace

// Appends the pieces to the content in list order, so that the receiver gets one flat string.
// Example: content "AB" and a piece with offset 1 and length 2 of "wxyz" travel as "ABxy". A
// length past the end of the piece's bytes is clipped, an offset past it throws.
Json PackageToWire(const FakePackage& p) {
  std::string content = p.content;
  for (const auto& piece : p.pieces) content.append(*piece.bytes, piece.offset, piece.length);
  return {{"content", core::Base64Encode(content)}, {"adapter", p.adapter}, {"version", p.version},
          {"id", p.id},                            {"expanded", p.expanded}, {"path", p.path}};
}

FakePackage PackageFromWire(const Json& j) {
  // The pieces stay as a new FakePackage has them, because the writer has already merged them into
  // the content.
  FakePackage p;
  p.content = bytesFrom(j, "content");
  // Falls back to the value the structure itself starts with, not to an empty string.
  p.adapter = j.value("adapter", p.adapter);
  p.version = j.value("version", "");
  p.id = j.value("id", "");
  p.expanded = j.value("expanded", std::int64_t{0});
  p.path = j.value("path", "");
  return p;
}

Json FaultToWire(const Fault& f) {
  std::string kind;
  for (const auto& [k, name] : kFaultKinds)
    if (k == f.kind) kind = name;
  return {{"kind", kind},
          {"method", f.method},
          {"path", f.path},
          {"status", f.status},
          {"error", f.error},
          {"reason", f.reason},
          {"retryAfter", f.retryAfter},
          {"retryAfterHeader", f.retryAfterHeader},
          {"location", f.location},
          {"size", f.size},
          {"delayMs", f.delay.count()},
          {"body", core::Base64Encode(f.body)},
          {"contentType", f.contentType},
          {"times", f.times}};
}

Fault FaultFromWire(const Json& j) {
  Fault f;
  const std::string kind = j.at("kind").get<std::string>();
  // A new Fault already holds some kind, so only a separate flag can tell a match from that
  // starting value.
  bool known = false;
  for (const auto& [k, name] : kFaultKinds)
    if (kind == name) {
      f.kind = k;
      known = true;
    }
  if (!known) throw std::invalid_argument("unknown fault kind " + kind);
  f.method = j.value("method", "");
  f.path = j.value("path", "");
  f.status = j.value("status", 0);
  f.error = j.value("error", "");
  f.reason = j.value("reason", "");
  f.retryAfter = j.value("retryAfter", std::int64_t{0});
  f.retryAfterHeader = j.value("retryAfterHeader", "");
  f.location = j.value("location", "");
  f.size = j.value("size", std::size_t{0});
  f.delay = std::chrono::milliseconds(j.value("delayMs", std::int64_t{0}));
  f.body = bytesFrom(j, "body");
  f.contentType = j.value("contentType", f.contentType);
  // The default is 1 here, but -1 in DownloadFaultFromWire.
  f.times = j.value("times", 1);
  return f;
}

Json DownloadFaultToWire(const DownloadFault& f) {
  Json j = {{"stallForMs", f.stallFor.count()},     {"ignoreRange", f.ignoreRange}, {"noContentLength", f.noContentLength},
            {"extra", core::Base64Encode(f.extra)}, {"status", f.status},           {"times", f.times}};
  // Optional fields get a key only when they are set. A cutAfter of 0 is written and comes back as
  // a set 0, while an unset one has no key and comes back unset.
  if (f.cutAfter) j["cutAfter"] = *f.cutAfter;
  if (f.stallAfter) j["stallAfter"] = *f.stallAfter;
  if (f.etag) j["etag"] = *f.etag;
  if (f.contentRange) j["contentRange"] = *f.contentRange;
  return j;
}

DownloadFault DownloadFaultFromWire(const Json& j) {
  DownloadFault f;
  if (j.contains("cutAfter")) f.cutAfter = j.at("cutAfter").get<std::size_t>();
  if (j.contains("stallAfter")) f.stallAfter = j.at("stallAfter").get<std::size_t>();
  f.stallFor = std::chrono::milliseconds(j.value("stallForMs", std::int64_t{0}));
  f.ignoreRange = j.value("ignoreRange", false);
  if (j.contains("etag")) f.etag = j.at("etag").get<std::string>();
  if (j.contains("contentRange")) f.contentRange = j.at("contentRange").get<std::string>();
  f.noContentLength = j.value("noContentLength", false);
  f.extra = bytesFrom(j, "extra");
  f.status = j.value("status", 0);
  f.times = j.value("times", -1);
  return f;
}

Json ComponentToWire(const FakeComponent& c) {
  // The key is content64 here and plain content for a package; ComponentFromWire relies on this
  // name.
  Json j = {{"content64", core::Base64Encode(c.content)}, {"chunked", c.chunked}, {"status", c.status},
            {"redirects", c.redirects}, {"location", c.location}};
  // Carried as it was set, without comparing it with the size of the content.
  if (c.length) j["length"] = *c.length;
  return j;
}

FakeComponent ComponentFromWire(const Json& j) {
  FakeComponent c;
  c.content = bytesFrom(j, "content64");
  c.chunked = j.value("chunked", false);
  if (j.contains("length")) c.length = j.at("length").get<std::size_t>();
  // A missing status means 200 here, unlike the 0 used for faults.
  c.status = j.value("status", 200);
  c.redirects = j.value("redirects", 0);
  c.location = j.value("location", "");
  return c;
}

Json RequestToWire(const LoggedRequest& r) {
  // Starting from an array makes a request without headers travel as [] and not as null.
  Json headers = Json::array();
  // Each header becomes a [name, value] pair. An object keyed by name would lose the order and
  // repeated headers.
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  return {{"method", r.method}, {"path", r.path}, {"target", r.target}, {"range", r.Header("Range")},
          {"headers", headers}, {"body", core::Base64Encode(r.body)}};
}

LoggedRequest RequestFromWire(const Json& j) {
  // The range key is not read back; the writer took it from the headers, which travel in full.
  LoggedRequest r;
  r.method = j.value("method", "");
  r.path = j.value("path", "");
  r.target = j.value("target", "");
  // A pair with fewer than two elements throws through at().
  for (const auto& h : j.value("headers", Json::array())) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  r.body = bytesFrom(j, "body");
  return r;
}

Json AccountToWire(const FakeAccount& a) {
  return {{"account", core::ToJson(a.account)}, {"login", a.login}, {"password", a.password},
          {"email", a.email}, {"phone", a.phone}};
}

FakeAccount AccountFromWire(const Json& j) {
  FakeAccount a;
  // The account has no default: without its key, at() throws before the other fields are read.
  core::FromJson(j.at("account"), a.account);
  a.login = j.value("login", "");
  a.password = j.value("password", "");
  a.email = j.value("email", "");
  a.phone = j.value("phone", "");
  return a;
}

Json TokensToWire(const FakeTokens& t) {
  return {{"access", t.access}, {"refresh", t.refresh}, {"expires", t.expires}, {"account", core::ToJson(t.account)}};
}

FakeTokens TokensFromWire(const Json& j) {
  FakeTokens t;
  t.access = j.value("access", "");
  t.refresh = j.value("refresh", "");
  t.expires = j.value("expires", std::int64_t{0});
  core::FromJson(j.at("account"), t.account);
  return t;
}

}  // namespace kestrova::test
