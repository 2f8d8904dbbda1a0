// The instance folder on Linux: the login session's runtime folder only when it is private, and
// never a folder that another user made.
#include "platform/single_instance.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

TEST(InstanceFolder, ARuntimeFolderOthersMayEnterIsNotUsed) {
  test::TempDir dir;
  const char* was = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = was ? was : "";
  struct Case {
    const char* name;
    unsigned mode;
    bool used;
  };
  constexpr Case kCases[] = {{"private", 0700, true}, {"open", 0755, false}, {"group", 0770, false}};
  for (const auto& c : kCases) {
    const auto runtime = dir / c.name;
    ASSERT_EQ(::mkdir(runtime.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto got = InstanceFolder();
    ASSERT_TRUE(got) << got.error().Detail();
    EXPECT_EQ(*got == runtime, c.used) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(got->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << c.name;
  }
  if (was) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// Another local user who made this user's folder in the shared temporary folder first cannot keep
// the program from starting: the folder then lies in the user's home, where no one else can make it.
TEST(InstanceFolder, AFolderAnotherUserMadeFirstIsPassedOver) {
  test::TempDir dir;
  const auto temp = dir / "tmp", home = dir / "home";
  ASSERT_EQ(::mkdir(temp.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const auto name = "kestrova-" + std::to_string(::getuid());
  const auto shared = temp / name, own = home / ".cache" / name;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {"none yet: made in the temporary folder", [] {}, shared},
      {"ours and private", [&] { ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0); }, shared},
      {"ours but open to all", [&] {
         ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
       },
       own},
      {"a link to a private folder of ours", [&] {
         ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), shared.c_str()), 0);
       },
       own},
      {"another user's", [&] {
         ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
         ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
       },
       own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && std::string_view(c.name) == "another user's") continue;  // chown needs root
    std::filesystem::remove_all(shared);
    std::filesystem::remove_all(home / ".cache");
    std::filesystem::remove_all(dir / "elsewhere");
    c.prepare();
    auto got = InstanceFolderAmong({.runtime = {}, .temp = temp, .home = home});
    ASSERT_TRUE(got) << got.error().Detail();
    EXPECT_EQ(*got, c.want);
    struct stat st {};
    ASSERT_EQ(::lstat(got->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
    // The lock and the socket of a program that runs meanwhile stay where they were.
    auto again = InstanceFolderAmong({.runtime = {}, .temp = temp, .home = home});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.want);
  }
  // Both places taken: the check fails with its own text rather than use a folder of another.
  std::filesystem::remove_all(shared);
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  std::filesystem::remove_all(home / ".cache");
  std::filesystem::create_directories(home / ".cache");
  ASSERT_EQ(::mkdir(own.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
  auto refused = InstanceFolderAmong({.runtime = {}, .temp = temp, .home = home});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kInstanceCheckFailedText);
}

}  // namespace
}  // namespace kestrova::platform
