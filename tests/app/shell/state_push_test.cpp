// The state pushes of changes made from several threads at once reach the page newest last.
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/layout.h"
#include "app/library/sharing.h"
#include "app/shell/app.h"
#include "app/app_fixture.h"
#include "core/files.h"
#include "core/paths.h"

namespace kestrova {
namespace {

class StatePushTest : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startApp(idleOptions()));
    app->startup(Context::Background(), [this](const std::string& name, const Json& payload) {
      if (name != "state" || !payload.contains("probe")) return;
      std::lock_guard lock(pushedMu);
      pushed.push_back(payload["probe"].get<int>());
    });
  }

  std::vector<int> pushes() {
    std::lock_guard lock(pushedMu);
    return pushed;
  }

  std::mutex pushedMu;
  std::vector<int> pushed;
};

// A push whose build began first but ends last (a large library, a slow part) must not undo the
// newer one on the page.
TEST_F(StatePushTest, ASlowOlderBuildNeverOvertakesANewerPush) {
  std::atomic<int> value = 1;
  std::promise<void> slowReading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first = true;
  app->stateParts.push_back([&](const core::Library&, Json& state) {
    state["probe"] = value.load();
    if (first.exchange(false)) {
      slowReading.set_value();
      released.wait();
    }
  });

  std::thread slow([&] { app->emit(); });
  slowReading.get_future().wait();
  value = 2;
  app->emit();
  release.set_value();
  slow.join();

  const auto seen = pushes();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 2) << "the older build reached the page after the newer one";
}

// The desktop's window sends no push before the page's first State call, so none is built
// until then; that call's answer holds the change, and later changes are pushed again.
TEST_F(StatePushTest, PushesHeldUntilTheFirstStateCallAreNotBuilt) {
  std::atomic<int> value = 1;
  std::atomic<int> builds = 0;
  app->stateParts.push_back([&](const core::Library&, Json& state) {
    state["probe"] = value.load();
    ++builds;
  });
  webview::Bindings table;
  ASSERT_TRUE(app->Register(table));
  app->holdPushesUntilState();

  value = 2;
  app->emit();
  EXPECT_EQ(builds, 0) << "a push nobody receives was built";
  EXPECT_TRUE(pushes().empty());

  const auto answer = table.Call("State", Json::array());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["probe"], 2) << "the first State call lacks the change";

  value = 3;
  app->emit();
  const auto seen = pushes();
  ASSERT_FALSE(seen.empty()) << "a change after the first State call was not pushed";
  EXPECT_EQ(seen.back(), 3);
}

