// Processes on every system, through the platform probe as the child.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <fstream>

#include "platform/child_lines.h"
#include "platform/romexis.h"
#include "support/running_child.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using test::ReadLine;
using test::StartRunning;

StartOptions probe(std::vector<std::string> args) {
  StartOptions o;
  o.program = test::BinPath("kestrova-platform-probe");
  o.args = std::move(args);
  return o;
}

TEST(Identity, OwnProcessIsStableAndMatchesCurrent) {
  auto a = Identity(CurrentProcessId());
  auto b = Identity(CurrentProcessId());
  ASSERT_TRUE(a) << a.error().Detail();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, 0u);
  auto self = CurrentProcess();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->created, *a);
  EXPECT_TRUE(Alive(*self));
  EXPECT_FALSE(Alive(self->pid, self->created + 1));
  EXPECT_FALSE(Alive(self->pid, self->created - 1));
}

TEST(Identity, MissingProcessHasEnded) {
  for (std::uint32_t pid : {0u, 0x7FFFFFF0u}) {
    auto id = Identity(pid);
    ASSERT_FALSE(id) << pid;
    EXPECT_EQ(id.error().Message(), "Процесс завершён") << pid;
  }
}

TEST(Identity, ProgramPathIsThisTestProgram) {
  auto p = ProgramPath();
  ASSERT_TRUE(p) << p.error().Detail();
  EXPECT_TRUE(p->is_absolute()) << *p;
  EXPECT_TRUE(fs::is_regular_file(*p)) << *p;
  EXPECT_EQ(p->stem(), "platform_tests");
}

// Another process, and one that ended while its handle or record is kept, never matches; an
// identity is only the pair of id and creation time.
TEST(Children, AnotherProcessNeverMatches) {
  auto self = CurrentProcess();
  ASSERT_TRUE(self);
  auto first = StartRunning(probe({"sleep"}));
  ASSERT_TRUE(first) << first.error().Detail();
  auto second = StartRunning(probe({"sleep"}));
  ASSERT_TRUE(second) << second.error().Detail();
  EXPECT_TRUE(Alive(first->Id()));
  EXPECT_TRUE(Alive(second->Id()));
  EXPECT_NE(first->Pid(), second->Pid());
  EXPECT_LE(first->Created(), second->Created());
  EXPECT_EQ(Identity(first->Pid()).value_or(0), first->Created());
  EXPECT_FALSE(Alive(first->Pid(), first->Created() + 1));
  EXPECT_FALSE(Alive(first->Pid(), self->created));
  EXPECT_FALSE(Alive(self->pid, first->Created()));
  EXPECT_TRUE(first->Running());

  first->Kill();
  EXPECT_EQ(first->Wait(), kKilledExitCode);
  EXPECT_FALSE(first->Running());
  // The ended child's record is kept (an open handle on Windows): it still never counts as running.
  EXPECT_FALSE(Alive(first->Id()));
  auto gone = Identity(first->Pid());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "Процесс завершён");
  EXPECT_TRUE(Alive(second->Id()));
  second->Kill();
  second->Wait();
}

// What the child receives is exactly what was passed: through the command line on Windows (the
// quoting must be the inverse of the system's splitting), through argv on Linux.
TEST(Children, ArgumentsArriveVerbatim) {
  const std::vector<std::string> args = {
      "plain",        "two words", "\"quoted\"", "it's",     "",           "a\\b\\",         "trailing\\",
      "end \\",       "\\\"",      "a\\\\\"b",   "\\\\",     "tab\there",  "Пациент Иванов", "*",
      "--x=1",        ";ls|wc",    "%PATH%",     "$HOME",    "new\nline",  "\"",             " ",
  };
  auto o = probe({"args"});
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.output = StreamMode::Pipe;
  auto p = Start(o);
  ASSERT_TRUE(p) << p.error().Detail();
  auto out = ReadAll(p->Output());
  ASSERT_TRUE(out);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(*out, expected);
  EXPECT_EQ(p->Wait(), 0);
}

