// The instance folder on Linux: the login session's runtime folder only when it is private.
#include "platform/single_instance.h"

#include <sys/stat.h>

#include <cstdlib>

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

}  // namespace
}  // namespace kestrova::platform
