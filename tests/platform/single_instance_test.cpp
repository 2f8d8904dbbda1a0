/*
 * Tests the name that stands for a configuration folder, the lock file's name made from such a
 * name, and the lock that only one holder may have. The lock tests each draw a fresh random name,
 * so runs side by side do not shut each other out. They cover two holders in one process, a child
 * started while the lock is held, and two processes racing for it. The racing processes are runs
 * of a probe program that print their answer as one line.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto.h"
#include "platform/child_lines.h"
#include "platform/process.h"
#include "support/running_child.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

using test::ReadLine;

std::string uniqueName() { return "Local\\Kestrova-test-" + core::RandomID(); }

TEST(InstanceMutexName, PerConfigurationFolder) {
  // The digest is of the path's UTF-8 bytes on every system.
  const std::string folder = "/home/врач/.local/share/Kestrova";
  // A path built from char8_t text is read as UTF-8 everywhere; from plain char, Windows would
  // read it in its code page and the digest would differ.
  const std::filesystem::path path(std::u8string(folder.begin(), folder.end()));
  EXPECT_EQ(InstanceMutexName(path), "Local\\Kestrova-" + core::Sha256Hex(folder));
  // SHA-256 in hex is 64 characters, so the name's length does not depend on the path's.
  EXPECT_EQ(InstanceMutexName(path).size(), std::string("Local\\Kestrova-").size() + 64);
  EXPECT_NE(InstanceMutexName(path), InstanceMutexName("/home/other/.local/share/Kestrova"));
}

TEST(InstanceLockFileName, SafeAndDistinct) {
  struct Case {
    std::string_view name, file;
  };
  // Bytes other than letters, digits, dots and hyphens become "_" and two hex digits. The
  // underscore is escaped as well (5F): otherwise the first two names would both give
  // "Local_5CKestrova-0a1b.lock".
  const Case cases[] = {
      {"Local\\Kestrova-0a1b", "Local_5CKestrova-0a1b.lock"},
      {"Local_5CKestrova-0a1b", "Local_5F5CKestrova-0a1b.lock"},
      {"a/../b", "a_2F.._2Fb.lock"},
      {"..", "...lock"},
      {"пробел x", "_D0_BF_D1_80_D0_BE_D0_B1_D0_B5_D0_BB_20x.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstanceLockFileName(c.name), c.file) << c.name;
}

TEST(InstanceFolder, IsAFolderOfOurs) {
  auto got = InstanceFolder();
  ASSERT_TRUE(got) << got.error().Detail();
  EXPECT_TRUE(got->is_absolute()) << *got;
  EXPECT_TRUE(std::filesystem::is_directory(*got)) << *got;
}

TEST(SingleInstance, SecondHolderInTheSameProcessIsRefused) {
  const auto name = uniqueName();
  auto first = SingleInstance(name);
  ASSERT_TRUE(first) << first.error().Detail();
  EXPECT_TRUE(first->Acquired());
  auto second = SingleInstance(name);
  // A refusal is not an error: the result holds a value, and only Acquired() tells that the lock
  // is taken.
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Acquired());
  auto other = SingleInstance(uniqueName());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Acquired()) << "another name must not be excluded";
  // Release frees the name while the object itself lives on.
  first->Release();
  auto third = SingleInstance(name);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Acquired());
}

// A child started while the lock is held must not keep it after the holder lets go.
TEST(SingleInstance, StartedChildrenDoNotInheritIt) {
  const auto name = uniqueName();
  auto lock = SingleInstance(name);
  ASSERT_TRUE(lock && lock->Acquired());
  auto child = test::StartRunning({.program = test::BinPath("kestrova-platform-probe"), .args = {"sleep"}});
  ASSERT_TRUE(child) << child.error().Detail();
  lock->Release();
  auto again = SingleInstance(name);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Acquired());
  child->Kill();
  child->Wait();
}

struct Holder {
  Process process;
  std::string buffer;
  std::string answer;
};

Holder startHolder(const std::string& name) {
  StartOptions o;
  o.program = test::BinPath("kestrova-platform-probe");
  o.args = {"lock", name};
  o.input = StreamMode::Pipe;
  o.output = StreamMode::Pipe;
  auto p = Start(o);
  // EXPECT, since ASSERT needs a function that returns void; after a failed start the holder keeps
  // an empty process.
  EXPECT_TRUE(p) << p.error().Detail();
  Holder h;
  if (p) h.process = std::move(*p);
  return h;
}

TEST(SingleInstance, TwoProcessesRaceAndOneWins) {
  const auto name = uniqueName();
  Holder a = startHolder(name), b = startHolder(name);
  for (Holder* h : {&a, &b}) {
    auto line = ReadLine(h->process.Output(), h->buffer);
    ASSERT_TRUE(line);
    h->answer = *line;
  }
  // Either process may win, so the answers are counted; the second count also catches an answer
  // that is neither word.
  EXPECT_EQ((a.answer == "acquired") + (b.answer == "acquired"), 1) << a.answer << " / " << b.answer;
  EXPECT_EQ((a.answer == "refused") + (b.answer == "refused"), 1) << a.answer << " / " << b.answer;
  EXPECT_FALSE(SingleInstance(name)->Acquired());

  // The holder's death, however abrupt, releases the lock.
  Holder& winner = a.answer == "acquired" ? a : b;
  // Wait comes before the next start, so that the new process cannot meet a lock whose holder is
  // still dying.
  winner.process.Kill();
  winner.process.Wait();
  Holder c = startHolder(name);
  EXPECT_EQ(ReadLine(c.process.Output(), c.buffer), "acquired");
  for (Holder* h : {&a, &b, &c}) {
    h->process.Input().Reset();
    h->process.Wait();
  }
}

}  // namespace
}  // namespace kestrova::platform
