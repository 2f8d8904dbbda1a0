// What killed processes leave behind, swept at the next start; nothing the sweep cannot prove to be
// the program's own is touched.
#include "core/paths.h"
#include "app/shell/leftovers.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "app/documents/image_copies.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "app/library/job_fixture.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::FsOp;

// Builds leftovers by really killing a child process in the middle of the program's own work, then
// sweeps in the parent and looks at what is left on disk. The child's files survive it, while its
// changes to memory do not reach the parent.
class Leftovers : public testing::Test {
 protected:
  // Runs `work` in a child process that is killed at the first call matching `fault`.
  static void crashAt(test::FsFault fault, const std::function<void()>& work) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folders
    fault.crash = true;
    // If `work` never makes a matching call, the child ends with code 0 instead of the crash code
    // and the expectation fails, so a fault that no longer matches is noticed.
    EXPECT_EXIT(
        {
          test::FaultFileSystem faults;
          core::ScopedFileSystem scoped(faults);
          faults.FailOn(fault);
          work();
          std::_Exit(0);
        },
        testing::ExitedWithCode(test::FaultFileSystem::kCrashExitCode), "");
  }
  // Gives an empty path when nothing matches, and the last one visited when several do, so call it
  // while one such entry exists.
  static fs::path onlyEntry(const fs::path& folder, std::string_view prefix) {
    fs::path found;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(prefix)) found = e.path();
    return found;
  }
  // Moves the time to one minute beyond the age limit, counted from the file's present time, so a
  // file just written becomes old enough to sweep.
  static void age(const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) - kLeftoverAge - std::chrono::minutes(1));
  }
  void sweep() { sweepLeftovers(config, library, std::chrono::system_clock::now()); }

  test::TempDir dir;
  // These are initialised from `dir`, which therefore has to stay declared above them.
  fs::path config = dir / "config";
  fs::path data = dir / "data";
  core::Library library;
};

TEST_F(Leftovers, ConfigurationFolderLosesOldTemporaryAndRequestFilesOnly) {
  test::WriteText(config / "library.json", "{}");
  // The kill comes at the replace: the temporary file is there, and library.json still has its old
  // text.
  crashAt({.op = FsOp::Replace, .path = "library.json"}, [&] { (void)core::AtomicWrite(config / "library.json", "new"); });
  // Has to run before the other .ks-write- files are made below, or it could pick one of them.
  const fs::path killedWrite = onlyEntry(config, ".ks-write-");
  ASSERT_FALSE(killedWrite.empty());
  age(killedWrite);
  const fs::path request = config / ("online-" + core::RandomID() + ".json");
  test::WriteText(request, "{}");
  age(request);
  // Perhaps still in use by another process of the program, or not the program's at all.
  const fs::path recentWrite = config / ".ks-write-12345";
  // Not aged, so its recent time is what must keep it.
  test::WriteText(recentWrite, "being written");
  const fs::path otherName = config / ".ks-write-backup";
  test::WriteText(otherName, "x");
  // Aged on purpose: the name alone must now protect this file.
  age(otherName);
  // Old as well, and differing from a request in its upper-case letters.
  const fs::path upperRequest = config / ("online-" + std::string(32, 'A') + ".json");
  test::WriteText(upperRequest, "{}");
  age(upperRequest);
  const fs::path linked = config / ".ks-write-777";
  fs::create_symlink(config / "library.json", linked);
  // A save killed while the old backup still had its second name.
  test::WriteText(config / "library.json.bak", "old");
  const fs::path keptBackup = config / (".ks-write-" + core::RandomID());
  // Both names share one file and one time, so ageing the second name ages the backup too; the
  // backup must stay all the same, with its text.
  fs::create_hard_link(config / "library.json.bak", keptBackup);
  age(keptBackup);

  sweep();
  EXPECT_FALSE(fs::exists(keptBackup));
  EXPECT_EQ(test::ReadText(config / "library.json.bak"), "old");
  EXPECT_FALSE(fs::exists(killedWrite));
  EXPECT_FALSE(fs::exists(request));
  EXPECT_TRUE(fs::exists(recentWrite));
  EXPECT_TRUE(fs::exists(otherName));
  EXPECT_TRUE(fs::exists(upperRequest));
  // Asks about the link itself, since exists() would follow it to library.json.
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(test::ReadText(config / "library.json"), "{}");
}

