/*
 * Checks that a change to the library ends up whole in memory and in library.json, or in neither,
 * and that the file before it survives as library.json.bak. A usual test puts files in a temporary
 * folder, opens a store, runs Update with a lambda that edits the library, and compares Snapshot
 * with both files. FaultFileSystem, installed through ScopedFileSystem around the step under test,
 * counts file operations or makes a chosen one fail; readText and writeText use standard streams
 * instead. The last test kills a process in the middle of its updates and checks what a new open
 * finds.
 */
#include "core/store.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_system.h"
#include "support/fault_fs.h"
#include "support/store_crash.h"
#include "support/temp_dir.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a test can compare a backup before and
// after a change even when there is none. Binary mode keeps the comparison exact.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts bytes on the disk without the store's knowledge, as a crash or another program would. The
// stream is closed on return, so a following open sees the whole content.
void writeText(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Damaged copies have a random suffix, so they are found by prefix. The order of the result is
// whatever the directory listing gives.
std::vector<fs::path> damagedCopies(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("library.json.damaged-")) found.push_back(e.path());
  return found;
}

// GoogleTest builds a new fixture for each test, so tests do not share files. The cases of a loop
// inside one test do share the folder, which is why some loops empty it first.
class StoreTest : public testing::Test {
 protected:
  fs::path lib() const { return dir_ / "library.json"; }
  fs::path bak() const { return dir_ / "library.json.bak"; }

  std::unique_ptr<Store> open() {
    // Turns a failed open into an exception that carries the detail, which ends the test. Tests
    // that expect a refusal call OpenStore themselves.
    auto s = OpenStore(lib(), "/data");
    if (!s) throw std::runtime_error(s.error().Detail());
    return std::move(*s);
  }

  // A library as a user leaves it: signed in, one study shared with another account, jobs.
  static Library sample() {
    // The values are ones an open leaves alone: a text size in range, a known theme and a finished
    // job. A test can therefore break one of them and know that the change it sees comes from
    // that. The services and access entries give the copy tests nested data to change.
    Library l = NewLibrary("/data");
    l.settings.fontSize = 16;
    l.settings.theme = "dark";
    l.account = Account{.kind = "doctor", .id = 17, .name = "Врач", .capabilities = {{"lab", true}}};
    Study s;
    s.key = StudyKey("doctor-17", 512, std::string(64, 'a'));
    s.owner = "doctor-17";
    s.fileId = 512;
    s.revision = std::string(64, 'a');
    s.record.services = {Json::parse(R"({"name":"КТ","price":100})")};
    s.access["clinic-5"] = StudyAccess{.verifiedAt = Time::At(Time::Point{} + std::chrono::hours(500000))};
    l.studies.push_back(s);
    l.jobs.push_back(Job{.id = std::string(32, '1'), .kind = "ct", .owner = "doctor-17", .status = "done"});
    return l;
  }

  test::TempDir dir_;
};

