#pragma once
// A registry value as both systems' stores keep it.
#include <cstdint>
#include <string>
#include <variant>

#include "platform/registry.h"

namespace kestrova::platform {

struct Registry::value {
  std::variant<std::string, std::uint32_t> v;
};

}  // namespace kestrova::platform
