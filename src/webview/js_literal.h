#pragma once
// The script literal of a value, apart from the window host so that a payload can encode itself
// without the host's header.
#include <string>

#include "core/json.h"

namespace kestrova::webview {

// JSON text of `value` as a script literal: ASCII only, invalid UTF-8 replaced.
std::string JsLiteral(const Json& value);

}  // namespace kestrova::webview