TEST_F(StoreTest, FirstStartCreatesDefaultsAndSavesAtOnce) {
  auto store = open();
  const Library l = store->Snapshot();
  EXPECT_EQ(l.schema, 1);
  EXPECT_EQ(l.settings.theme, "light");
  EXPECT_EQ(l.settings.fontSize, 14);
  EXPECT_EQ(l.settings.dataDir, "/data");
  EXPECT_TRUE(l.settings.remember);
  EXPECT_FALSE(l.account);
  EXPECT_TRUE(std::regex_match(l.device, std::regex("[0-9a-f]{32}"))) << l.device;
  // No Update has run, so this equality shows that the open itself saved the defaults. With no
  // earlier file there was nothing to back up.
  EXPECT_EQ(readText(lib()), EncodeLibrary(l));
  EXPECT_FALSE(fs::exists(bak()));
  EXPECT_EQ((fs::status(lib()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, ReopenSavesOnlyWhatTheOpenChanged) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;  // of the file the first store left
    bool saved;                       // the reopen wrote the library, the previous file as backup
    const char* job = "done";         // the job's status after the reopen
  };
  // A save at open is due only when the open had to change the library. An unknown key changes
  // nothing the store reads, so that file stays byte for byte as it was, unknown key included.
  const Case cases[] = {
      {"as the store left it", [](Json&) {}, false},
      {"a job stopped while downloading", [](Json& j) { j["jobs"][0]["status"] = "downloading"; }, true, "paused"},
      {"a text size out of range", [](Json& j) { j["settings"]["fontSize"] = 40; }, true},
      {"no device id of its own", [](Json& j) { j.erase("device"); }, true},
      {"written in another layout", [](Json& j) { j["settings"]["unknown"] = 1; }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so neither a backup nor a damaged copy of the case
    // before can affect it.
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path());
    {
      auto store = open();
      ASSERT_TRUE(store->Update([](Library& l) {
        l = sample();
        return Ok();
      }));
    }
    // The Update above left a backup. With it removed, a backup found later can only come from the
    // reopen.
    fs::remove(bak());
    Json j = Json::parse(readText(lib()));
    c.edit(j);
    // The indented layout differs from what the store writes, so comparing with this text also
    // shows whether the file was rewritten without need.
    const std::string first = j.dump(1);
    writeText(lib(), first);
    // No fault is set here; the object only counts writes. Its scope covers the open alone, so the
    // later Update is not counted.
    test::FaultFileSystem faults;
    std::unique_ptr<Store> store;
    {
      ScopedFileSystem use(faults);
      store = open();
    }
    EXPECT_EQ(faults.Calls(test::FsOp::Write) > 0, c.saved) << c.name;
    EXPECT_EQ(store->Saves(), c.saved ? 1u : 0u) << c.name;
    EXPECT_EQ(fs::exists(bak()), c.saved) << c.name;
    if (c.saved) EXPECT_EQ(readText(bak()), first) << c.name;
    if (!c.saved) EXPECT_EQ(readText(lib()), first) << c.name;
    const Library opened = store->Snapshot();
    EXPECT_EQ(opened.jobs.at(0).status, c.job) << c.name;
    // The next open reads the same library, device id included; a failed change goes back to it.
    EXPECT_FALSE(store->Update([](Library& l) -> Status {
      l.settings.defaultViewer = "x";
      l.studies.clear();
      return Fail(Error("нет"));
    }));
    // The change altered a setting and cleared the studies before it failed. The snapshot must
    // show neither, and the reopen below must read the same library again.
    EXPECT_EQ(store->Snapshot(), opened) << c.name;
    store.reset();
    EXPECT_EQ(open()->Snapshot(), opened) << c.name;
  }
}

TEST_F(StoreTest, UpdateReachesTheDiskAndKeepsThePreviousContentAsBackup) {
  auto store = open();
  // Taken before the change, because the backup must hold these exact bytes and not a new encoding
  // of the old library.
  const std::string before = readText(lib());
  ASSERT_TRUE(store->Update([](Library& l) {
    l.settings.defaultViewer = "v1";
    return Ok();
  }));
  EXPECT_EQ(readText(bak()), before);
  auto onDisk = DecodeLibrary(readText(lib()), Library{});
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->settings.defaultViewer, "v1");
  // Memory and file are compared as whole libraries, so a field that the encoder or decoder lost
  // would show here.
  EXPECT_EQ(*onDisk, store->Snapshot());
}

TEST_F(StoreTest, SnapshotIsADeepCopy) {
  writeText(lib(), EncodeLibrary(sample()));
  auto store = open();
  const Library before = store->Snapshot();
  Library copy = store->Snapshot();
  // The edits go into nested JSON, a map and the optional account, the places where a shallow copy
  // would still share data with the store.
  copy.studies[0].record.services[0]["price"] = 1;
  copy.studies[0].access.clear();
  copy.account->capabilities["lab"] = false;
  EXPECT_EQ(store->Snapshot(), before);
  const Library again = store->Snapshot();
  EXPECT_EQ(again.studies[0].record.services[0]["price"], 100);
  EXPECT_EQ(again.studies[0].access.size(), 1u);
  EXPECT_TRUE(again.account->capabilities.at("lab"));
}

struct NormaliseCase {
  std::string_view theme;
  int fontSize;
  std::string_view wantTheme;
  int wantFontSize;
};

TEST_F(StoreTest, OpenNormalisesThemeAndTextSize) {
  // Theme and size are corrected separately. Sizes 12 and 18 are kept, while 11 and 19 fall back
  // to the default 14, not to the nearest bound. Theme names are matched by case, so "Dark"
  // becomes "light".
  constexpr NormaliseCase cases[] = {{"blue", 0, "light", 14},     {"dark", 12, "dark", 12},
                                     {"kestrova", 18, "kestrova", 18}, {"light", 19, "light", 14},
                                     {"Dark", 11, "light", 14},     {"", -5, "light", 14}};
  for (const auto& c : cases) {
    Library l = sample();
    l.settings.theme = c.theme;
    l.settings.fontSize = c.fontSize;
    writeText(lib(), EncodeLibrary(l));
    auto store = open();
    const Library got = store->Snapshot();
    EXPECT_EQ(got.settings.theme, c.wantTheme) << c.theme;
    EXPECT_EQ(got.settings.fontSize, c.wantFontSize) << c.fontSize;
    EXPECT_EQ(readText(lib()), EncodeLibrary(got)) << "normalised library is saved at open";
  }
}

