/*
 * Tests how free space is found for a path that need not exist yet: the nearest existing folder
 * above it is measured. FreeSpaceWith takes the existence check and the measurement as functions,
 * so the first tests run on made-up answers, and the last one asks a real volume.
 */
#include "platform/storage.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

TEST(FreeSpace, WalksUpToTheNearestExistingFolder) {
  // "/mnt" exists but has no entry in the free table, so measuring it fails. For "/mnt/disc" that
  // error must come back; climbing on to "/" would wrongly answer 1.
  const std::set<fs::path> existing = {"/", "/data", "/data/Kestrova", "/mnt"};
  const std::map<fs::path, std::uint64_t> free = {{"/", 1}, {"/data", 20}, {"/data/Kestrova", 30}};
  struct Case {
    const char* path;
    std::optional<std::uint64_t> bytes;  // none: an error
  };
  const Case cases[] = {
      {"/data/Kestrova", 30},          {"/data/Kestrova/Patients/doctor-1", 30}, {"/data/other/deeper", 20},
      {"/nothing/at/all", 1},          {"/mnt/disc", std::nullopt},             {"/data/Kestrova/", 30},
  };
  for (const auto& c : cases) {
    auto r = FreeSpaceWith(
        c.path, [&](const fs::path& p) { return existing.count(p) > 0; },
        [&](const fs::path& p) -> Result<std::uint64_t> {
          auto it = free.find(p);
          if (it == free.end()) return Fail(Error("измерение не удалось"));
          return it->second;
        });
    if (c.bytes) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Detail();
      EXPECT_EQ(*r, *c.bytes) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Message(), "измерение не удалось") << c.path;
    }
  }
}

TEST(FreeSpace, NothingExistingUpToTheRootIsUnavailable) {
  // The walk must end for a rooted path, a relative one and a drive path, which on Linux is just
  // one relative name. The measurement would answer 5, so a success here would mean that a missing
  // folder was measured.
  for (const char* path : {"/x/y", "D:\\Kestrova", "relative/path"}) {
    auto r = FreeSpaceWith(
        path, [](const fs::path&) { return false; },
        [](const fs::path&) -> Result<std::uint64_t> { return 5; });
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Message(), "Диск или папка недоступны") << path;
  }
}

TEST(FreeSpace, RealVolume) {
  test::TempDir dir;
  const auto expected = fs::space(dir.Path()).available;
  for (const fs::path& p : {dir.Path(), dir / "missing", dir / "missing" / "deeper" / "file.bin"}) {
    auto r = FreeSpace(p);
    ASSERT_TRUE(r) << p << ": " << r.error().Detail();
    // Other processes write meanwhile; the same volume answers nearly the same.
    EXPECT_NEAR(static_cast<double>(*r), static_cast<double>(expected), 64.0 * 1024 * 1024) << p;
  }
  // A relative path must get an answer too, even if none of its folders exists.
  auto rel = FreeSpace("some/relative/folder");
  EXPECT_TRUE(rel) << rel.error().Detail();
}

}  // namespace
}  // namespace kestrova::platform
