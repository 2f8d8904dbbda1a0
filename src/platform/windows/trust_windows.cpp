/*
 * Verifies a file's Authenticode signature and returns the display name of the certificate that
 * signed it. The check runs when a verification object is built, and the signer is then read from
 * the state it holds. That state must stay open until the name has been copied, because the
 * provider, signer and certificate pointers all lead into it.
 */
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <fmt/format.h>

#include "core/windows/wide.h"
#include "platform/trust.h"

namespace kestrova::platform {

namespace {

// The verification's state lives until it is closed with the same action and data.
class verification {
 public:
  // Runs the whole check. data_ points to file_, which points into path_, so the object must stay
  // where it was built; this is also why it cannot be copied.
  explicit verification(const std::filesystem::path& file) : path_(file.native()) {
    file_.cbStruct = sizeof file_;
    file_.pcwszFilePath = path_.c_str();
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    result_ = ::WinVerifyTrustEx(nullptr, &action_, &data_);
  }
  // Closing is needed after a failed verification too, since the state is allocated either way.
  ~verification() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrustEx(nullptr, &action_, &data_);
  }
  verification(const verification&) = delete;
  verification& operator=(const verification&) = delete;

  HRESULT Result() const { return result_; }
  HANDLE State() const { return data_.hWVTStateData; }

 private:
  std::wstring path_;
  GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file_{};
  WINTRUST_DATA data_{};
  HRESULT result_ = E_FAIL;
};

}  // namespace

Result<std::string> AuthenticodeSigner(const std::filesystem::path& file) {
  verification v(file);
  // Only S_OK counts as valid. The code is made unsigned so that it prints as eight hex digits,
  // such as 0x800B0100.
  if (v.Result() != S_OK) {
    const auto code = static_cast<std::uint32_t>(v.Result());
    return Fail(Error(SignatureFailureText(code)).WithCause(Error(fmt::format("WinVerifyTrustEx 0x{:08X}", code))));
  }
  CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(v.State());
  if (provider == nullptr) return Fail(Error(std::string(kNoSignatureDataText)));
  // The first signer, not a countersigner such as a timestamp.
  CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr) return Fail(Error(std::string(kNoSignerText)));
  // Element 0 of the chain is the signer's own certificate; the issuers follow it.
  CRYPT_PROVIDER_CERT* cert = ::WTHelperGetProvCertFromChain(signer, 0);
  if (cert == nullptr || cert->pCert == nullptr) return Fail(Error(std::string(kNoSignerCertificateText)));
  // A certificate without a display name yields an empty string, not an error, so the caller must
  // be ready for one.
  wchar_t name[256] = {};
  const DWORD written = ::CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  // The count includes the closing NUL; 1 (or 0) is no name at all.
  return core::Utf8FromWide(std::wstring_view(name, written > 1 ? written - 1 : 0));
}

}  // namespace kestrova::platform