TEST_F(StoreTest, ActiveJobsArePausedAtOpen) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"queued", "paused"}, {"downloading", "paused"}, {"extracting", "paused"}, {"paused", "paused"},
      {"error", "error"},   {"cancelled", "cancelled"}, {"done", "done"}};
  Library l = sample();
  l.jobs.clear();
  // Each job takes its status as its id, and the jobs keep the order of the table, so result i can
  // be compared with case i.
  for (const auto& [status, _] : cases) l.jobs.push_back(Job{.id = std::string(status), .status = std::string(status)});
  writeText(lib(), EncodeLibrary(l));
  auto store = open();
  const Library got = store->Snapshot();
  ASSERT_EQ(got.jobs.size(), std::size(cases));
  for (std::size_t i = 0; i < got.jobs.size(); ++i) EXPECT_EQ(got.jobs[i].status, cases[i].second) << cases[i].first;
}

TEST_F(StoreTest, SchemaOtherThanOneIsRefused) {
  // The number must be exactly 1: a newer schema, an older one and the text "1" are all refused.
  // Rewriting such a file could lose data that this program does not understand.
  for (std::string_view bytes : {R"({"schema":2})", R"({"schema":0})", R"({"schema":"1"})"}) {
    writeText(lib(), bytes);
    auto store = OpenStore(lib(), "/data");
    ASSERT_FALSE(store) << bytes;
    EXPECT_EQ(store.error().Message(), "Неподдерживаемая версия библиотеки. Обновите Kestrova");
    EXPECT_EQ(readText(lib()), bytes) << "a refused library is not rewritten";
  }
}

TEST_F(StoreTest, CutFileFallsBackToTheBackup) {
  Library good = sample();
  good.account.reset();  // the backup holds no account, the damaged file does
  // The backup is given a theme and a job status that an open corrects, to show that a restored
  // library goes through the same corrections as one read normally.
  good.settings.theme = "blue";
  good.jobs[0].status = "downloading";
  const std::string goodBytes = EncodeLibrary(good);
  writeText(bak(), goodBytes);
  const std::string full = EncodeLibrary(sample());
  // Half of the text lacks the closing brace of the outer object, so it cannot be valid JSON.
  const std::string cut = full.substr(0, full.size() / 2);
  writeText(lib(), cut);

  auto store = open();
  const Library got = store->Snapshot();
  EXPECT_FALSE(got.account);
  EXPECT_EQ(got.settings.theme, "light");
  EXPECT_EQ(got.jobs[0].status, "paused");
  EXPECT_EQ(got.device, good.device);
  EXPECT_EQ(got.studies, good.studies);

  const auto copies = damagedCopies(dir_.Path());
  // The cut bytes are set aside under a new name before library.json is replaced, so whatever they
  // still hold can be examined later.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex(R"(library\.json\.damaged-[0-9a-f]{32})")));
  EXPECT_EQ(readText(copies[0]), cut);
  EXPECT_EQ(readText(lib()), EncodeLibrary(got));
  // The damaged bytes never reach the backup.
  EXPECT_EQ(readText(bak()), goodBytes);
}

TEST_F(StoreTest, BackupDecodesIntoAFreshLibrary) {
  // Keys missing from the backup take the defaults, not what the damaged file held.
  writeText(bak(), R"({"schema":1})");
  // The text breaks off after complete dataDir and device values. A decoder that filled in a
  // library before it failed would have stored both, and neither may show up in the result.
  writeText(lib(), R"({"settings":{"dataDir":"/elsewhere"},"device":"abc",)");
  auto store = open();
  const Library got = store->Snapshot();
  EXPECT_EQ(got.settings.dataDir, "/data");
  EXPECT_NE(got.device, "abc");
  EXPECT_EQ(got.device.size(), 32u);
}

