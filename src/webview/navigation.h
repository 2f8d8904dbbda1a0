#pragma once
// Where a navigation goes, for the windows' rules on what may replace their page.
#include <string>
#include <string_view>

namespace kestrova::webview {

// The address's scheme in lower case ("kestrova", "https", "file"); empty when it has none.
std::string SchemeOf(std::string_view uri);
// "scheme://authority" of an address, scheme and authority in lower case ("https://host:8443");
// empty for an address without an authority ("about:blank", "data:…") and for one with user
// information, which no window of the program opens.
std::string OriginOf(std::string_view uri);
// The main window's rule: its own page scheme only, and the empty documents of frames.
bool PageNavigationAllowed(std::string_view uri, std::string_view scheme);
// The online window's rule: the origin the launch opened only (its redirects within it too).
bool OriginNavigationAllowed(std::string_view uri, std::string_view origin);

}  // namespace kestrova::webview
