/*
 * Writes, reads and deletes registry values through Registry, with one fixture for each platform
 * chosen at compile time. Outside Windows the store is two JSON files in a temporary folder, one
 * for the user hive and one for the machine hive, which the tests preset as text or let the store
 * write. On Windows the tests use the real registry under a randomly named key that teardown
 * removes. The round trips write through one Registry and read through a second, so the values
 * must come from the store itself and not from an object's memory.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/crypto.h"
#include "core/files.h"
#include "platform/folders.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// The Linux store: JSON files an installer may preset.
class RegistryTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this helper only: after a failed write the calling test is marked as
  // failed but goes on.
  void preset(const fs::path& file, const std::string& json) { ASSERT_TRUE(core::AtomicWrite(file, json)); }
  // Must stay ahead of the members below. They are initialised in declaration order, the paths
  // from dir and reg from the paths, and destroyed in reverse, so the folder goes last.
  test::TempDir dir;
  fs::path user = dir / "config" / "registry.json";
  fs::path machine = dir / "machine.json";
  Registry reg{user, machine};
};

TEST_F(RegistryTest, RoundTripOfTextsAndNumbers) {
  ASSERT_TRUE(reg.WriteString(Hive::CurrentUser, kAppRegistryKey, "DataDir", "/home/врач/Kestrova"));
  ASSERT_TRUE(reg.WriteDword(Hive::CurrentUser, kAppRegistryKey, "ExplicitDataDir", 1));
  // The largest 32-bit value: a store that passed numbers through a signed 32-bit integer would
  // not give it back.
  ASSERT_TRUE(reg.WriteDword(Hive::CurrentUser, kAppRegistryKey, "Big", 0xFFFFFFFFu));
  ASSERT_TRUE(reg.WriteString(Hive::CurrentUser, kUninstallRegistryKey, "DisplayVersion", "0.2.0"));
  // A second object on the same files has seen none of the writes above, so it can only answer
  // from disk.
  Registry fresh(user, machine);
  EXPECT_EQ(fresh.ReadString(Hive::CurrentUser, kAppRegistryKey, "DataDir").value(), "/home/врач/Kestrova");
  EXPECT_EQ(fresh.ReadDword(Hive::CurrentUser, kAppRegistryKey, "ExplicitDataDir").value(), 1u);
  EXPECT_EQ(fresh.ReadDword(Hive::CurrentUser, kAppRegistryKey, "Big").value(), 0xFFFFFFFFu);
  EXPECT_EQ(fresh.ReadString(Hive::CurrentUser, kUninstallRegistryKey, "DisplayVersion").value(), "0.2.0");
  // Names are compared as Windows does, without regard to case; a write keeps one value.
  EXPECT_EQ(fresh.ReadString(Hive::CurrentUser, "SOFTWARE\\kestrova", "datadir").value(), "/home/врач/Kestrova");
  // Key and name are both spelled differently from the first write. The value must be replaced,
  // not added beside the old one: reg then reads "/data" under the first spelling, which also
  // shows that it does not keep serving what it wrote earlier.
  ASSERT_TRUE(fresh.WriteString(Hive::CurrentUser, "software\\KESTROVA", "DATADIR", "/data"));
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, kAppRegistryKey, "DataDir").value(), "/data");
  // Exactly 0600. The mask leaves the nine permission bits, and a single group or other bit fails
  // the comparison.
  EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RegistryTest, MissingWrongTypeAndDamaged) {
  // Absence is a successful read that holds nullopt, unlike the failures further down, so callers
  // can tell "not set" from "unreadable".
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, kAppRegistryKey, "DataDir").value(), std::nullopt) << "no file";
  // Three kinds of unusable value: a number where text is asked for, the text "1" where a number
  // is asked for, and -1, which no unsigned 32-bit value can hold. Each must be an error and not
  // nullopt.
  preset(user, R"({"Software\\Kestrova": {"DataDir": 5, "ExplicitDataDir": "1", "Neg": -1}})");
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, kAppRegistryKey, "Other").value(), std::nullopt);
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, "Software\\Other", "DataDir").value(), std::nullopt);
  EXPECT_FALSE(reg.ReadString(Hive::CurrentUser, kAppRegistryKey, "DataDir"));
  EXPECT_FALSE(reg.ReadDword(Hive::CurrentUser, kAppRegistryKey, "ExplicitDataDir"));
  EXPECT_FALSE(reg.ReadDword(Hive::CurrentUser, kAppRegistryKey, "Neg"));
  // Now the whole file is unreadable as JSON, and even a plain read reports that instead of
  // treating the store as empty.
  preset(user, "{not json");
  EXPECT_FALSE(reg.ReadString(Hive::CurrentUser, kAppRegistryKey, "DataDir"));
  // A damaged store is never replaced by a write: what the installer left stays for a look.
  EXPECT_FALSE(reg.WriteString(Hive::CurrentUser, kAppRegistryKey, "DataDir", "/x"));
  EXPECT_EQ(core::ReadFile(user).value(), "{not json");
}

TEST_F(RegistryTest, DeleteValue) {
  ASSERT_TRUE(reg.WriteString(Hive::CurrentUser, kAppRegistryKey, "DataDir", "/data"));
  // Deletion ignores letter case just as reads do. Below, deleting from a key that does not exist
  // succeeds too, so callers need not check first.
  ASSERT_TRUE(reg.DeleteValue(Hive::CurrentUser, kAppRegistryKey, "datadir"));
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, kAppRegistryKey, "DataDir").value(), std::nullopt);
  EXPECT_TRUE(reg.DeleteValue(Hive::CurrentUser, "Software\\Nothing", "x"));
}

TEST_F(RegistryTest, MachineHiveAndThe32BitView) {
  preset(machine, R"({"Software\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226}": {"pv": "120.0.1.2"},
                      "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226}": {"pv": "0.0.0.0"}})");
  const std::string key = "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226}";
  EXPECT_EQ(reg.ReadString(Hive::LocalMachine, key, "pv", RegistryView::Bits32).value(), "120.0.1.2");
  EXPECT_EQ(reg.ReadString(Hive::LocalMachine, key, "pv").value(), "0.0.0.0");
  // The user's Software key is the same in both views.
  ASSERT_TRUE(reg.WriteString(Hive::CurrentUser, key, "pv", "1.2.3.4", RegistryView::Bits32));
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, key, "pv").value(), "1.2.3.4");
  // The machine hive can be read through Registry but not written.
  EXPECT_FALSE(reg.WriteString(Hive::LocalMachine, key, "pv", "9.9.9.9"));
}

TEST_F(RegistryTest, InstallerDataDirAndRememberDataDir) {
  struct Case {
    const char* name;
    const char* json;
    fs::path path;
    bool chosen;
  };
  // Only a flag of exactly 1 counts as chosen; with 2 the path is still used but chosen stays
  // false. A relative path is dropped together with its flag. Wrong types and a damaged file give
  // the same empty result as a missing value, since InstallerDataDir hands back a plain result
  // with no error to check.
  const Case cases[] = {
      {"absolute, chosen", R"({"Software\\Kestrova": {"DataDir": "/data/K", "ExplicitDataDir": 1}})", "/data/K", true},
      {"no flag", R"({"Software\\Kestrova": {"DataDir": "/data/K"}})", "/data/K", false},
      {"flag 2", R"({"Software\\Kestrova": {"DataDir": "/data/K", "ExplicitDataDir": 2}})", "/data/K", false},
      {"relative", R"({"Software\\Kestrova": {"DataDir": "data/K", "ExplicitDataDir": 1}})", "", false},
      {"empty", R"({"Software\\Kestrova": {"DataDir": ""}})", "", false},
      {"wrong type", R"({"Software\\Kestrova": {"DataDir": 1}})", "", false},
      {"damaged", "[", "", false},
  };
  for (const auto& c : cases) {
    preset(user, c.json);
    auto got = InstallerDataDir(reg);
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.chosen, c.chosen) << c.name;
  }
  // The last case left "[" in the file. Writes refuse to replace a damaged store, so it has to go
  // before RememberDataDir can save anything.
  fs::remove(user);
  RememberDataDir(reg, "/home/u/Desktop/Kestrova", false);
  auto got = InstallerDataDir(reg);
  EXPECT_EQ(got.path, "/home/u/Desktop/Kestrova");
  EXPECT_FALSE(got.chosen);
  // An unchosen folder is stored with an explicit 0, not with the flag left out.
  EXPECT_EQ(reg.ReadDword(Hive::CurrentUser, kAppRegistryKey, "ExplicitDataDir").value(), 0u);
  // The second call must replace path and flag together; an old 0 would make the new folder look
  // unchosen.
  RememberDataDir(reg, "/srv/Kestrova", true);
  got = InstallerDataDir(reg);
  EXPECT_EQ(got.path, "/srv/Kestrova");
  EXPECT_TRUE(got.chosen);
}

#else
// The system's registry, under a key of each test's own, removed afterwards.
class SystemRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The list holds paths only, so the hive is told by comparing with userKey(). Most tests make
    // just the user key; the error for a key that is not there is ignored.
    for (const std::wstring& k : {userKey(), machineKey32()}) {
      ::RegDeleteTreeW(k == userKey() ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, k.c_str());
    }
  }
  // Widens char by char, which is right only while name is plain ASCII.
  std::wstring userKey() const { return L"Software\\" + std::wstring(name.begin(), name.end()); }
  std::wstring machineKey32() const { return L"Software\\WOW6432Node\\" + std::wstring(name.begin(), name.end()); }
  // A value of a type the program never writes.
  void writeBinary(const std::wstring& key, const wchar_t* value) {
    HKEY h = nullptr;
    // Opens the key if it exists and creates it otherwise, so the helper works before or after
    // other writes to it.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    const BYTE bytes[] = {1, 2, 3};
    ASSERT_EQ(::RegSetValueExW(h, value, 0, REG_BINARY, bytes, sizeof bytes), ERROR_SUCCESS);
    ::RegCloseKey(h);
  }
  // GoogleTest builds a new fixture object for each test, so each gets its own random name. It
  // must be declared before key, which is built from it.
  const std::string name = "Kestrova-test-" + core::RandomID().substr(0, 12);
  const std::string key = "Software\\" + name;
  Registry& reg = SystemRegistry();
};

TEST_F(SystemRegistryTest, RoundTripOfTextsAndNumbersInTheUserHive) {
  ASSERT_TRUE(reg.WriteString(Hive::CurrentUser, key, "DataDir", "C:\\Users\\Врач\\Kestrova"));
  ASSERT_TRUE(reg.WriteDword(Hive::CurrentUser, key, "ExplicitDataDir", 1));
  ASSERT_TRUE(reg.WriteDword(Hive::CurrentUser, key, "Big", 0xFFFFFFFFu));
  // An empty text is a value: it must come back as "" and not as nullopt.
  ASSERT_TRUE(reg.WriteString(Hive::CurrentUser, key, "Empty", ""));
  // Empty paths do no harm here, because on Windows the values come from the system's registry and
  // the reads below still find them.
  Registry fresh({}, {});
  EXPECT_EQ(fresh.ReadString(Hive::CurrentUser, key, "DataDir").value(), "C:\\Users\\Врач\\Kestrova");
  EXPECT_EQ(fresh.ReadDword(Hive::CurrentUser, key, "ExplicitDataDir").value(), 1u);
  EXPECT_EQ(fresh.ReadDword(Hive::CurrentUser, key, "Big").value(), 0xFFFFFFFFu);
  EXPECT_EQ(fresh.ReadString(Hive::CurrentUser, key, "Empty").value(), "");
  // Names without regard to case; a write keeps one value.
  EXPECT_EQ(fresh.ReadString(Hive::CurrentUser, key, "datadir").value(), "C:\\Users\\Врач\\Kestrova");
  ASSERT_TRUE(fresh.WriteString(Hive::CurrentUser, key, "DATADIR", "D:\\Kestrova"));
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, key, "DataDir").value(), "D:\\Kestrova");
}

TEST_F(SystemRegistryTest, MissingWrongTypeAndDelete) {
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, key, "DataDir").value(), std::nullopt) << "no key";
  // This write also creates the key, so the next read meets a missing value in an existing key,
  // where the one above met a missing key.
  ASSERT_TRUE(reg.WriteDword(Hive::CurrentUser, key, "Number", 5));
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, key, "Other").value(), std::nullopt) << "no value";
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, key, "Number").error().Message(), kRegistryReadFailedText);
  // REG_BINARY is neither text nor number, so both kinds of read must refuse it.
  writeBinary(userKey(), L"Binary");
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, key, "Binary").error().Message(), kRegistryReadFailedText);
  EXPECT_EQ(reg.ReadDword(Hive::CurrentUser, key, "Binary").error().Message(), kRegistryReadFailedText);

  ASSERT_TRUE(reg.DeleteValue(Hive::CurrentUser, key, "number"));
  EXPECT_EQ(reg.ReadDword(Hive::CurrentUser, key, "Number").value(), std::nullopt);
  EXPECT_TRUE(reg.DeleteValue(Hive::CurrentUser, key, "Number")) << "already gone";
  EXPECT_TRUE(reg.DeleteValue(Hive::CurrentUser, key + "\\Nothing", "x")) << "no key";
}

TEST_F(SystemRegistryTest, MachineHiveAndThe32BitView) {
  // What a 32-bit installer wrote lands under WOW6432Node; the program reads it through the view.
  HKEY h = nullptr;
  // Creating a key under HKEY_LOCAL_MACHINE normally takes administrator rights; without them the
  // test stops here.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, machineKey32().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                              nullptr),
            ERROR_SUCCESS);
  const std::wstring version = L"120.0.1.2";
  // The size is in bytes and includes the terminating zero: 9 characters plus 1, at 2 bytes each,
  // make 20.
  ASSERT_EQ(::RegSetValueExW(h, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                             static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ::RegCloseKey(h);
  EXPECT_EQ(reg.ReadString(Hive::LocalMachine, key, "pv", RegistryView::Bits32).value(), "120.0.1.2");
  // The default view does not fall back to the 32-bit key when its own is missing.
  EXPECT_EQ(reg.ReadString(Hive::LocalMachine, key, "pv").value(), std::nullopt);
  // The machine's values are the installer's.
  EXPECT_EQ(reg.WriteString(Hive::LocalMachine, key, "pv", "9.9.9.9").error().Message(), kRegistryWriteFailedText);
  EXPECT_EQ(reg.ReadString(Hive::LocalMachine, key, "pv", RegistryView::Bits32).value(), "120.0.1.2");
  // The user's Software key is the same in both views.
  ASSERT_TRUE(reg.WriteString(Hive::CurrentUser, key, "pv", "1.2.3.4", RegistryView::Bits32));
  EXPECT_EQ(reg.ReadString(Hive::CurrentUser, key, "pv").value(), "1.2.3.4");
}
#endif

}  // namespace
}  // namespace kestrova::platform
