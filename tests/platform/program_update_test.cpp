/*
 * Checks the steps of replacing the program file: which file names may be replaced, where a
 * running process has its image, and the replacement itself on small files in a temporary folder.
 * A failed replacement must leave the target as it was, and its reason tells whether a retry can
 * help. The case of a target in use is Windows only.
 */
#include "platform/program_update.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/same_path.h"
#include "kestrova/build_info.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next call.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A file that cannot be opened reads as an empty string.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProgramUpdate, ReplaceableNames) {
  struct Case {
    std::string_view name;
    bool windows, linux;
  };
  // Each row holds the answer for both systems, and the build picks its column. On Windows letter
  // case does not matter and a version may follow the name, but `.exe` must come last.
  constexpr Case kCases[] = {
      {"Kestrova.exe", true, false},       {"kestrova.EXE", true, false},  {"KESTROVA-0.3.0.exe", true, false},
      {"Kestrova.exe.bak", false, false},  {"Kestrov.exe", false, false},  {"other.exe", false, false},
      {build::kProgramFileName, false, true}, {"", false, false},
  };
  for (const auto& c : kCases) {
#if defined(_WIN32)
    EXPECT_EQ(ReplaceableProgramName(c.name), c.windows) << c.name;
#else
    EXPECT_EQ(ReplaceableProgramName(c.name), c.linux) << c.name;
#endif
  }
  // The name this build installs under must itself pass the check.
  EXPECT_TRUE(ReplaceableProgramName(InstalledProgramName()));
}

TEST(ProgramUpdate, ImagePathOfThisProcess) {
  auto image = ProcessImagePath(CurrentProcessId());
  ASSERT_TRUE(image) << image.error().Detail();
  auto own = ProgramPath();
  ASSERT_TRUE(own) << own.error().Detail();
  EXPECT_TRUE(core::SamePath(*image, *own)) << image->native().size();
}

class ProgramReplaceTest : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(ProgramReplaceTest, ReplacesTheTargetAndRefusesAMissingSource) {
  // The Cyrillic folder takes the replacement through a path that is not plain ASCII.
  const fs::path target = dir / fs::path(u8"Программа") / "Kestrova.exe";
  fs::create_directories(target.parent_path());
  put(target, "old");
  put(dir / "new.exe", "new");
  ASSERT_TRUE(ReplaceFileWriteThrough(dir / "new.exe", target));
  EXPECT_EQ(contents(target), "new");
  // The source is moved, not copied: its old name is gone afterwards.
  EXPECT_FALSE(fs::exists(dir / "new.exe"));

  auto missing = ReplaceFileWriteThrough(dir / "gone.exe", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), kProgramReplaceFailedText);
  EXPECT_NE(missing.error().Reason(), kReplaceBusyReason) << "a missing source is not cured by waiting";
  EXPECT_EQ(contents(target), "new");
}

#if defined(_WIN32)
// A program file held open by the old program, which is still closing, is busy; a retry may
// succeed once it has gone. Linux replaces a file in use without complaint.
TEST_F(ProgramReplaceTest, TargetInUseIsBusy) {
  const fs::path target = dir / "Kestrova.exe";
  put(target, "old");
  put(dir / "new.exe", "new");
  {
    // The open stream stands in for the old program, and the block's end closes it.
    std::ifstream held(target, std::ios::binary);
    ASSERT_TRUE(held);
    auto busy = ReplaceFileWriteThrough(dir / "new.exe", target);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().Reason(), kReplaceBusyReason) << busy.error().Detail();
  }
  // Succeeds only if the refused attempt left `new.exe` in place for the retry.
  ASSERT_TRUE(ReplaceFileWriteThrough(dir / "new.exe", target));
  EXPECT_EQ(contents(target), "new");
}
#endif

}  // namespace
}  // namespace kestrova::platform