// The state pushes of a library whose entries change between them: what the page last received.
class StateEntriesTest : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startApp(idleOptions()));
    data = dir / "data";
    ASSERT_TRUE(test::UseDoctorLibrary(*app, data));
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      for (int i = 0; i < 3; ++i) l.studies.push_back(study("doctor-17", i));
      for (int i = 0; i < 2; ++i) l.jobs.push_back(job("doctor-17", i));
      l.jobs.push_back(job("clinic-5", 9));
      return Ok();
    }));
    ASSERT_TRUE(app->Register(table));
    app->startup(Context::Background(), [this](const std::string& name, const webview::EventPayload& payload) {
      if (name != "state") return;
      std::lock_guard lock(pushedMu);
      last = payload.Value();
      lastText = payload.Text();
    });
  }

  core::Study study(const std::string& owner, int i) {
    core::Study s;
    s.owner = owner;
    s.fileId = 100 + i;
    s.revision = std::string(64, 'a');
    s.key = core::StudyKey(s.owner, s.fileId, s.revision);
    s.record.id = 10 + i;
    s.record.name = "Пациент " + std::to_string(i);
    s.record.files.push_back(core::File{.id = s.fileId, .recordId = s.record.id, .name = "КТ", .type = "zip"});
    s.path = core::Utf8Of(data / ("study-" + std::to_string(i)));
    s.dcm = s.path + "/ct.dcm";
    return s;
  }
  static core::Job job(const std::string& owner, int i) {
    core::Job j;
    j.id = "job-" + owner + "-" + std::to_string(i);
    j.kind = "ct";
    j.owner = owner;
    j.fileId = 200 + i;
    j.status = "done";
    return j;
  }

  // The state map's studies and jobs as they are built from the library now, with no cache.
  static Json expectedStudies(const core::Library& lib) {
    Json out = Json::array();
    for (const auto& s : lib.studies) {
      if (!studyAccessible(lib.account, s)) continue;
      core::Study seen = studyForAccount(lib.account, s);
      seen.missing = !studyPresent(seen);
      out.push_back(core::ToJson(seen));
    }
    return out;
  }
  static Json expectedJobs(const core::Library& lib) {
    Json out = Json::array();
    for (const auto& j : lib.jobs)
      if (lib.account && j.owner == lib.account->Key()) out.push_back(core::ToJson(j));
    return out;
  }

  // Pushes the state and checks that the push and State both show the library as it is.
  void expectCurrent(const std::string& after) {
    app->emit();
    Json pushed;
    std::string pushedText;
    {
      std::lock_guard lock(pushedMu);
      pushed = last;
      pushedText = lastText;
    }
    const core::Library lib = app->Store().Snapshot();
    const Json studies = expectedStudies(lib);
    const Json jobs = expectedJobs(lib);
    EXPECT_EQ(pushed["studies"], studies) << after << ": the push";
    EXPECT_EQ(pushed["jobs"], jobs) << after << ": the push";
    const Json state = app->State();
    EXPECT_EQ(state["studies"], studies) << after << ": State";
    EXPECT_EQ(state["jobs"], jobs) << after << ": State";
    // The page's State call, as the carriers send its reply: the pushed map's very text, but for
    // what the monitor and other programs change meanwhile (the network, the free space).
    const auto reply = table.Answer("State", Json::array());
    ASSERT_TRUE(reply) << after;
    EXPECT_EQ(withoutVolatile(reply->Text()), withoutVolatile(pushedText)) << after << ": the State reply";
    EXPECT_EQ(Json::parse(reply->Text())["studies"], studies) << after << ": the State reply";
  }

  // `text` with the values of "network" and "freeBytes" left out.
  static std::string withoutVolatile(std::string text) {
    for (const auto& [key, end] : {std::pair{R"("network":")", R"(")"}, std::pair{R"("freeBytes":)", ","}}) {
      const auto at = text.find(key);
      if (at == std::string::npos) continue;
      const auto from = at + std::string_view(key).size();
      text.erase(from, text.find(end, from) - from);
    }
    return text;
  }

  std::filesystem::path data;
  webview::Bindings table;
  std::mutex pushedMu;
  Json last;
  std::string lastText;
};

// Every kind of change made through the store shows in the next push, never the text kept of
// the entry before it.
TEST_F(StateEntriesTest, AChangedEntryIsNeverServedStale) {
  struct change {
    std::string what;
    std::function<void(core::Library&)> apply;
  };
  const std::vector<change> changes = {
      {"a record renamed", [](core::Library& l) { l.studies[1].record.name = "Другое имя"; }},
      {"a study's files added", [](core::Library&) {}},  // the files appear below, outside the store
      {"a study put first", [this](core::Library& l) { l.studies.insert(l.studies.begin(), study("doctor-17", 7)); }},
      {"a study removed", [](core::Library& l) { l.studies.erase(l.studies.begin() + 1); }},
      {"two studies swapped", [](core::Library& l) { std::swap(l.studies[0], l.studies[2]); }},
      {"a job's status changed", [](core::Library& l) { l.jobs[0].status = "paused"; }},
      {"a job removed", [](core::Library& l) { l.jobs.erase(l.jobs.begin()); }},
      {"a study given to the clinic", [](core::Library& l) { l.studies[0].owner = "clinic-5"; }},
  };
  expectCurrent("the first push");
  for (const auto& c : changes) {
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      c.apply(l);
      return Ok();
    }));
    if (c.what == "a study's files added") {
      const auto lib = app->Store().Snapshot();
      ASSERT_TRUE(core::AtomicWrite(core::PathFromUtf8(lib.studies[2].path), "x", 0600));
    }
    expectCurrent(c.what);
  }
  // Studies 1 and 7 are left to the doctor, in the library's order.
  ASSERT_EQ(last["studies"].size(), 2u);
  EXPECT_EQ(last["studies"][1]["record"]["name"], "Пациент 7");
  // A change whose save fails leaves the library as it was, and so the push.
  const Json before = last["studies"];
  EXPECT_FALSE(app->Store().Update([](core::Library& l) -> Status {
    for (auto& s : l.studies) s.record.name = "Не сохранено";
    return Fail(Error("сбой записи"));
  }));
  expectCurrent("a change that failed");
  EXPECT_EQ(last["studies"], before);
}

