/*
 * Generates the JavaScript that joins page calls to native bindings. A bound function numbers its
 * call, stores the promise's resolve and reject under that number in window._rpc, and posts the
 * message. RpcAnswerScript parses that message, runs the binding and returns a script that settles
 * the same entry. Both scripts must therefore agree on _rpc and the shape of its entries.
 */
#include "webview/rpc.h"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "webview/webview.h"

namespace kestrova::webview {

std::string BindScript(const std::string& name) {
  // Doubled braces are literal ones to fmt. All bound names share one nextSeq, so their calls in a
  // document get different numbers.
  return fmt::format(
      "(function(){{var name={};var RPC=window._rpc=(window._rpc||{{nextSeq:1}});"
      "window[name]=function(){{var seq=RPC.nextSeq++;var promise=new Promise(function(resolve,reject){{"
      "RPC[seq]={{resolve:resolve,reject:reject}};}});"
      "window.external.invoke(JSON.stringify({{id:seq,method:name,params:Array.prototype.slice.call(arguments)}}));"
      "return promise;}};}})();",
      JsLiteral(name));
}

std::string CallScript(std::string_view head, const EventPayload& payload, std::string_view tail) {
  return payload.TextWithin(head, tail);
}

Status AddBound(Bindings& bindings, std::string name, Binding binding,
                const std::function<void(std::string_view)>& init) {
  // Built before `name` is moved away, but handed to `init` only once Add has succeeded.
  const std::string script = BindScript(name);
  if (auto s = bindings.Add(std::move(name), std::move(binding)); !s) return s;
  init(script);
  return Ok();
}

std::optional<std::string> RpcAnswerScript(const Bindings& bindings, const std::string& text) {
  Json message;
  std::int64_t id = 0;
  std::string method;
  Json params;
  try {
    message = ParsePageMessage(text, "params");
    // The id is written unquoted into the answer script, so anything but an integer is refused.
    const auto n = core::IntegerOf(message.at("id"));
    if (!n) throw std::invalid_argument("id");
    id = *n;
    method = message.at("method").get<std::string>();
    params = message.value("params", Json::array());
    // A message nested too deep keeps a text here: the binding's refusal answers it.
    if (!params.is_array() && !params.is_string()) throw std::runtime_error("params is not a list");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "invalid RPC message: %s\n", e.what());
    return std::nullopt;
  }
  Result<EventPayload> result = Json(nullptr);
  if (bindings.Has(method)) result = bindings.Answer(method, params);
  // The entry is cleared before it is settled, so a second answer for id 7 finds undefined and
  // does nothing.
  if (result)
    return CallScript(fmt::format("(function(){{var e=window._rpc[{0}];window._rpc[{0}]=undefined;if(e)e.resolve(", id),
                      *result, ");})();");
  return fmt::format("(function(){{var e=window._rpc[{0}];window._rpc[{0}]=undefined;if(e)e.reject({1});}})();", id,
                     JsLiteral(result.error().Message()));
}

}  // namespace kestrova::webview
