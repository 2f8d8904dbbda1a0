// Processes on Linux: zombies, signals and reaping, and children started through the shell.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/child_lines.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using test::Eventually;
using test::ReadLine;

// Runs `script` with `/bin/sh -c`; the streams keep their defaults unless the test sets them.
StartOptions shell(const std::string& script) {
  StartOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// A child that has exited but was not collected yet still has its /proc entry.
TEST(Identity, ZombieCountsAsEnded) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // `_exit` skips the exit handlers and stream buffers copied from the test program by fork.
  if (pid == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child uncollected, which keeps it a zombie for the
  // checks below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  ASSERT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  auto id = Identity(static_cast<std::uint32_t>(pid));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "Процесс завершён");
  int status = 0;
  // Collects the zombie at last, which also shows that `Identity` did not do so.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(Identity, ProgramPathIsThisExecutable) {
  auto p = ProgramPath();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, fs::canonical("/proc/self/exe"));
}

TEST(Start, IdentityMatchesOnlyWithItsCreationTime) {
  // `exec` puts sleep in the shell's place under the same pid, so Kill hits sleep itself and
  // leaves no orphan.
  auto p = Start(shell("exec sleep 30"));
  ASSERT_TRUE(p) << p.error().Detail();
  EXPECT_TRUE(Alive(p->Pid(), p->Created()));
  EXPECT_FALSE(Alive(p->Pid(), p->Created() + 1));
  auto id = Identity(p->Pid());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, p->Created());
  EXPECT_TRUE(p->Running());
  p->Kill();
  // An end by signal is reported as 128 plus its number, as shells do: SIGKILL is 9, so 137.
  EXPECT_EQ(p->Wait(), 128 + 9);
  EXPECT_FALSE(Alive(p->Id()));
}

TEST(Start, ExitCodes) {
  struct Case {
    const char* script;
    int code;
  };
  // `$$` is the shell's own pid, so the last two scripts end themselves by signal: 128 + 15 = 143
  // and 128 + 9 = 137.
  const Case cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + 15}, {"kill -KILL $$", 128 + 9}};
  for (const auto& c : cases) {
    auto p = Start(shell(std::string("sleep 0.05; ") + c.script));
    ASSERT_TRUE(p) << c.script << ": " << p.error().Detail();
    EXPECT_EQ(p->Wait(), c.code) << c.script;
    EXPECT_EQ(p->ExitCode(), c.code) << c.script;
  }
}

// The program collects its children itself: once ended, nothing is left to wait for, also when
// the Process object was dropped early.
TEST(Start, ChildrenAreReaped) {
  std::uint32_t pid = 0;
  {
    // The object is dropped at the end of this block, normally while the child still sleeps; only
    // the pid is kept.
    auto p = Start(shell("sleep 0.05"));
    ASSERT_TRUE(p);
    pid = p->Pid();
  }
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }))
      << "child left as a zombie";
  int status = 0;
  // -1 with ECHILD means there is no such child left to collect. A running child would give 0 and
  // a zombie its pid.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Start, ArgumentsArrivePassedVerbatim) {
  const std::vector<std::string> args = {"plain",    "two words", "\"quoted\"", "it's",  "",
                                         "$HOME",    "a\\b\\",    "*",          "--x=1", "Пациент Иванов",
                                         "tab\there", ";ls|wc"};
  StartOptions o;
  o.program = "/usr/bin/printf";
  // printf repeats its format for each further argument, so each one comes out in brackets on its
  // own line and an empty one shows as `[]`. `%s` leaves backslashes inside the arguments alone.
  o.args = {"[%s]\\n"};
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

TEST(Start, WorkingFolderEnvironmentAndStreams) {
  test::TempDir dir;
  ::setenv("KESTROVA_TEST_DROPPED", "x", 1);
  // `${NAME-unset}` prints "unset" only if the variable is absent; one set to an empty string
  // would print `[]`. `cat` copies the input until its end, and only then is the error line
  // written.
  auto o = shell("pwd; echo \"$KESTROVA_TEST_SET\"; echo \"[${KESTROVA_TEST_DROPPED-unset}]\"; cat; echo err >&2");
  o.workingFolder = dir.Path();
  o.environment = {{"KESTROVA_TEST_SET", "значение"}, {"KESTROVA_TEST_DROPPED", std::nullopt}};
  o.input = StreamMode::Pipe;
  o.output = StreamMode::Pipe;
  o.errors = StreamMode::Pipe;
  auto p = Start(o);
  ::unsetenv("KESTROVA_TEST_DROPPED");
  ASSERT_TRUE(p) << p.error().Detail();
  ASSERT_TRUE(WriteAll(p->Input(), "from parent\n"));
  // Closing the parent's end lets `cat` see the end of input; without it the child would not
  // finish and ReadAll below would wait on.
  p->Input().Reset();
  // Reading one stream to its end before the other works here because the single error line fits
  // in the pipe's buffer.
  auto out = ReadAll(p->Output());
  auto err = ReadAll(p->Errors());
  ASSERT_TRUE(out && err);
  EXPECT_EQ(*out, fs::canonical(dir.Path()).string() + "\nзначение\n[unset]\nfrom parent\n");
  EXPECT_EQ(*err, "err\n");
  EXPECT_EQ(p->Wait(), 0);
}

