/*
 * Builds a certificate chain engine whose roots come from one PEM file and checks server
 * certificates against it. Load fills the root store and makes the engine on top of it. Verifies
 * puts the PEM text it is given into temporary memory stores, builds a chain with that engine and
 * then applies the SSL policy for the host name. Verifies answers only true or false, while Load
 * reports what failed.
 */
#include "webview/windows/test_ca.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <fstream>
#include <sstream>

#include "core/windows/wide.h"
#include "platform/windows/certificates_windows.h"

namespace kestrova::webview::win {

namespace {

HCERTSTORE memoryStore() {
  return ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
}

}  // namespace

struct TestCA::Impl {
  HCERTSTORE roots = nullptr;
  HCERTCHAINENGINE engine = nullptr;
  // The engine goes before the store it was made from. Either handle may still be null when Load
  // gives up halfway.
  ~Impl() {
    if (engine) ::CertFreeCertificateChainEngine(engine);
    if (roots) ::CertCloseStore(roots, 0);
  }
};

TestCA::TestCA(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestCA::~TestCA() = default;

Result<std::shared_ptr<TestCA>> TestCA::Load(const std::filesystem::path& pemFile) {
  std::ifstream in(pemFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto impl = std::make_unique<Impl>();
  impl->roots = memoryStore();
  // Adding no certificate counts as a failure too, so no engine is made over an empty root store.
  if (!in || !impl->roots || platform::AddPemCertificates(impl->roots, text.str()) == 0)
    return Fail(Error("Не удалось прочитать сертификат тестового ЦС: " + core::Utf8FromWide(pemFile.wstring())));
  // Only this CA's roots: the size of the structure up to hExclusiveTrustedPeople, which every
  // system since Windows 7 accepts.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = static_cast<DWORD>(offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE));
  config.hExclusiveRoot = impl->roots;
  if (!::CertCreateCertificateChainEngine(&config, &impl->engine))
    return Fail(Error("Не удалось подготовить проверку сертификата тестового ЦС"));
  // std::make_shared could not reach the private constructor.
  return std::shared_ptr<TestCA>(new TestCA(std::move(impl)));
}

bool TestCA::Verifies(const std::string& leaf, const std::vector<std::string>& chain, const std::string& host) const {
  HCERTSTORE extra = memoryStore();
  if (!extra) return false;
  for (const auto& pem : chain) platform::AddPemCertificates(extra, pem);
  HCERTSTORE leafStore = memoryStore();
  bool ok = false;
  PCCERT_CONTEXT cert = nullptr;
  // The leaf text must add exactly one certificate, so that there is no doubt which one is
  // checked; with 0 or 2, cert stays null and the answer is false.
  if (leafStore && platform::AddPemCertificates(leafStore, leaf) == 1)
    cert = ::CertEnumCertificatesInStore(leafStore, nullptr);
  if (cert) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (::CertGetCertificateChain(impl_->engine, cert, nullptr, extra, &para, 0, nullptr, &built) && built) {
      // The call above succeeds even for an untrusted chain; the verdict is in dwErrorStatus.
      if (built->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR) {
        std::wstring name = core::WideFromUtf8(host);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof(ssl);
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = name.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof(policy);
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof(status);
        // The return value says only that the policy could be evaluated, and dwError whether the
        // chain passed it, so both are needed.
        ok = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status) && status.dwError == 0;
      }
      ::CertFreeCertificateChain(built);
    }
    ::CertFreeCertificateContext(cert);
  }
  if (leafStore) ::CertCloseStore(leafStore, 0);
  ::CertCloseStore(extra, 0);
  return ok;
}

}  // namespace kestrova::webview::win
