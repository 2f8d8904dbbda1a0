/*
 * Drives prerequisites::Run and verifyMicrosoft in process, with registry, transport, signer and
 * installer supplied through Options in place of the system's own. The RunTest fixture owns these
 * parts and one Options that a test may change before it calls run. Its installer writes a version
 * into the same registry that Run searches, so the search after an install succeeds. Results are
 * read from the exit code, the UTF-16 output, the status file and what is left in the temporary
 * root.
 */
#include "prerequisites/run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "prerequisites_fixture.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::prerequisites {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

// One byte order mark goes in front and the lines are encoded together, so output that repeated
// the mark on each line would not match.
std::string output(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto l : lines) text += std::string(l) + "\n";
  return "\xFF\xFE" + utf16le(text);
}

// Members are built in the order written, and `options` reads `reg`, `served` and `temp`, so those
// must stay above it. `installed` may follow, because the installer reaches it through `this` only
// during a run.
class RunTest : public ::testing::Test {
 protected:
  int run(bool install, const std::string& statusPath = {}) {
    // Emptied first, so that the text checked belongs to this run alone when a test runs several
    // times.
    out.str({});
    return prerequisites::Run(install, out, statusPath, options);
  }
  std::string status() { return kestrova::test::ReadText(statusFile); }
  std::size_t leftInTemp() { return std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()); }

  fixture::RuntimeRegistry reg;
  kestrova::test::TempDir dir, temp;
  fs::path statusFile = dir / "status.ini";
  std::string statusPath = core::Utf8Of(statusFile);
  std::ostringstream out;
  std::shared_ptr<fixture::ServedTransport> served = std::make_shared<fixture::ServedTransport>("MZ signed installer");
  Options options{.registry = &reg.Registry(),
                  .runtimeKey = reg.Key(),
                  .origin = "https://downloads.example",
                  .transport = served,
                  .tempRoot = temp.Path(),
                  .signer = [](const fs::path&) -> Result<std::string> { return std::string("Microsoft Corporation"); },
                  .installer = [this](const fs::path& file) -> Status {
                    installed = kestrova::test::ReadText(file);
                    reg.Set(Hive::LocalMachine, "120.0.1.2");
                    return Ok();
                  }};
  std::string installed;
};

TEST_F(RunTest, TheCheckRoleFindsReportsOrMissesTheRuntime) {
  reg.Set(Hive::LocalMachine, "120.0.1.2");
  reg.Set(Hive::CurrentUser, "0.0.0.0");
  EXPECT_EQ(run(false, statusPath), 0);
  EXPECT_EQ(out.str(), "\xFF\xFE" + utf16le("120.0.1.2")) << "the bare version, no line end";
  EXPECT_EQ(status(), statusFileBytes("ready", "Уже установлено · 120.0.1.2", 100));

  // The install role downloads nothing when the runtime is there.
  EXPECT_EQ(run(true, statusPath), 0);
  EXPECT_EQ(status(), statusFileBytes("ready", "Уже установлено · 120.0.1.2", 100));
  EXPECT_EQ(served->sends, 0);

  reg.Set(Hive::LocalMachine, std::nullopt);
  EXPECT_EQ(run(false, statusPath), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(status(), statusFileBytes("missing", "Не установлено", 0));
  fs::remove(statusFile);
  EXPECT_EQ(run(false), 1) << "without a status path";
  EXPECT_FALSE(fs::exists(statusFile));

  // A status file in a folder that is not there: 2 and nothing else.
  const fs::path nowhere = dir / "missing" / "status.ini";
  // The runtime is present again, so the 2 below can only come from the status file; the version
  // is not printed either.
  reg.Set(Hive::LocalMachine, "120.0.1.2");
  EXPECT_EQ(run(false, core::Utf8Of(nowhere)), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));

  reg.Set(Hive::LocalMachine, std::nullopt);
  // No version is left and one hive cannot be read, so absence is not proven: an error with
  // percent -1, not "missing" with 0.
  reg.SetUnreadable(Hive::CurrentUser);
  EXPECT_EQ(run(false, statusPath), 2);
  const std::string unreadable = "не удалось проверить Microsoft Edge WebView2 Runtime в реестре Windows";
  EXPECT_EQ(out.str(), output({unreadable}));
  EXPECT_EQ(status(), statusFileBytes("error", unreadable, -1));
}

