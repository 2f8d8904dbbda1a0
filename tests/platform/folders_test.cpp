/*
 * Tests the choice of the default data folder, the write probe, cloud-folder detection, the user's
 * own folders and the opening of a path. Pure decisions run through tables, while code that reads
 * the environment runs under ScopedEnv, which restores the old values at the end of the scope.
 * Windows checks properties of the real known folders; other systems check exact paths derived
 * from HOME, XDG variables and a user-dirs.dirs file.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/files.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The char8_t string makes fs::path take the bytes as UTF-8; a plain narrow string would go
// through the ANSI code page on Windows.
fs::path pathOf(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Sets (or with nullopt removes) a variable for one scope; values are UTF-8.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
#ifdef _WIN32
    if (const wchar_t* old = ::_wgetenv(wide(name_).c_str())) old_ = old;
    set(value ? std::optional<std::wstring>(wide(*value)) : std::nullopt);
#else
    // Copied before set runs, because the pointer from getenv may not stay valid once the variable
    // changes.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
#endif
  }
  ~ScopedEnv() { set(old_); }

 private:
#ifdef _WIN32
  static std::wstring wide(std::string_view utf8) { return pathOf(utf8).native(); }
  // An empty value removes the variable.
  void set(const std::optional<std::wstring>& v) { ::_wputenv_s(wide(name_).c_str(), v ? v->c_str() : L""); }
  std::optional<std::wstring> old_;
#else
  void set(const std::optional<std::string>& v) {
    if (v) ::setenv(name_, v->c_str(), 1);
    else ::unsetenv(name_);
  }
  std::optional<std::string> old_;
#endif
  // Kept as a pointer, so the name must outlive the object: the destructor uses it again.
  const char* name_;
};

TEST(ChooseDefaultDataDir, Table) {
  const fs::path desktop = pathOf("/home/u/Рабочий стол");
  // The Windows candidate is a drive's root; "D:" alone would be that drive's current folder.
  const fs::path d = kWindows ? "D:\\" : "/mnt/d";
  struct Case {
    const char* name;
    DataDirFacts facts;
    fs::path expected;
  };
  // The limit is inclusive: exactly kDataVolumeMinFree is enough, one byte less falls back to the
  // desktop. Volumes are tried in order, so a first one with 1 byte free does not hide a good
  // second one. Unknown free space counts as unusable.
  const Case cases[] = {
      {"5 GiB, writable", {{{d, kDataVolumeMinFree, true}}, desktop, "/home/u"}, d / "Kestrova"},
      {"a byte short", {{{d, kDataVolumeMinFree - 1, true}}, desktop, "/home/u"}, desktop / "Kestrova"},
      {"room but read-only", {{{d, 100 * kDataVolumeMinFree, false}}, desktop, "/home/u"}, desktop / "Kestrova"},
      {"not measurable", {{{d, std::nullopt, true}}, desktop, "/home/u"}, desktop / "Kestrova"},
      {"no volumes", {{}, desktop, "/home/u"}, desktop / "Kestrova"},
      {"first unusable, second fine",
       {{{d, 1, true}, {"/mnt/big", kDataVolumeMinFree + 1, true}}, desktop, "/home/u"},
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
  // Letter case is ignored, Cyrillic included, and a root matches only whole path components:
  // OneDrive2 and "OneDrive - Работа" begin with the root's text but lie outside it. The parent of
  // a root is not cloud either.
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
  // Removed so that a value set on the test machine cannot add a root of its own.
  ScopedEnv b("OneDriveCommercial", std::nullopt);
  ScopedEnv c("OneDriveConsumer", "/home/u/Личное");
  EXPECT_TRUE(CloudPath("/home/u/OneDrive/x"));
  EXPECT_TRUE(CloudPath(pathOf("/home/u/Личное")));
  EXPECT_FALSE(CloudPath("/home/u/Documents"));
}

#ifdef _WIN32
// The shell's known folders; the configuration folder is the program's own in the local
// application data.
TEST(KnownFolders, AreAbsoluteAndInTheProfile) {
  const fs::path home = HomeDir().value();
  ASSERT_TRUE(home.is_absolute()) << home;
  EXPECT_TRUE(fs::is_directory(home)) << home;
  const fs::path config = ConfigDir().value();
  EXPECT_EQ(config.filename(), "Kestrova");
  for (const fs::path& p : {config, Desktop().value(), Downloads().value()}) {
    EXPECT_TRUE(p.is_absolute()) << p;
    // Searching backwards from position 0 can match only at the very start, so 0 means the path
    // begins with home.
    EXPECT_EQ(p.native().rfind(home.native(), 0), 0u) << p << " outside " << home;
  }
  EXPECT_NE(Desktop().value(), Downloads().value());
  const fs::path data = DefaultDataDir();
  EXPECT_EQ(data.filename(), "Kestrova");
  EXPECT_TRUE(data.is_absolute()) << data;
}
#else

TEST(ConfigDir, FollowsTheXdgDataHome) {
  ScopedEnv home("HOME", "/home/врач");
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(ConfigDir().value(), "/srv/data/Kestrova");
  }
  // An unset variable and a relative value give the same fallback under HOME, since XDG paths must
  // be absolute.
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
  // A value counts only when it is quoted and absolute once $HOME is replaced; the relative and
  // unquoted ones fall back to Desktop under HOME. A bare "$HOME/" gives the home folder without
  // its trailing slash.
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
    if (c.file) {
      ASSERT_TRUE(core::AtomicWrite(dir / "user-dirs.dirs", c.file));
    }
    EXPECT_EQ(Desktop().value(), c.desktop) << (c.file ? c.file : "no file");
  }
  fs::remove(dir / "user-dirs.dirs");
  EXPECT_EQ(DefaultDataDir(), "/home/u/Desktop/Kestrova");
}

TEST(OpenPath, StartsTheOpenerWithThePathInItsFolder) {
  test::TempDir dir;
  const fs::path opener = dir / "opener";
  const fs::path record = dir / "record.txt";
  // The script records its first argument and its working directory. It writes under a .tmp name
  // and then renames, so record.txt is complete as soon as it exists and the wait below cannot
  // read half of it.
  ASSERT_TRUE(core::AtomicWrite(opener, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$1\" \"$(pwd)\" > '" + record.string() + ".tmp'\nmv '" +
                                              record.string() + ".tmp' '" + record.string() + "'\n",
                                0700));
  // The spaces and the semicolon would split the path if a shell parsed it; it must arrive as one
  // argument.
  const fs::path target = dir / "Пациент; rm -rf" / "снимок 1.png";
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(OpenPath(target, {.opener = opener}));
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(core::ReadFile(record).value(), target.string() + "\n" + target.parent_path().string() + "\n");
  EXPECT_FALSE(OpenPath(target, {.opener = dir / "missing-opener"}));
}
#endif

}  // namespace
}  // namespace kestrova::platform
