#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/files.h"
#include "platform/child_lines.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or with nullopt removes) a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ChooseDefaultDataDir, Table) {
  const fs::path desktop = "/home/u/Рабочий стол";
  struct Case {
    const char* name;
    DataDirFacts facts;
    fs::path expected;
  };
  const Case cases[] = {
      {"5 GiB, writable", {{{"D:", kDataVolumeMinFree, true}}, desktop, "/home/u"}, "D:/Kestrova"},
      {"a byte short", {{{"D:", kDataVolumeMinFree - 1, true}}, desktop, "/home/u"}, desktop / "Kestrova"},
      {"room but read-only", {{{"D:", 100 * kDataVolumeMinFree, false}}, desktop, "/home/u"}, desktop / "Kestrova"},
      {"not measurable", {{{"D:", std::nullopt, true}}, desktop, "/home/u"}, desktop / "Kestrova"},
      {"no volumes", {{}, desktop, "/home/u"}, desktop / "Kestrova"},
      {"first unusable, second fine",
       {{{"D:", 1, true}, {"/mnt/big", kDataVolumeMinFree + 1, true}}, desktop, "/home/u"},
       "/mnt/big/Kestrova"},
      {"no desktop", {{}, std::nullopt, "/home/u"}, "/home/u/Desktop/Kestrova"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseDefaultDataDir(c.facts), c.expected) << c.name;
}

TEST(ProbeWritable, LeavesNothingBehind) {
  test::TempDir dir;
  EXPECT_TRUE(ProbeWritable(dir.Path()));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  EXPECT_FALSE(ProbeWritable(dir / "missing"));
}

TEST(CloudPathIn, Table) {
  const std::vector<std::string> roots = {"", "C:\\Users\\Иван\\OneDrive", "/home/u/OneDrive"};
  struct Case {
    const char* path;
    bool cloud;
  };
  const Case cases[] = {
      {"C:\\Users\\Иван\\OneDrive", true},        {"c:\\users\\иван\\onedrive\\Kestrova", true},
      {"C:\\Users\\Иван\\OneDrive2", false},      {"C:\\Users\\Иван\\OneDrive - Работа", false},
      {"C:\\Users\\Иван", false},                 {"/home/u/OneDrive/Kestrova", true},
      {"/home/u/onedrive", true},                 {"/home/u/OneDriveX/Kestrova", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudPathIn(c.path, roots), c.cloud) << c.path;
}

TEST(CloudPath, FromTheEnvironment) {
  ScopedEnv a("OneDrive", "/home/u/OneDrive");
  ScopedEnv b("OneDriveCommercial", std::nullopt);
  ScopedEnv c("OneDriveConsumer", "/home/u/Личное");
  EXPECT_TRUE(CloudPath("/home/u/OneDrive/x"));
  EXPECT_TRUE(CloudPath("/home/u/Личное"));
  EXPECT_FALSE(CloudPath("/home/u/Documents"));
}

TEST(ConfigDir, FollowsTheXdgDataHome) {
  ScopedEnv home("HOME", "/home/врач");
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(ConfigDir().value(), "/srv/data/Kestrova");
  }
  for (std::optional<std::string> unusable : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
    ScopedEnv data("XDG_DATA_HOME", unusable);
    EXPECT_EQ(ConfigDir().value(), "/home/врач/.local/share/Kestrova");
  }
}

TEST(Desktop, FromUserDirs) {
  test::TempDir dir;
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv config("XDG_CONFIG_HOME", dir.Path().string());
  struct Case {
    const char* file;  // nullptr: no user-dirs.dirs
    fs::path desktop;
  };
  const Case cases[] = {
      {nullptr, "/home/u/Desktop"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n", "/home/u/Рабочий стол"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "/home/u"},
      {"XDG_DESKTOP_DIR=\"relative\"\n", "/home/u/Desktop"},
      {"XDG_DESKTOP_DIR=$HOME/unquoted\n", "/home/u/Desktop"},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "user-dirs.dirs");
    if (c.file) ASSERT_TRUE(core::AtomicWrite(dir / "user-dirs.dirs", c.file));
    EXPECT_EQ(Desktop().value(), c.desktop) << (c.file ? c.file : "no file");
  }
  fs::remove(dir / "user-dirs.dirs");
  EXPECT_EQ(DefaultDataDir(), "/home/u/Desktop/Kestrova");
}

TEST(OpenPath, StartsTheOpenerWithThePathInItsFolder) {
  test::TempDir dir;
  const fs::path opener = dir / "opener";
  const fs::path record = dir / "record.txt";
  ASSERT_TRUE(core::AtomicWrite(opener, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$1\" \"$(pwd)\" > '" + record.string() + ".tmp'\nmv '" +
                                              record.string() + ".tmp' '" + record.string() + "'\n",
                                0700));
  const fs::path target = dir / "Пациент; rm -rf" / "снимок 1.png";
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(OpenPath(target, {.opener = opener}));
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(core::ReadFile(record).value(), target.string() + "\n" + target.parent_path().string() + "\n");
  EXPECT_FALSE(OpenPath(target, {.opener = dir / "missing-opener"}));
}

}  // namespace
}  // namespace kestrova::platform
