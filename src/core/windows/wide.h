#pragma once
// UTF-8 <-> UTF-16 for the Windows implementations, which speak UTF-16 to the system. Invalid
// UTF-8 becomes U+FFFD rather than an error: the model only holds valid text, and a name the
// system gives back is always valid UTF-16 or it is reported by the caller's own check.
#include <string>
#include <string_view>

namespace kestrova::core {

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace kestrova::core
