// The signature check and the install role with the system's own calls: WinVerifyTrust on the
// fake installer signed at build time with test certificates of our own, and the signed
// installer run hidden. Wine accepts a self-signed signer where Windows refuses it, so the
// decisions that depend on that acceptance are only asserted under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/trust.h"
#include "prerequisites/run.h"
#include "prerequisites_fixture.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::prerequisites {
namespace {

namespace fs = std::filesystem;

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

fs::path signedInstaller(const char* publisher) {
  return kestrova::test::BinPath(std::string("kestrova-fake-installer-") + publisher);
}

TEST(AuthenticodeSigner, NamesTheSignerAndRefusesUnsignedAndTamperedFiles) {
  auto unsignedFile = platform::AuthenticodeSigner(kestrova::test::BinPath("kestrova-fake-installer"));
  ASSERT_FALSE(unsignedFile);
  EXPECT_EQ(unsignedFile.error().Message(), "файл не подписан");

  kestrova::test::TempDir dir;
  std::string bytes = kestrova::test::ReadText(signedInstaller("microsoft"));
  ASSERT_GT(bytes.size(), 4096u);
  bytes[bytes.size() / 2] ^= 0x5A;  // inside the signed image, before the signature
  kestrova::test::WriteText(dir / "tampered.exe", bytes);
  auto tampered = platform::AuthenticodeSigner(dir / "tampered.exe");
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().Message(), "файл изменён после подписания");

  if (!underWine()) GTEST_SKIP() << "Windows refuses the self-signed test certificates before naming the signer";
  EXPECT_EQ(platform::AuthenticodeSigner(signedInstaller("microsoft")).value(), "Microsoft Corporation");
  EXPECT_EQ(platform::AuthenticodeSigner(signedInstaller("other")).value(), "Kestrova Test Publisher");
  EXPECT_TRUE(verifyMicrosoft(signedInstaller("microsoft")));
  EXPECT_EQ(verifyMicrosoft(signedInstaller("other")).error().Message(), "издатель файла — не Microsoft Corporation");
}

TEST(InstallRoleOnWindows, RunsTheVerifiedInstallerThatExits3010AndFindsTheRuntime) {
  if (!underWine()) GTEST_SKIP() << "Windows refuses the self-signed test certificates";
  fixture::RuntimeRegistry reg;
  kestrova::test::TempDir dir, temp;
  reg.InstructInstaller("120.0.1.2", 3010);
  const fs::path statusFile = dir / "status.ini";
  struct Case {
    const char* publisher;
    int code;
    std::string last;
  };
  const Case cases[] = {
      {"other", 2, "компонент не прошёл проверку подписи Microsoft: издатель файла — не Microsoft Corporation"},
      {"microsoft", 0, "Установлено · 120.0.1.2"},
  };
  for (const auto& c : cases) {
    Options o{.runtimeKey = reg.Key(),
              .origin = "https://downloads.example",
              .transport = std::make_shared<fixture::ServedTransport>(kestrova::test::ReadText(signedInstaller(c.publisher))),
              .tempRoot = temp.Path()};
    std::ostringstream out;
    EXPECT_EQ(prerequisites::Run(true, out, core::Utf8Of(statusFile), o), c.code) << c.publisher;
    EXPECT_TRUE(out.str().ends_with(utf16le(c.last + "\n"))) << c.publisher;
    EXPECT_EQ(kestrova::test::ReadText(statusFile), statusFileBytes(c.code == 0 ? "ready" : "error", c.last,
                                                                     c.code == 0 ? 100 : -1))
        << c.publisher;
    EXPECT_TRUE(fs::is_empty(temp.Path())) << c.publisher;
  }
  // The check role now finds what the installer registered.
  std::ostringstream out;
  EXPECT_EQ(prerequisites::Run(false, out, std::string(), Options{.runtimeKey = reg.Key()}), 0);
  EXPECT_EQ(out.str(), "\xFF\xFE" + utf16le("120.0.1.2"));
}

}  // namespace
}  // namespace kestrova::prerequisites