TEST(Children, WorkingFolderEnvironmentAndStreams) {
  test::TempDir dir;
  const fs::path folder = dir / fs::path(u8"папка с пробелом");
  fs::create_directory(folder);
  auto o = probe({"report", "KESTROVA_TEST_SET", "PATH"});
  o.workingFolder = folder;
  o.environment = {{"KESTROVA_TEST_SET", "значение"}, {"PATH", std::nullopt}};
  o.input = StreamMode::Pipe;
  o.output = StreamMode::Pipe;
  o.errors = StreamMode::Pipe;
  auto p = Start(o);
  ASSERT_TRUE(p) << p.error().Detail();
  ASSERT_TRUE(WriteAll(p->Input(), "from parent\n"));
  p->Input().Reset();
  std::string buffer;
  auto where = ReadLine(p->Output(), buffer);
  ASSERT_TRUE(where);
  EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(where->begin(), where->end())), folder)) << *where;
  EXPECT_EQ(ReadLine(p->Output(), buffer), "значение");
  EXPECT_EQ(ReadLine(p->Output(), buffer), "(unset)");
  auto rest = ReadAll(p->Output());
  auto err = ReadAll(p->Errors());
  ASSERT_TRUE(rest && err);
  EXPECT_EQ(buffer + *rest, "from parent\n");
  EXPECT_EQ(*err, "err\n");
  EXPECT_EQ(p->Wait(), 0);
}

// With null streams, a child reading its input finds the end at once.
TEST(Children, ExitCodesAndNullStreams) {
  for (int code : {0, 7}) {
    auto p = Start(probe({"exit", std::to_string(code)}));
    ASSERT_TRUE(p) << code << ": " << p.error().Detail();
    EXPECT_NE(p->Created(), 0u);
    EXPECT_EQ(p->Wait(), code);
    EXPECT_EQ(p->ExitCode(), code);
  }
  auto p = Start(probe({"report"}));
  ASSERT_TRUE(p) << p.error().Detail();
  EXPECT_EQ(p->Wait(), 0);
}

TEST(Children, WaitEndsWithTheContext) {
  auto p = StartRunning(probe({"sleep"}));
  ASSERT_TRUE(p) << p.error().Detail();
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = p->Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_TRUE(p->Running());
  p->Kill();
  EXPECT_EQ(p->Wait(Context::Background()), kKilledExitCode);
}

TEST(Children, Failures) {
  test::TempDir dir;
  std::ofstream(dir / "text.txt") << "not a program\n";
  struct Case {
    const char* name;
    StartOptions options;
  };
  std::vector<Case> cases;
  cases.push_back({"relative program", StartOptions{.program = "kestrova-platform-probe"}});
  cases.push_back({"missing program", StartOptions{.program = dir / "nothing"}});
  cases.push_back({"missing folder", StartOptions{.program = test::BinPath("kestrova-platform-probe"),
                                                  .workingFolder = dir / "nothing"}});
  cases.push_back({"not a program", StartOptions{.program = dir / "text.txt"}});
  for (const auto& c : cases) {
    auto p = Start(c.options);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().Message().starts_with(kStartFailedText)) << c.name << ": " << p.error().Detail();
  }
}

// A parent id may be stale (Windows reuses ids at once): a process counts as a child only when
// it was created after that parent.
std::vector<ProcessEntry> descendantsOf(std::uint32_t pid) {
  std::vector<ProcessEntry> out;
  auto all = ListProcesses();
  if (!all) return out;
  std::uint64_t created = 0;
  for (const auto& e : *all)
    if (e.pid == pid) created = e.created;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> parents{{pid, created}};
  while (!parents.empty()) {
    const auto [parent, since] = parents.back();
    parents.pop_back();
    for (const auto& e : *all) {
      if (e.parent != parent || e.created < since) continue;
      out.push_back(e);
      parents.emplace_back(e.pid, e.created);
    }
  }
  return out;
}