TEST(Start, NullStreamsByDefault) {
  // The exit code carries the result, as the output goes nowhere: it is 0 only if `read` got
  // nothing and the input is no terminal.
  auto p = Start(shell("read x; test -z \"$x\" && test ! -t 0 && echo gone"));
  ASSERT_TRUE(p) << p.error().Detail();
  EXPECT_EQ(p->Wait(), 0);
}

// A child may end before Start has read its identity; it was still started.
TEST(Start, ChildThatEndsAtOnceIsStarted) {
  // Repeated because the outcome depends on timing: one run may not hit the moment when the child
  // ends first.
  for (int i = 0; i < 50; ++i) {
    auto p = Start(shell("exit 3"));
    ASSERT_TRUE(p) << i << ": " << p.error().Detail();
    EXPECT_NE(p->Id().created, 0u);
    EXPECT_EQ(p->Wait(), 3);
  }
}

TEST(Start, Failures) {
  test::TempDir dir;
  struct Case {
    const char* name;
    StartOptions options;
  };
  std::vector<Case> cases;
  // A bare name is refused even though `FindProgram` can find `sh` on the PATH.
  cases.push_back({"relative program", StartOptions{.program = "sh"}});
  cases.push_back({"missing program", StartOptions{.program = dir / "nothing"}});
  cases.push_back({"missing folder", StartOptions{.program = "/bin/true", .workingFolder = dir / "nothing"}});
  cases.push_back({"not executable", StartOptions{.program = "/etc/hostname"}});
  for (const auto& c : cases) {
    auto p = Start(c.options);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().Message().starts_with("Не удалось запустить программу")) << c.name << ": " << p.error().Detail();
  }
}

TEST(Start, WaitEndsWithTheContext) {
  auto p = Start(shell("exec sleep 30"));
  ASSERT_TRUE(p);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the wait begins: Wait must return the error and leave the child running, so
  // that a later Wait still gets its exit code.
  cancel();
  auto r = p->Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_TRUE(p->Running());
  p->Kill();
  EXPECT_EQ(p->Wait(Context::Background()), 128 + 9);
}

// Direct children only, from one snapshot of the process list. A failed listing gives an empty
// result, which the caller's retry takes as "not there yet".
std::vector<ProcessEntry> childrenOf(std::uint32_t pid) {
  std::vector<ProcessEntry> out;
  if (auto all = ListProcesses()) {
    for (const auto& e : *all) {
      if (e.parent == pid) out.push_back(e);
    }
  }
  return out;
}

TEST(EndProcessTree, EndsTheProcessAndItsDescendants) {
  // sh -> (sleep, sh -> sleep): two levels below the root.
  auto p = Start(shell("sleep 30 & sh -c 'sleep 30 & wait' & wait"));
  ASSERT_TRUE(p);
  std::vector<ProcessEntry> all;
  ASSERT_TRUE(Eventually([&] {
    // Each try starts afresh, or children seen in an earlier snapshot would be counted twice. The
    // three expected are the first sleep, the inner shell and its own sleep.
    all.clear();
    for (const auto& c : childrenOf(p->Pid())) {
      all.push_back(c);
      for (const auto& g : childrenOf(c.pid)) all.push_back(g);
    }
    return all.size() == 3;
  })) << all.size();
  ASSERT_TRUE(EndProcessTree(p->Pid(), p->Created()));
  EXPECT_FALSE(Alive(p->Id()));
  // The list was taken before the end of the tree, since orphans get a new parent and could no
  // longer be found from the root.
  for (const auto& e : all) EXPECT_FALSE(Alive(e.pid, e.created)) << e.pid;
  EXPECT_EQ(p->Wait(), 128 + 9);
}

TEST(EndProcessTree, OtherCreationTimeTouchesNothing) {
  auto p = Start(shell("exec sleep 30"));
  ASSERT_TRUE(p);
  // A pid with another creation time is a different process, so the wanted one counts as already
  // ended: success, and nothing is killed.
  EXPECT_TRUE(EndProcessTree(p->Pid(), p->Created() + 1));
  EXPECT_TRUE(p->Running());
  EXPECT_TRUE(Alive(p->Id()));
  p->Kill();
  p->Wait();
  EXPECT_TRUE(EndProcessTree(p->Pid(), p->Created()));
}

TEST(FindProgram, SearchesPath) {
  auto sh = FindProgram("sh");
  EXPECT_TRUE(sh.is_absolute()) << sh;
  EXPECT_TRUE(FindProgram("kestrova-no-such-program").empty());
}

}  // namespace
}  // namespace kestrova::platform