TEST_F(Leftovers, KilledImportsWorkFolderGoesAndOtherWorkStays) {
  library.settings.dataDir = data.string();
  const fs::path tmp = data / ".tmp";
  // The random name is chosen before the child is forked, so the parent knows which folder to look
  // for. Nothing here is aged: the folder must go although it is new.
  const fs::path killed = tmp / ("import-" + core::RandomID());
  // Killed at the first write, when the folders and the still empty file already exist.
  crashAt({.op = FsOp::Write, .path = "ct.dcm"}, [&] {
    (void)core::Fs().CreateFolders(killed / "study", 0700);
    auto f = core::Fs().CreateNew(killed / "study" / "ct.dcm", 0600);
    if (f) (void)(*f)->Write("DICM");
  });
  ASSERT_TRUE(fs::exists(killed / "study" / "ct.dcm"));
  // A bare id without the "import-" prefix belongs to other work and must stay.
  const fs::path job = tmp / core::RandomID();
  test::WriteText(job / "download.part", "part");
  const fs::path notOurs = tmp / "import-mine";
  test::WriteText(notOurs / "x", "x");
  const fs::path outside = dir / "outside";
  test::WriteText(outside / "keep", "keep");
  // The name fits an import, but it is a link: neither it nor the folder it leads to may be
  // touched.
  const fs::path linked = tmp / ("import-" + core::RandomID());
  fs::create_directory_symlink(outside, linked);

  sweep();
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(job / "download.part"));
  EXPECT_TRUE(fs::exists(notOurs / "x"));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(Leftovers, FolderOfCopiesWithoutItsMarkerGoesSoTheImageServesAgain) {
  core::Study image;
  image.key = "doctor-17-31-" + std::string(64, 'a');
  image.owner = "doctor-17";
  image.fileId = 31;
  image.revision = std::string(64, 'a');
  image.attachment = "scan.jpg";
  image.path = core::Utf8Of(data / "Patients" / "doctor-17" / core::PathFromUtf8("Иванов"));
  test::WriteText(core::PathFromUtf8(image.path) / "scan.jpg", "jpg");
  library.studies.push_back(image);
  // Killed as the marker is put in place, which leaves a folder of copies without one.
  crashAt({.op = FsOp::Replace, .path = kImageEditMarkerName}, [&] { (void)imageEditsDir(true, image); });
  const fs::path copies = core::PathFromUtf8(image.path) / "scan.jpg.edits";
  ASSERT_TRUE(fs::exists(copies));
  EXPECT_EQ(imageEditsDir(false, image).error().Message(),
            "Папка сохранённых изображений не подтверждена: нет служебного файла");
  // Another image's folder that holds something besides: not provably a killed one's.
  core::Study other = image;
  // Shares the first image's folder but has its own file id and attachment, so its copies would be
  // in photo.jpg.edits.
  other.fileId = 32;
  other.attachment = "photo.jpg";
  library.studies.push_back(other);
  test::WriteText(core::PathFromUtf8(image.path) / "photo.jpg.edits" / "made by hand.png", "png");

  sweep();
  EXPECT_FALSE(fs::exists(copies));
  // The error has changed from an unconfirmed folder to NotFound, which no longer stands in the
  // way of making a new one.
  EXPECT_TRUE(imageEditsDir(false, image).error().Is(ErrorKind::NotFound));
  ASSERT_TRUE(imageEditsDir(true, image)) << "a new folder of copies can be made";
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(image.path) / "photo.jpg.edits" / "made by hand.png"));
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(image.path) / "scan.jpg"));
}

}  // namespace
}  // namespace kestrova
