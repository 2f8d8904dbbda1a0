/*
 * Dumps JSON on one line, with non-ASCII characters escaped.
 */
#include "webview/js_literal.h"

namespace kestrova::webview {

std::string JsLiteral(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace kestrova::webview