TEST(ProcessTree, EndsTheProcessAndItsDescendants) {
  // tree 2 -> (tree 1 -> (tree 0, sleep), sleep): two levels below the root, all running once
  // the root says so.
  auto p = StartRunning(probe({"tree", "2"}));
  ASSERT_TRUE(p) << p.error().Detail();
  const std::vector<ProcessEntry> all = descendantsOf(p->Pid());
#if defined(_WIN32)
  ASSERT_GE(all.size(), 4u) << "each hidden console program may have a console host below it";
#else
  ASSERT_EQ(all.size(), 4u);
#endif
  ASSERT_TRUE(EndProcessTree(p->Pid(), p->Created()));
  EXPECT_FALSE(Alive(p->Id()));
  for (const auto& e : all) EXPECT_FALSE(Alive(e.pid, e.created)) << e.pid;
  p->Wait();
}

TEST(ProcessTree, OtherCreationTimeTouchesNothing) {
  auto p = StartRunning(probe({"sleep"}));
  ASSERT_TRUE(p) << p.error().Detail();
  EXPECT_TRUE(EndProcessTree(p->Pid(), p->Created() + 1));
  EXPECT_TRUE(p->Running());
  EXPECT_TRUE(Alive(p->Id()));
  p->Kill();
  p->Wait();
  EXPECT_TRUE(EndProcessTree(p->Pid(), p->Created()));
}

TEST(ListProcesses, HoldsThisProcessWithItsIdentity) {
  auto self = CurrentProcess();
  ASSERT_TRUE(self);
  auto all = ListProcesses();
  ASSERT_TRUE(all) << all.error().Detail();
  bool found = false;
  for (const auto& e : *all) found = found || (e.pid == self->pid && e.created == self->created);
  EXPECT_TRUE(found);
}

// The command line of a Windows program, as CommandLineToArgvW splits it.
TEST(QuoteArguments, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{}, ""},
      {{"plain", "--x=1"}, "plain --x=1"},
      {{""}, "\"\""},
      {{"two words"}, "\"two words\""},
      {{"a\\b\\"}, "a\\b\\"},
      {{"end \\"}, "\"end \\\\\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},
      {{"tab\tx", "Иванов"}, "\"tab\tx\" Иванов"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArguments(c.args), c.line) << c.line;
}

// Quoting and the system's splitting (the pure rules of SplitCommandLine) are each other's
// inverse, also for runs of backslashes and quotes.
TEST(QuoteArguments, SplitsBackIntoTheSameArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {""}, {"", ""}, {"\\"}, {"\\\\\\"}, {"\\\""}, {"\"\""}, {"a b\\"}, {"a\\\\b c"}, {"x\\\\\"\\\\"}, {"\"\"\""},
      {"Пациент", "Иванов И.И."}, {" ", "\t"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> expected{"prog.exe"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(SplitCommandLine("\"prog.exe\" " + QuoteArguments(args)), expected) << QuoteArguments(args);
  }
}

#if defined(_WIN32)
// A program is found by its name alone through PATHEXT, and with its extension as it is.
TEST(FindProgram, SearchesPathWithItsExtensions) {
  const auto cmd = FindProgram("cmd");
  ASSERT_TRUE(cmd.is_absolute()) << cmd;
  std::wstring file = cmd.filename().wstring();
  for (auto& c : file) c = static_cast<wchar_t>(std::towlower(c));
  EXPECT_EQ(file, L"cmd.exe");
  EXPECT_TRUE(fs::equivalent(cmd, FindProgram("cmd.exe")));
  EXPECT_TRUE(FindProgram("kestrova-no-such-program").empty());
}
#endif

}  // namespace
}  // namespace kestrova::platform
