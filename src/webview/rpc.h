#pragma once
// The page side of bound functions, shared by both hosts: the document script that defines a
// bound name, and the answer to one call the page made through window.external.invoke.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "webview/bindings.h"

namespace kestrova::webview {

// Defines the global function `name`, whose calls post {id, method, params} and return a promise.
std::string BindScript(const std::string& name);

// Adds `binding` as `name` to `bindings` and gives `init` the document script that defines it
// (none when the name is taken, which is the failure).
Status AddBound(Bindings& bindings, std::string name, Binding binding,
                const std::function<void(std::string_view)>& init);

// `head`, the payload's text and `tail`: a large answer's text is copied once, not formatted.
std::string CallScript(std::string_view head, const EventPayload& payload, std::string_view tail);

// The script that settles the call of `text` ({id, method, params}) with its result or error; a
// name that is not bound resolves with null. None (and a line on standard error) for a message
// that cannot be read.
std::optional<std::string> RpcAnswerScript(const Bindings& bindings, const std::string& text);

}  // namespace kestrova::webview
