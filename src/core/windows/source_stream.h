#pragma once
// A read-only IStream over `length` bytes of a byte source from `offset`. Whoever reads it (an
// image decoder, the browser) takes the pieces it asks for, so a large file is never held
// whole; a source cut short under a read ends it with a read fault.
#include <windows.h>
#include <objidl.h>

#include <cstdint>
#include <memory>

#include "core/byte_source.h"

namespace kestrova::core {

// The stream holds one reference, which the caller owns.
IStream* NewSourceStream(std::shared_ptr<const ByteSource> source, std::uint64_t offset, std::uint64_t length);

}  // namespace kestrova::core
