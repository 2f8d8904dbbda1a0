#pragma once
// The body of a page-scheme answer as the IStream WebView2 reads: either the answer's text, or
// `length` bytes of a byte source from `offset`, read a piece at a time as the browser asks.
#include <windows.h>
#include <objidl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/byte_source.h"

namespace kestrova::webview::win {

// The stream holds one reference, which the caller owns.
IStream* NewSourceStream(std::shared_ptr<const core::ByteSource> source, std::uint64_t offset, std::uint64_t length);
IStream* NewTextStream(std::string text);

}  // namespace kestrova::webview::win
