#pragma once
// Random access to bytes that need not be in memory: a file read in pieces as it is needed.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace kestrova::core {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Up to `n` bytes at `offset`; fewer only at the end. May be called from any thread, one
  // call at a time.
  virtual Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const = 0;
};

}  // namespace kestrova::core
