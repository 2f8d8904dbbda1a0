#pragma once
// main-instance.json: the desktop instance that holds the configuration folder, for a second
// start and the online window to bring its window forward.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

inline constexpr const char* kMainInstanceFile = "main-instance.json";

struct mainInstance {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;  // Windows file time
  bool operator==(const mainInstance&) const = default;
};

// None unless the bytes are a JSON object whose "pid" and "created" are whole numbers that fit.
std::optional<mainInstance> decodeMainInstance(std::string_view bytes);
std::string encodeMainInstance(const mainInstance& instance);

}  // namespace kestrova
