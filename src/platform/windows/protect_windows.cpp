#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include "platform/protect.h"
#include "platform/windows/system_error_windows.h"

namespace kestrova::platform {

namespace {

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

Result<std::string> Transform(std::string_view data, bool protect) {
  if (data.empty()) return Fail(Error::Invalid(std::string(kEmptyProtectedText)));
  if (data.size() > kMaxProtectedSize) return Fail(Error::Invalid(std::string(kTooLargeProtectedText)));
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  localBlob out;
  // No CRYPTPROTECT_LOCAL_MACHINE: only this user can recover the data.
  if (protect) {
    if (!::CryptProtectData(&in, L"Kestrova", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
      return Fail(Win32Error("CryptProtectData", ::GetLastError(), std::string(kProtectFailedText)));
    }
  } else if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return Fail(Win32Error("CryptUnprotectData", ::GetLastError(), std::string(kDamagedProtectedText))
                    .WithKind(ErrorKind::Invalid));
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace kestrova::platform