TEST_F(StoreTest, BothFilesDamagedRefusesAndChangesNothing) {
  const std::string damaged = "{\"schema\":1,";
  // The expected message ends with the decoder's own words. They are taken from a real decode of
  // the same bytes, so the test does not depend on how the decoder phrases them.
  auto decodeError = DecodeLibrary(damaged, Library{});
  ASSERT_FALSE(decodeError);
  const std::string want =
      "Индекс библиотеки повреждён. Файлы исследований сохранены. Нужна проверка library.json и library.json.bak: " +
      decodeError.error().Message();
  struct Case {
    const char* name;
    std::optional<std::string> backup;
  };
  const Case cases[] = {{"backup cut", std::string("{\"sch")}, {"backup not an object", std::string("[]")},
                        {"backup missing", std::nullopt}};
  for (const auto& c : cases) {
    // The previous case may have left a backup, and the last case needs it to be absent.
    fs::remove(bak());
    if (c.backup) writeText(bak(), *c.backup);
    writeText(lib(), damaged);
    auto store = OpenStore(lib(), "/data");
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().Message(), want) << c.name;
    EXPECT_EQ(readText(lib()), damaged) << c.name;
    if (c.backup) {
      EXPECT_EQ(readText(bak()), *c.backup) << c.name;
    }
    EXPECT_FALSE(fs::exists(bak()) && !c.backup) << c.name;
    // With no good source to restore from, the open leaves both files in place and sets no copy
    // aside.
    EXPECT_TRUE(damagedCopies(dir_.Path()).empty()) << c.name;
  }
}

TEST_F(StoreTest, UnreadableLibraryFailsWithTheSystemError) {
  // A folder in place of the file makes the read itself fail. That is not damaged content, so the
  // message must not speak of a damaged index and nothing may be replaced.
  fs::create_directory(lib());
  auto store = OpenStore(lib(), "/data");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message().find("Индекс библиотеки"), std::string::npos) << store.error().Message();
  EXPECT_TRUE(fs::is_directory(lib()));
}

