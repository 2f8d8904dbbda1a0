#pragma once
// The asset server of the desktop framework: the embedded page files with frontend/ as the root,
// every other path to a fallback handler. The window and the page server share it.
#include <functional>

#include "webview/webview.h"

namespace kestrova::webview {

using FallbackHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// 404 "404 page not found", the answer to every path nobody serves.
SchemeResponse NotFoundResponse();

// "/" is index.html; a path naming an embedded file is that file (GET and HEAD); anything else
// goes to `fallback` (or 404 without one).
SchemeResponse ServePage(const SchemeRequest& request, const FallbackHandler& fallback);

}  // namespace kestrova::webview
