#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <cstdint>
#include <optional>

#include "platform/protect.h"
#include "core/windows/system_error.h"

namespace kestrova::platform {

namespace {

// The system's blob after a head of our own: the magic and the blob's length. The system ignores
// bytes after its blob, so without the length a lengthened value would still be accepted.
constexpr std::string_view kMagic = "KSW1";
constexpr std::size_t kHeadSize = kMagic.size() + 4;

std::string head(std::uint32_t size) {
  std::string out(kMagic);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  return out;
}

// The system's blob inside a sealed value, or nothing when the head does not match.
std::optional<std::string_view> systemBlob(std::string_view sealed) {
  if (sealed.size() <= kHeadSize || !sealed.starts_with(kMagic)) return std::nullopt;
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= std::uint32_t{static_cast<unsigned char>(sealed[kMagic.size() + i])} << (8 * i);
  if (size != sealed.size() - kHeadSize) return std::nullopt;
  return sealed.substr(kHeadSize);
}

// The system's output buffer, wiped before it is given back: it may hold the plain data.
class localBlob {
 public:
  ~localBlob() {
    if (blob.pbData != nullptr) {
      ::SecureZeroMemory(blob.pbData, blob.cbData);
      ::LocalFree(blob.pbData);
    }
  }
  DATA_BLOB blob{};
};

}  // namespace

Result<std::string> detail::systemTransform(std::string_view data, bool protect) {
  localBlob out;
  // No CRYPTPROTECT_LOCAL_MACHINE: only this user can recover the data.
  if (protect) {
    DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    if (!::CryptProtectData(&in, L"Kestrova", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
      return Fail(core::Win32Error("CryptProtectData", ::GetLastError(), std::string(kProtectFailedText)));
    }
    return head(out.blob.cbData) + std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  }
  const auto blob = systemBlob(data);
  if (!blob) return Fail(Error::Invalid(std::string(kDamagedProtectedText)));
  DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob->data()))};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return Fail(core::Win32Error("CryptUnprotectData", ::GetLastError(), std::string(kDamagedProtectedText))
                    .WithKind(ErrorKind::Invalid));
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace kestrova::platform