TEST_F(RunTest, TheInstallRoleDownloadsVerifiesInstallsAndFindsTheRuntime) {
  EXPECT_EQ(run(true, statusPath), 0);
  EXPECT_EQ(out.str(), output({"Скачивание…", "Скачивание: 100%", "Проверка подписи…", "Установка…",
                               "Установлено · 120.0.1.2"}));
  EXPECT_EQ(status(), statusFileBytes("ready", "Установлено · 120.0.1.2", 100));
  EXPECT_EQ(served->urls, std::vector<std::string>{"https://downloads.example/downloads/components/webview2-x64.exe"});
  EXPECT_EQ(installed, "MZ signed installer");
  EXPECT_EQ(leftInTemp(), 0u) << "the temporary folder is removed";
}

TEST_F(RunTest, EveryFailureOfTheInstallRoleEndsWith2AndItsText) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"not on the server", [](Options& o) { o.transport = std::make_shared<fixture::ServedTransport>("", 503); },
       "компонент недоступен на сервере (HTTP 503). Повторите позже или обратитесь в поддержку"},
      {"another publisher",
       [](Options& o) { o.signer = [](const fs::path&) -> Result<std::string> { return std::string("Contoso Ltd"); }; },
       "компонент не прошёл проверку подписи Microsoft: издатель файла — не Microsoft Corporation"},
      {"no signature data",
       [](Options& o) {
         o.signer = [](const fs::path&) -> Result<std::string> { return Fail(Error("нет сведений о подписи")); };
       },
       "компонент не прошёл проверку подписи Microsoft: нет сведений о подписи"},
      {"the installer failed",
       [](Options& o) {
         o.installer = [](const fs::path&) -> Status { return Fail(Error("установка WebView2 не завершена: код 1603")); };
       },
       "установка WebView2 не завершена: код 1603"},
      {"still not found", [](Options& o) { o.installer = [](const fs::path&) -> Status { return Ok(); }; },
       "WebView2 не найден после установки. Перезагрузите компьютер и повторите установку"},
      {"no temporary folder", [this](Options& o) { o.tempRoot = temp / "missing"; }, "не удалось создать временную папку"},
  };
  // Each case starts from this copy, so its change does not reach the next. The registry is not
  // reset between cases: none of them gets as far as an installer that registers a version, and
  // one that did would let the next run find the runtime and end with 0.
  const Options base = options;
  for (const auto& c : cases) {
    options = base;
    c.change(options);
    EXPECT_EQ(run(true, statusPath), 2) << c.name;
    EXPECT_TRUE(out.str().ends_with(utf16le(c.want + "\n"))) << c.name;
    EXPECT_EQ(status(), statusFileBytes("error", c.want, -1)) << c.name;
    EXPECT_EQ(leftInTemp(), 0u) << c.name;
  }
}

TEST_F(RunTest, AStatusFileThatCannotBeWrittenDuringTheInstallEndsWith2) {
  options.installer = [this](const fs::path&) -> Status {
    reg.Set(Hive::LocalMachine, "120.0.1.2");
    // The folder goes after the version is registered, so the install itself succeeds and the
    // status write after it fails: the output reports the installed version, yet the exit code is
    // 2.
    fs::remove_all(dir.Path());
    return Ok();
  };
  EXPECT_EQ(run(true, statusPath), 2);
  EXPECT_TRUE(out.str().ends_with(utf16le("Установлено · 120.0.1.2\n")));
}

// The name must match exactly: a trailing space, another letter case or an empty name is refused.
// A failure of the signer keeps its own text.
TEST(VerifyMicrosoftInjected, OnlyAVerifiedSignatureOfMicrosoftCorporationPasses) {
  struct Case {
    Result<std::string> signer;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {std::string("Microsoft Corporation"), ""},
      {std::string("Microsoft Corporation "), "издатель файла — не Microsoft Corporation"},
      {std::string("microsoft corporation"), "издатель файла — не Microsoft Corporation"},
      {std::string("Kestrova Test Publisher"), "издатель файла — не Microsoft Corporation"},
      {std::string(), "издатель файла — не Microsoft Corporation"},
      {Fail(Error("файл не подписан")), "файл не подписан"},
      {Fail(Error("нет сертификата издателя")), "нет сертификата издателя"},
  };
  for (const auto& c : cases) {
    auto st = verifyMicrosoft("webview2-x64.exe", [&](const fs::path&) { return c.signer; });
    // In the other branch a signer accepted by mistake gives an empty string, which differs from
    // the wanted text, so the check fails without reading an error that does not exist.
    if (c.want.empty())
      EXPECT_TRUE(st) << *c.signer;
    else
      EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kestrova::prerequisites