// A study of one file is looked at again on every push, its way to the file too: once its folder
// is a link, its file counts as gone.
TEST_F(StateEntriesTest, AStudyOfOneFileWhoseFolderBecomesALinkIsMissing) {
  const std::filesystem::path folder = data / "single", moved = data / "moved";
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.studies[0].path = folder.string();
    l.studies[0].attachment = "снимок.jpg";
    return Ok();
  }));
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(core::AtomicWrite(folder / core::PathFromUtf8("снимок.jpg"), "x", 0600));
  expectCurrent("the file there");
  EXPECT_EQ(last["studies"][0]["missing"], false);
  std::filesystem::rename(folder, moved);
  std::filesystem::create_directory_symlink(moved, folder);
  expectCurrent("its folder a link");
  EXPECT_EQ(last["studies"][0]["missing"], true);
}

// After a switch of account the page sees that account's studies as that account sees them,
// never the texts kept for the account before.
TEST_F(StateEntriesTest, AnAccountSwitchNeverServesAnotherAccountsEntries) {
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    // The clinic sees study 0 under a record of its own.
    core::Record clinicView = l.studies[0].record;
    clinicView.name = "Запись клиники";
    l.studies[0].access["clinic-5"] = core::StudyAccess{.record = clinicView, .verifiedAt = {}};
    return Ok();
  }));
  expectCurrent("doctor-17 signed in");
  EXPECT_EQ(last["studies"][0]["record"]["name"], "Пациент 0");
  EXPECT_EQ(last["studies"].size(), 3u);

  ASSERT_TRUE(test::SetAccount(*app, core::Account{"clinic", 5, "Клиника", {}}));
  expectCurrent("clinic-5 signed in");
  ASSERT_EQ(last["studies"].size(), 1u);
  EXPECT_EQ(last["studies"][0]["record"]["name"], "Запись клиники");
  ASSERT_EQ(last["jobs"].size(), 1u);
  EXPECT_EQ(last["jobs"][0]["owner"], "clinic-5");

  ASSERT_TRUE(test::SetAccount(*app, std::nullopt));
  expectCurrent("signed out");
  EXPECT_TRUE(last["studies"].empty());

  ASSERT_TRUE(test::SetAccount(*app, core::Account{"doctor", 17, "Врач", {}}));
  expectCurrent("doctor-17 again");
  EXPECT_EQ(last["studies"][0]["record"]["name"], "Пациент 0");
}

// A library large enough that the push looks at the files and makes the texts in pieces: every
// study keeps its place and its own presence, also when files come and go between pushes.
TEST_F(StateEntriesTest, ALargeLibraryKeepsEachStudysPlaceAndPresence) {
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    for (int i = 3; i < 9000; ++i) l.studies.push_back(study(i % 5 == 0 ? "clinic-5" : "doctor-17", i));
    return Ok();
  }));
  const auto lib = app->Store().Snapshot();
  for (int i = 0; i < 9000; i += 7) ASSERT_TRUE(core::AtomicWrite(core::PathFromUtf8(lib.studies[i].path), "x", 0600));
  expectCurrent("the first push");
  for (int i = 0; i < 9000; i += 11) {
    std::error_code ec;
    std::filesystem::remove(core::PathFromUtf8(lib.studies[i].path), ec);
  }
  expectCurrent("files gone");
}

}  // namespace
}  // namespace kestrova