TEST_F(StoreTest, FailingChangeLeavesNothingBehind) {
  writeText(lib(), EncodeLibrary(sample()));
  auto store = open();
  const Library before = store->Snapshot();
  const std::string file = readText(lib()), backup = readText(bak());
  // The lambda touches plain fields, a map, nested JSON, optional values and a list before it
  // fails. Undoing only some of these would leave the snapshot different from the one taken
  // before.
  auto st = store->Update([](Library& l) {
    l.account = Account{.kind = "clinic", .id = 5, .name = "Клиника"};
    l.studies[0].access["doctor-99"] = StudyAccess{};
    l.studies[0].record.services[0]["price"] = 1;
    l.jobs[0].status = "queued";
    l.running = Running{.pid = 10, .created = 20};
    l.online.push_back(Running{.pid = 11});
    // The explicit Status gives the lambda its return type; a bare Fail would make it return
    // another type than the other changes do.
    return Status(Fail(Error("Нельзя", ErrorKind::Invalid).WithReason("nope")));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Нельзя");
  EXPECT_EQ(st.error().Reason(), "nope");
  EXPECT_EQ(store->Snapshot(), before);
  EXPECT_EQ(readText(lib()), file);
  EXPECT_EQ(readText(bak()), backup);
}

TEST_F(StoreTest, ThrowingChangeLeavesNothingBehind) {
  auto store = open();
  const Library before = store->Snapshot();
  // An exception must undo the edit like a returned error does, and must still reach the caller.
  EXPECT_THROW((void)store->Update([](Library& l) -> Status {
    l.settings.defaultViewer = "x";
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(store->Snapshot(), before);
  // The lock was released.
  EXPECT_TRUE(store->Update([](Library&) { return Ok(); }));
}

TEST_F(StoreTest, ChangeThatFindsNothingToDoWritesNothing) {
  struct Case {
    const char* name;
    bool change;       // sets the viewer
    bool says;         // the change's answer: changed
    bool fails;
    int writes;        // file writes of the update
    const char* viewer;  // afterwards, in memory and on disk
  };
  // The files are written only when the lambda succeeds and answers true. In the third case the
  // edit is made but the error comes first, so the old value stays and nothing is written.
  const Case cases[] = {
      {"nothing to do", false, false, false, 0, "kept"},
      {"changed", true, true, false, 1, "new"},
      {"failed after a change", true, true, true, 0, "kept"},
  };
  for (const auto& c : cases) {
    auto store = open();
    ASSERT_TRUE(store->Update([](Library& l) {
      l.settings.defaultViewer = "kept";
      return Ok();
    }));
    // The open and the setup above may have saved already, so only the difference from here is
    // compared.
    const std::uint64_t saves = store->Saves();
    test::FaultFileSystem faults;
    Status st;
    {
      ScopedFileSystem use(faults);
      st = store->UpdateIfChanged([&](Library& l) -> Result<bool> {
        if (c.change) l.settings.defaultViewer = "new";
        if (c.fails) return Fail(Error("нет"));
        return c.says;
      });
    }
    EXPECT_EQ(bool(st), !c.fails) << c.name;
    EXPECT_EQ(faults.Calls(test::FsOp::Write), c.writes) << c.name;
    EXPECT_EQ(store->Saves() - saves, std::uint64_t(c.writes)) << c.name;
    EXPECT_EQ(store->Snapshot().settings.defaultViewer, c.viewer) << c.name;
    EXPECT_EQ(DecodeLibrary(readText(lib()), Library{})->settings.defaultViewer, c.viewer) << c.name;
  }
}

TEST_F(StoreTest, BackupThatCannotBeWrittenFailsBeforeTheLibraryIsTouched) {
  auto store = open();
  const Library before = store->Snapshot();
  // Kept to show that the backup is made first: when that step fails, library.json still has these
  // bytes.
  const std::string file = readText(lib());
  fs::create_directory(bak());  // the move over it fails
  auto st = store->Update([](Library& l) {
    l.settings.defaultViewer = "v1";
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(store->Snapshot(), before);
  EXPECT_EQ(readText(lib()), file);
}

struct SaveFault {
  const char* name;
  int nthWrite;  // without links 1 is the backup's copy; the library's is the last
  bool links;
};

TEST_F(StoreTest, FailedSaveLeavesTheLibraryAsItWas) {
  for (const SaveFault c : {SaveFault{"backup copy", 1, false}, SaveFault{"library write after a copy", 2, false},
                            SaveFault{"library write after a link", 1, true}}) {
    auto store = open();
    const Library before = store->Snapshot();
    const std::string file = readText(lib());
    test::FaultFileSystem faults;
    {
      ScopedFileSystem use(faults);
      // A refused link makes the store copy the file instead. The copy is then write 1 and the new
      // library write 2, while with a working link the library is write 1.
      if (!c.links) faults.FailOn({.op = test::FsOp::Link, .err = EPERM});
      faults.FailOn({.op = test::FsOp::Write, .nth = c.nthWrite, .err = ENOSPC});
      auto st = store->Update([](Library& l) {
        l.account = Account{.kind = "clinic", .id = 5};
        l.studies.push_back(Study{.key = "import-1"});
        return Ok();
      });
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(ErrorKind::System)) << c.name << ": " << st.error().Detail();
      // The system's error number must pass through the store's layers, so that the caller can
      // tell a full disk from other failures.
      EXPECT_EQ(st.error().Errno(), ENOSPC) << c.name << ": " << st.error().Detail();
    }
    EXPECT_EQ(store->Snapshot(), before) << c.name;
    EXPECT_EQ(readText(lib()), file) << c.name;
    // The next change saves normally.
    ASSERT_TRUE(store->Update([](Library& l) {
      l.settings.defaultViewer = "v9";
      return Ok();
    })) << c.name;
    // The failed save must not spoil the next backup: it holds the library from before the
    // failure, as if that attempt had not been made.
    EXPECT_EQ(readText(bak()), file) << c.name;
    EXPECT_EQ(DecodeLibrary(readText(lib()), Library{})->settings.defaultViewer, "v9") << c.name;
  }
}

// The names in the store's folder that a save may leave only after a crash.
std::vector<std::string> leftovers(const fs::path& folder) {
  // Temporary files are listed by prefix. Both a finished save and one that failed with an error
  // must clean up after themselves, so the tests expect an empty list.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".ks-write-")) names.push_back(e.path().filename().string());
  return names;
}

// A library of a few MB goes to the disk in several pieces while it is encoded.
TEST_F(StoreTest, LargeLibraryIsWrittenInPiecesAndAFailureAnywhereLeavesItAsItWas) {
  {
    // The 600 added studies carry a path of 4000 letters each, about 2.4 million bytes in all,
    // enough to need more than two writes.
    Library big = sample();
    for (int i = 0; i < 600; ++i) {
      Study s = big.studies[0];
      s.key = StudyKey("doctor-17", 1000 + i, s.revision);
      s.path = "/data/Patients/" + std::string(4000, 'p');
      big.studies.push_back(std::move(s));
    }
    writeText(lib(), EncodeLibrary(big));
  }
  struct Case {
    const char* name;
    std::optional<test::FsFault> fault;
    int err;
  };
  // The faults hit different stages: the second piece of the new file, the move onto the backup
  // name, and the flush. Each stage comes before the new library takes its name, so the old file
  // must still be whole.
  const Case cases[] = {
      {"saved", std::nullopt, 0},
      {"a piece in the middle", test::FsFault{.op = test::FsOp::Write, .nth = 2, .err = ENOSPC}, ENOSPC},
      {"the backup", test::FsFault{.op = test::FsOp::Replace, .path = ".bak", .err = EIO}, EIO},
      {"the flush", test::FsFault{.op = test::FsOp::Sync, .err = EIO}, EIO},
  };
  auto store = open();
  for (const auto& c : cases) {
    const Library before = store->Snapshot();
    const std::string file = readText(lib());
    test::FaultFileSystem faults;
    Status st;
    {
      ScopedFileSystem use(faults);
      if (c.fault) faults.FailOn(*c.fault);
      st = store->Update([&](Library& l) {
        l.settings.defaultViewer = c.name;
        // Removing a study makes each case a real change of the list, so a failed save must also
        // bring the removed study back.
        l.studies.pop_back();
        return Ok();
      });
    }
    EXPECT_TRUE(leftovers(dir_.Path()).empty()) << c.name;
    if (!c.fault) {
      ASSERT_TRUE(st) << st.error().Detail();
      // This count supports the next case: with more than two writes, a fault on the second one
      // falls in the middle of the file and not at its end.
      EXPECT_GT(faults.Calls(test::FsOp::Write), 2);
      EXPECT_EQ(readText(lib()), EncodeLibrary(store->Snapshot()));
      EXPECT_EQ(readText(bak()), file);
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Errno(), c.err) << c.name << ": " << st.error().Detail();
    EXPECT_EQ(store->Snapshot(), before) << c.name;
    EXPECT_EQ(readText(lib()), file) << c.name;
  }
}

TEST_F(StoreTest, FolderFlushFailingAfterTheRenameKeepsMemoryAndFileAlike) {
  auto store = open();
  test::FaultFileSystem faults;
  {
    ScopedFileSystem use(faults);
    // 1: after the backup's rename, 2: after the library's.
    faults.FailOn({.op = test::FsOp::SyncFolder, .nth = 2, .err = EIO});
    auto st = store->Update([](Library& l) {
      l.settings.defaultViewer = "v7";
      return Ok();
    });
    // By now the new file already has its name, so reporting a failure would leave memory at the
    // old state and the file at the new one. The update succeeds and both hold "v7".
    EXPECT_TRUE(st) << st.error().Detail();
  }
  EXPECT_EQ(store->Snapshot().settings.defaultViewer, "v7");
  EXPECT_EQ(DecodeLibrary(readText(lib()), Library{})->settings.defaultViewer, "v7");
}

TEST_F(StoreTest, FailedWriteDuringOpenFailsTheOpen) {
  struct Case {
    const char* name;
    bool damaged;  // library.json cut, backup good
    int nthWrite;
  };
  // With a damaged file the first write is the copy set aside and the second is the restored
  // library. A first start has only the one write of the defaults.
  const Case cases[] = {{"damaged copy", true, 1}, {"restored backup", true, 2}, {"first save", false, 1}};
  const std::string good = EncodeLibrary(sample());
  for (const auto& c : cases) {
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path());
    if (c.damaged) {
      writeText(bak(), good);
      writeText(lib(), good.substr(0, 40));
    }
    test::FaultFileSystem faults;
    ScopedFileSystem use(faults);
    faults.FailOn({.op = test::FsOp::Write, .nth = c.nthWrite, .err = ENOSPC});
    auto store = OpenStore(lib(), "/data");
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().Errno(), ENOSPC) << c.name << ": " << store.error().Detail();
    if (c.damaged) {
      // Whichever write failed, the good backup is untouched, so a later open can try to restore
      // it again.
      EXPECT_EQ(readText(bak()), good) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(lib())) << c.name;
    }
  }
}

TEST_F(StoreTest, InvalidLibraryFileIsNotCopiedOverAGoodBackup) {
  auto store = open();
  ASSERT_TRUE(store->Update([](Library& l) {
    l.settings.defaultViewer = "v1";
    return Ok();
  }));
  const std::string good = readText(lib());
  // The store still holds the right library in memory. The next save must not trust the file on
  // the disk just because the store wrote it earlier.
  writeText(lib(), "{ not json");  // damaged behind the store's back
  ASSERT_TRUE(store->Update([](Library& l) {
    l.settings.defaultViewer = "v2";
    return Ok();
  }));
  EXPECT_NE(readText(bak()), "{ not json");
  // The damaged bytes would have replaced the last usable backup. It must still decode after the
  // save.
  EXPECT_TRUE(DecodeLibrary(readText(bak()), Library{}));
  EXPECT_EQ(DecodeLibrary(readText(lib()), Library{})->settings.defaultViewer, "v2");
}

TEST_F(StoreTest, BackupIsASecondNameOfThePreviousFileOrACopyWithoutLinks) {
  struct Case {
    const char* name;
    int linkErr;  // 0: links work
    int writes;   // file writes of one Update
    int links;    // links tried: the new name, then one keeping the previous backup
  };
  // A working link saves one write per update, because the old file only gets a second name. When
  // the first link is refused no second one is tried, and the copy costs an extra write.
  const Case cases[] = {
      {"links", 0, 1, 2}, {"no links (FAT)", EPERM, 2, 1}, {"no links (other)", EOPNOTSUPP, 2, 1}};
  for (const auto& c : cases) {
    auto store = open();
    const std::string before = readText(lib());
    test::FaultFileSystem faults;
    {
      ScopedFileSystem use(faults);
      if (c.linkErr != 0) faults.FailOn({.op = test::FsOp::Link, .err = c.linkErr});
      ASSERT_TRUE(store->Update([&](Library& l) {
        l.settings.defaultViewer = c.name;
        return Ok();
      })) << c.name;
    }
    EXPECT_EQ(faults.Calls(test::FsOp::Link), c.links) << c.name;
    EXPECT_EQ(faults.Calls(test::FsOp::Write), c.writes) << c.name;
    EXPECT_EQ(readText(bak()), before) << c.name;
    EXPECT_EQ(DecodeLibrary(readText(lib()), Library{})->settings.defaultViewer, c.name);
    // The mode is checked for both ways: a link shares the mode of the old file, but a copy is a
    // new file and has to be given it.
    EXPECT_EQ((fs::status(bak()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(leftovers(dir_.Path()).empty()) << c.name;
  }
}

TEST_F(StoreTest, CrashAroundTheBackupLeavesThePreviousOrTheNewLibrary) {
  struct Case {
    const char* name;
    test::FsFault fault;
  };
  // The first crash comes before the old file has taken the backup name, the second after that but
  // before the new file is created.
  const Case cases[] = {
      {"between the link and the rename", {.op = test::FsOp::Replace, .path = ".bak", .nth = 1, .crash = true}},
      {"between the rename and the new file", {.op = test::FsOp::CreateUnique, .nth = 1, .crash = true}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path());
    {
      auto store = open();
      ASSERT_TRUE(store->Update([](Library& l) {
        l.settings.defaultViewer = "previous";
        return Ok();
      }));
      // The statement runs in a child process, so the simulated crash ends only the child. Its
      // std::exit(0) is reached only if the fault did not fire, and then the exit code does not
      // match and the test fails.
      EXPECT_EXIT(
          {
            test::FaultFileSystem faults;
            ScopedFileSystem use(faults);
            faults.FailOn(c.fault);
            (void)store->Update([](Library& l) {
              l.settings.defaultViewer = "new";
              return Ok();
            });
            std::exit(0);
          },
          testing::ExitedWithCode(test::FaultFileSystem::kCrashExitCode), "")
          << c.name;
    }
    // The parent's own store went out of scope above, so this open reads the files the dead child
    // left, as a restart would.
    auto store = OpenStore(lib(), "/data");
    ASSERT_TRUE(store) << c.name << ": " << store.error().Detail();
    const std::string viewer = (*store)->Snapshot().settings.defaultViewer;
    EXPECT_TRUE(viewer == "previous" || viewer == "new") << c.name << ": " << viewer;
    EXPECT_TRUE(DecodeLibrary(readText(bak()), Library{})) << c.name;
  }
}

TEST_F(StoreTest, ConcurrentUpdatesAreSerialised) {
  auto store = open();
  // Four threads with five changes each must give 20 jobs. If two updates started from the same
  // library, one job would overwrite the other and the count would be lower.
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(store->Update([&](Library& l) {
          l.jobs.push_back(Job{.id = std::to_string(t) + "-" + std::to_string(i)});
          return Ok();
        }));
    });
  // The threads use the store by reference, so they must end before the counts are read and the
  // store is destroyed.
  for (auto& th : threads) th.join();
  const Library l = store->Snapshot();
  EXPECT_EQ(l.jobs.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(*DecodeLibrary(readText(lib()), Library{}), l);
}

// ---- crash safety ----

// A kill leaves the page cache intact, so the flushes to the disk play no part in what a
// SIGKILL can leave behind; a memory-backed folder where there is one keeps the many flushed
// writes of the crash test cheap.
class KillTestDir {
 public:
  KillTestDir() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // mkdtemp replaces the six X letters in this string's own buffer, so the string holds the real
    // folder name afterwards.
    std::string pattern = (base / "kestrova-store-kill-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~KillTestDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The process that runs the updates: the helper executable when `exe` is given, otherwise a
// fork of this test process, which starts far quicker (a sanitizer build of the helper takes
// most of a second to load).
class Child {
 public:
  // Starts the process and connects it to this one by a pipe, over which it reports the number of
  // each finished change.
  Child(const fs::path& exe, const fs::path& library) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the helper. The copy that dup2 makes on
    // standard output does not have the flag, so that one stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // _exit skips the exit handlers and stream buffers inherited from the test process, which
      // would otherwise run or be written twice.
      if (exe.empty()) ::_exit(test::RunStoreCrashLoop(library, fds[1]));
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl(exe.c_str(), exe.c_str(), library.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Only the read end is kept. If the parent still held the write end, drain would not see the
    // end of the stream once the child is dead, and kill would hang.
    out_ = fds[0];
  }
  ~Child() {
    // Covers a test that returned early on a failed assertion, so no child keeps writing to the
    // folder. After kill the id is -1 and the step is skipped, because the system may have given
    // the number to another process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Waits up to `limit` for a first change to be reported; false if none came.
  bool waitFirst(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polls in steps of 10 ms, so the limit is kept even when nothing arrives. The end of the
    // stream before a first number means that the child stopped, and waiting longer is pointless.
    while (last_ < 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0 && !drain()) break;
    }
    return last_ >= 0;
  }

  // Kills the child and returns the last change it reported (-1 for none) and whether it was
  // still running, as it must be.
  std::pair<std::int64_t, bool> kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // What the child wrote before it died stays in the pipe. Reading after waitpid therefore
    // collects the last reports and then meets the end of the stream.
    while (drain()) {
    }
    // A child that had already exited by itself shows an exit code here instead of the signal,
    // which gives false.
    return {last_, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL};
  }

 private:
  // Reads what is there; false at the end of the stream.
  bool drain() {
    char buf[4096];
    // This read blocks while the pipe is empty and the child is alive, so it is called only after
    // poll has reported something or after the child is dead.
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    // A read may end inside a number. After "12\n1" the last value is 12 and "1" waits in pending_
    // for the rest; taking it as complete would report a wrong change.
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      last_ = std::stoll(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  // The value -1 stands for no report yet, so the numbering of changes may start at 0.
  std::int64_t last_ = -1;
};

TEST(StoreCrash, KilledInTheMiddleOfUpdatesLeavesTheBeforeOrTheAfterState) {
  KillTestDir dir;
  const fs::path lib = dir.Path() / "library.json";
  const fs::path exe = test::BinPath("kestrova-store-crash");
  ASSERT_TRUE(fs::exists(exe)) << exe;
  {
    auto store = OpenStore(lib, "/data");
    ASSERT_TRUE(store);
    // State 0 is on the disk before the first child starts, so even a kill during the first open
    // has a known state to be compared with.
    ASSERT_TRUE((*store)->Update([](Library& l) {
      test::ApplyCrashState(l, 0);
      return Ok();
    }));
  }
  std::mt19937 rng(std::random_device{}());
  std::int64_t verified = 0, changes = 0;
  constexpr int kKills = 20;
  for (int round = 0; round < kKills; ++round) {
    // Rounds 0 and 10 run the real executable; the other 18 use the quicker fork.
    Child child(round % 10 == 0 ? exe : fs::path(), lib);
    if (round % 3 != 0) {
      // Most kills land among the updates; every third may also hit the open's own save.
      ASSERT_TRUE(child.waitFirst(std::chrono::seconds(10))) << "round " << round;
    }
    // A random pause of up to 10 ms spreads the kills over different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 10000)(rng)));
    auto [reported, wasRunning] = child.kill();
    ASSERT_TRUE(wasRunning) << "the helper stopped on its own in round " << round;
    // A child killed before its first report gives -1. The state verified in the round before is
    // then still the least that must be on the disk.
    const std::int64_t last = std::max(verified, reported);

    auto store = OpenStore(lib, "/data");
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().Detail();
    const Library got = (*store)->Snapshot();
    const std::int64_t n = test::CrashState(got);
    // The child may be killed after a change is saved but before its number is sent, so one more
    // than the last report is correct. With 7 reported, 7 and 8 pass, 6 is a lost change and 9
    // cannot be explained.
    ASSERT_TRUE(n == last || n == last + 1) << "round " << round << ": state " << n << ", last reported " << last;
    Library whole = got;
    // Applying state n again to a copy must change nothing. A difference means that only some of
    // the fields of that change reached the file.
    test::ApplyCrashState(whole, n);
    ASSERT_EQ(got, whole) << "round " << round << ": change " << n << " is half applied";
    changes += n - verified;
    verified = n;
  }
  EXPECT_TRUE(damagedCopies(dir.Path()).empty()) << "a kill left a library.json that did not decode";
  // Guards against a run that proves nothing: with 20 kills, more than 10 changes must have been
  // saved in all.
  EXPECT_GT(changes, kKills / 2) << "the kills should land among many changes";
}

}  // namespace
}  // namespace kestrova::core
