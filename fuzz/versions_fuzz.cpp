// fuzz-sources: src/updater/versions.cpp src/core/error.cpp src/core/paths.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp
// fuzz-libs: fmt icu-uc
// Any text as a program version and any package description: parsing never crashes, the order
// is a strict order, the Windows file version of a valid version is four numbers, and a package
// check always answers with a message when it refuses.
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/versions.h"

namespace {

using namespace kestrova;

bool fourNumbers(std::string_view s) {
  int dots = 0;
  bool digit = false;
  for (char c : s) {
    if (c == '.') {
      if (!digit) return false;
      ++dots;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return dots == 3 && digit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\n');
  const std::string_view a = in.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  const auto va = updater::Version(a);
  const auto vb = updater::Version(b);
  if (updater::Newer(a, b) && updater::Newer(b, a)) __builtin_trap();
  if (updater::Newer(a, a)) __builtin_trap();
  if (va && vb && updater::Newer(a, b) != (*va > *vb)) __builtin_trap();
  if (!va && updater::Newer(a, b)) __builtin_trap();
  if (auto w = updater::WindowsVersion(a)) {
    if (!va || !fourNumbers(*w)) __builtin_trap();
  }

  core::Package package;
  package.version = std::string(b);
  package.adapter = std::string(updater::kPackageAdapter);
  package.bytes = static_cast<std::int64_t>(size) * 100000;
  package.sha256 = std::string(64, 'a');
  package.url = "/api/desktop/v1/app/" + std::string(a);
  if (auto st = updater::ValidatePackage(a, package); !st && st.error().Message().empty()) __builtin_trap();
  return 0;
}
