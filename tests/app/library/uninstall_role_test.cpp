// The program started in the uninstaller's role, as the uninstaller starts it: a whole process
// over the user's own configuration folder. On Linux that folder lies under a home of the
// test's own; on Windows it is the user's local application data, which the test borrows only
// where Kestrova has never kept a library (so the Wine prefix of the tests, never a real user's).
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/library/job_fixture.h"
#include "app/library/markers.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/store.h"
#include "support/borrowed_config.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr bool kFailureInABox = true;  // the role has no console: it says why in a message box
#else
constexpr bool kFailureInABox = false;  // started without a display, it writes to standard error
#endif

class UninstallRole : public testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    borrowed.Borrow();
    config = borrowed.Path();
#else
    config = home / "data" / "Kestrova";
#endif
  }

  test::ProgramAnswer run(bool fails = false) {
    platform::StartOptions o;
    o.program = test::BinPath("kestrova");
    o.args = {"--uninstall-patient-files", "--confirmed"};
#if !defined(_WIN32)
    o.environment = {{"HOME", core::Utf8Of(home.Path())},
                     {"XDG_DATA_HOME", core::Utf8Of(home / "data")},
                     {"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt}};
#endif
    return test::RunProgram(std::move(o), fails && kFailureInABox);
  }
  // A downloaded CT copy with its marker in `data`.
  core::Job copy(const fs::path& data, std::int64_t fileId) {
    const core::Job job = test::SampleJob(data, "ct", fileId);
    const fs::path at = artifactPath(job);
    test::WriteText(at / "study" / "ct.dcm", "dcm");
    EXPECT_TRUE(writeArtifact(at, test::MarkerFor(job)));
    return job;
  }
  fs::path index() const { return config / "library.json"; }

  test::TempDir home;
  test::BorrowedConfigDir borrowed;
  fs::path config;
};

// One scenario, since on Windows every run shares the one configuration folder. The data folder,
// the record's folder and the study's are Cyrillic all the way down.
TEST_F(UninstallRole, ExitsWithZeroWhenDoneAndOneWhenStopped) {
  const test::ProgramAnswer nothing = run();  // no index: nothing to do
  EXPECT_EQ(nothing.code, 0) << nothing.errors;
  EXPECT_FALSE(fs::exists(index()));

  const fs::path data = home / core::PathFromUtf8("Снимки пациентов");
  const core::Job listedJob = copy(data, 5);
  const fs::path listed = artifactPath(listedJob);
  const fs::path found = artifactPath(copy(data, 6));  // known only by its marker
  const fs::path notes = data / core::PathFromUtf8("Заметки.txt");
  test::WriteText(notes, "мои");
  ASSERT_NE(core::Utf8Of(listed).find("Иванов Иван_02.01.1980_Запись_12"), std::string::npos);

  test::WriteText(index(), "{\"schema\": 2}");
  const test::ProgramAnswer stopped = run(true);
  EXPECT_EQ(stopped.code, 1);
  if (kFailureInABox)
    EXPECT_EQ(stopped.windowTitle, "Kestrova") << stopped.errors;
  else
    EXPECT_NE(stopped.errors.find("Индекс библиотеки повреждён. Удаление файлов остановлено"), std::string::npos)
        << stopped.errors;
  EXPECT_TRUE(fs::exists(listed / "study" / "ct.dcm"));

  ASSERT_TRUE(fs::remove(index()));
  {
    auto store = core::OpenStore(index(), core::Utf8Of(data));
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->Update([&](core::Library& l) -> Status {
      l.studies.push_back(test::StudyOf(listedJob));
      return Ok();
    }));
  }
  const test::ProgramAnswer done = run();
  EXPECT_EQ(done.code, 0) << done.errors;
  EXPECT_FALSE(fs::exists(listed));
  EXPECT_FALSE(fs::exists(found));
  EXPECT_FALSE(fs::exists(data / "Patients"));
  EXPECT_EQ(test::ReadText(notes), "мои");
  EXPECT_TRUE(Json::parse(test::ReadText(index()))["studies"].empty());
}

}  // namespace
}  // namespace kestrova
