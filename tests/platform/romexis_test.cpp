/*
 * Checks the rules for recognising, sizing and waiting for the viewer, on made-up data. Command
 * lines, process images and windows are plain values run through tables of cases, and the wait is
 * driven by scripted probes, so no process is started and no window opened. The path rules take
 * their style as an argument, which lets the Windows cases run on any system. Only the free memory
 * test looks at the real machine, and it checks bounds instead of exact numbers.
 */
#include "platform/romexis.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    std::string_view line;
    Args want;
  };
  // Backslashes matter only before a quote: each pair gives one backslash, and an odd one left
  // over makes the quote literal. In a\\\"b the first two give one backslash and the third escapes
  // the quote, so the result is a\"b. In a\\"b c" the pair gives one backslash and the quote opens
  // a quoted part, which keeps the space. Inside quotes a doubled quote stands for one: """" is an
  // opening quote, a literal one and a closing one.
  const Case cases[] = {
      {R"(a b c)", {"a", "b", "c"}},
      {R"("C:\Program Files\java.exe" -jar x)", {R"(C:\Program Files\java.exe)", "-jar", "x"}},
      {R"(C:\a\"b c)", {R"(C:\a\"b)", "c"}},  // the program name takes no escapes
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\\\\"b")", {"p", R"(a\\b)"}},
      {R"(p a\b\c)", {"p", R"(a\b\c)"}},
      {R"(p "")", {"p", ""}},
      {R"(p """")", {"p", R"(")"}},
      {R"(p """a""")", {"p", R"("a")"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {"p\t a  \t b   ", {"p", "a", "b"}},
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      {"", {}},
      {"p", {"p"}},
      {R"("quoted program)", {"quoted program"}},
  };
  // Blanks at the end add no empty argument, while "" does; a missing closing quote lets the
  // argument run to the end of the line.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

TEST(MatchesRomexis, WindowsPaths) {
  // The second folder is relative on purpose: the last case has an image and a jar under it and
  // must still be refused.
  const Args folders = {R"(C:\Users\u\AppData\Local\Kestrova\Romexis)", R"(relative\Romexis)"};
  const std::string home = R"(C:\Users\u\AppData\Local\Kestrova\Romexis\6.4.7\RomexisViewer)";
  // The first argument is the program itself, and an option stands before -jar, so the jar has to
  // be found by its flag and not by position.
  const Args viewerArgs = {home + R"(\jre_x64\bin\javaw.exe)", "-Xmx2048m", "-jar", home + R"(\RomexisViewer.jar)",
                           "language:ru"};
  struct Case {
    const char* what;
    std::string image;
    Args args;
    bool want;
  };
  // A match needs three things to agree: the image is java.exe or javaw.exe in jre_x64\bin under
  // some home, the first -jar is followed by RomexisViewer.jar of the same home, and that home is
  // one of the absolute folders or lies below one. Paths are compared after cleaning and without
  // letter case: in RomexisViewer//./lib64\..\romexisviewer.JAR the doubled separator and the dot
  // vanish and the two dots cancel lib64. Folders match by whole names, so RomexisOld is not
  // inside Romexis.
  const Case cases[] = {
      {"the viewer", home + R"(\jre_x64\bin\javaw.exe)", viewerArgs, true},
      {"java.exe", home + R"(\jre_x64\bin\java.exe)", viewerArgs, true},
      {"letter case and separators differ",
       R"(c:\USERS\u\appdata\local\kestrova\romexis\6.4.7\RomexisViewer\JRE_X64\Bin\JAVAW.EXE)",
       {"x", "-jar", R"(C:/Users/u/AppData/Local/Kestrova/Romexis/6.4.7/RomexisViewer//./lib64\..\romexisviewer.JAR)"},
       true},
      {"another java program", R"(C:\Program Files\Java\jre_x64\bin\javaw.exe)",
       {"x", "-jar", R"(C:\Program Files\Java\RomexisViewer.jar)"}, false},
      {"home outside the folders", R"(C:\Other\RomexisViewer\jre_x64\bin\javaw.exe)",
       {"x", "-jar", R"(C:\Other\RomexisViewer\RomexisViewer.jar)"}, false},
      {"folder name is only a prefix",
       R"(C:\Users\u\AppData\Local\Kestrova\RomexisOld\v\jre_x64\bin\javaw.exe)",
       {"x", "-jar", R"(C:\Users\u\AppData\Local\Kestrova\RomexisOld\v\RomexisViewer.jar)"}, false},
      {"the folder itself is the home", R"(C:\Users\u\AppData\Local\Kestrova\Romexis\jre_x64\bin\javaw.exe)",
       {"x", "-jar", R"(C:\Users\u\AppData\Local\Kestrova\Romexis\RomexisViewer.jar)"}, true},
      {"no -jar", home + R"(\jre_x64\bin\javaw.exe)", {"x", home + R"(\RomexisViewer.jar)"}, false},
      {"-jar last", home + R"(\jre_x64\bin\javaw.exe)", {"x", "-jar"}, false},
      {"-JAR is not -jar", home + R"(\jre_x64\bin\javaw.exe)", {"x", "-JAR", home + R"(\RomexisViewer.jar)"}, false},
      {"only the first -jar counts", home + R"(\jre_x64\bin\javaw.exe)",
       {"x", "-jar", "other.jar", "-jar", home + R"(\RomexisViewer.jar)"}, false},
      {"another jar", home + R"(\jre_x64\bin\javaw.exe)", {"x", "-jar", home + R"(\Other.jar)"}, false},
      {"image not under jre_x64", home + R"(\jre\bin\javaw.exe)", viewerArgs, false},
      {"other image name", home + R"(\jre_x64\bin\javaws.exe)", viewerArgs, false},
      {"relative folder matches nothing", R"(relative\Romexis\v\jre_x64\bin\javaw.exe)",
       {"x", "-jar", R"(relative\Romexis\v\RomexisViewer.jar)"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesRomexis(c.image, c.args, folders, PathStyle::Windows), c.want) << c.what;
}

TEST(MatchesRomexis, PosixPaths) {
  const Args folders = {"/data/Romexis", "Romexis"};
  EXPECT_TRUE(matchesRomexis("/data/Romexis/v/jre_x64/bin/javaw.exe", {"j", "-jar", "/data/Romexis/v/RomexisViewer.jar"},
                             folders, PathStyle::Posix));
  // Letter case is ignored for Posix paths as well, and the doubled slash and the dot are cleaned
  // away.
  EXPECT_TRUE(matchesRomexis("/data/romexis/v/jre_x64/bin/javaw.exe",
                             {"j", "-jar", "/data//Romexis/./v/romexisviewer.jar"}, folders, PathStyle::Posix));
  // A relative jar is not resolved against anything, so it never equals the home taken from the
  // image.
  EXPECT_FALSE(matchesRomexis("/data/Romexis/v/jre_x64/bin/javaw.exe", {"j", "-jar", "v/RomexisViewer.jar"}, folders,
                              PathStyle::Posix));
  // The image cleans to /data/x/v, the jar's own home, but that lies outside /data/Romexis.
  // Comparing the raw text would have accepted it.
  EXPECT_FALSE(matchesRomexis("/data/Romexis/../x/v/jre_x64/bin/javaw.exe",
                              {"j", "-jar", "/data/x/v/RomexisViewer.jar"}, folders, PathStyle::Posix));
  EXPECT_FALSE(matchesRomexis("/elsewhere/v/jre_x64/bin/javaw.exe", {"j", "-jar", "/elsewhere/v/RomexisViewer.jar"},
                              {"Romexis"}, PathStyle::Posix));
}

TEST(HeapBudgetMB, Bounds) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    std::optional<std::uint64_t> avail;
    int want;
  };
  // Half of the available memory in MiB, rounded down and held between 512 and 8192: 3073 gives
  // 1536, 1026 gives 513, 900 would give 450 and is raised to 512. Unknown memory gives 2048,
  // while a known zero gives the minimum.
  const Case cases[] = {
      {std::nullopt, 2048}, {0, 512},           {900 * MiB, 512},      {3072 * MiB, 1536},
      {3073 * MiB, 1536},   {40960 * MiB, 8192}, {32768 * MiB, 8192},  {16384 * MiB, 8192},
      {16382 * MiB, 8191},  {1024 * MiB, 512},   {1026 * MiB, 513},
  };
  for (const auto& c : cases) EXPECT_EQ(HeapBudgetMB(c.avail), c.want) << (c.avail ? *c.avail / MiB : 0);
}

// A window that passes every rule for process 42. The traits are left at their defaults, so those
// must describe an enabled window with a sizing frame.
WindowCandidate frame(WindowHandle h, std::uint32_t pid = 42) {
  WindowCandidate w;
  w.info.handle = h;
  w.info.pid = pid;
  w.info.visible = true;
  w.info.className = "SunAwtFrame";
  w.info.title = "Planmeca ROMEXIS Viewer";
  return w;
}

TEST(HeapBudgetMB, FromThisMachinesFreeMemory) {
  const auto available = AvailablePhysicalMemory();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0u);
  // Free memory changes between two readings, so the budget is checked against its limits and not
  // computed from the value above.
  EXPECT_GE(MemoryMB(), 512);
  EXPECT_LE(MemoryMB(), 8192);
}

TEST(ViewerFrame, SixRules) {
  struct Case {
    const char* what;
    void (*change)(WindowCandidate&);
    bool want;
  };
  // Each case spoils one property of a good frame, so a failure points at one rule. The class must
  // match exactly, but the name in the title may be in any letter case.
  const Case cases[] = {
      {"the main frame", [](WindowCandidate&) {}, true},
      {"another process", [](WindowCandidate& w) { w.info.pid = 7; }, false},
      {"hidden", [](WindowCandidate& w) { w.info.visible = false; }, false},
      {"disabled", [](WindowCandidate& w) { w.traits.enabled = false; }, false},
      {"owned", [](WindowCandidate& w) { w.info.owner = 5; }, false},
      {"no sizing frame (splash)", [](WindowCandidate& w) { w.traits.framed = false; }, false},
      {"class differs in case", [](WindowCandidate& w) { w.info.className = "sunawtframe"; }, false},
      {"the X11 toolkit's class", [](WindowCandidate& w) { w.info.className = "sun-awt-X11-XFramePeer"; }, false},
      {"title without the name", [](WindowCandidate& w) { w.info.title = "Java"; }, false},
      {"title in lower case", [](WindowCandidate& w) { w.info.title = "romexis"; }, true},
  };
  for (const auto& c : cases) {
    WindowCandidate w = frame(1);
    c.change(w);
    EXPECT_EQ(isViewerFrame(w, 42), c.want) << c.what;
  }
}

TEST(ViewerFrame, FirstAnsweringFrameInOrder) {
  WindowCandidate splash = frame(1);
  splash.traits.framed = false;
  std::vector<WindowCandidate> windows = {splash, frame(2), frame(3), frame(4)};
  std::vector<WindowHandle> asked;
  // Records each handle it is asked about, so the test sees which windows were pinged as well as
  // which one was picked.
  auto answers = [&](WindowHandle h) {
    asked.push_back(h);
    return h != 2;  // 2 is hung
  };
  // Window 2 fits but does not answer, so the search moves on and stops at 3.
  EXPECT_EQ(pickViewerWindow(windows, 42, answers), 3u);
  EXPECT_EQ(asked, (std::vector<WindowHandle>{2, 3}));  // the splash is never pinged, 4 not reached
  // Zero stands for "no window" and is not an error.
  EXPECT_EQ(pickViewerWindow({}, 42, answers), 0u);
}

// A probe that plays a list of answers, then repeats the last one.
struct scriptedProbe {
  std::vector<Result<WindowHandle>> script;
  std::atomic<std::size_t> calls{0};
  // The returned function keeps a pointer to this object, which must therefore outlive it.
  WindowProbe fn() {
    return [this]() -> Result<WindowHandle> {
      const std::size_t i = calls++;
      // With three answers the sixth call has i = 5 and gets index 2, the last one. The script
      // must not be empty, or size() - 1 would wrap round.
      return script[std::min(i, script.size() - 1)];
    };
  }
};

TEST(WaitReady, StableHandleAfterChanges) {
  // The handle changes (splash, then frame, gone, back) before it holds: stability must restart
  // at every change, so the wait ends no sooner than `stable` after the last change (the fifth
  // probe). Only a lower bound: a loaded machine makes the ticks later, never earlier.
  scriptedProbe p{{WindowHandle{0}, WindowHandle{7}, WindowHandle{9}, WindowHandle{0}, WindowHandle{9}}};
  std::vector<std::chrono::steady_clock::time_point> at;
  auto probe = p.fn();
  ASSERT_TRUE(waitReady(Context::Background(), 2ms, 10ms, [&] {
    at.push_back(std::chrono::steady_clock::now());
    return probe();
  }));
  // Five scripted answers and at least one more probe to see the last handle hold; this also makes
  // at[4] valid below.
  ASSERT_GE(at.size(), 6u);
  EXPECT_GE(at.back() - at[4], 9ms);  // 1 ms for the probe's own time around the clock reads
}

TEST(WaitReady, StableZeroSucceedsOnFirstHandle) {
  scriptedProbe p{{WindowHandle{0}, WindowHandle{0}, WindowHandle{3}}};
  ASSERT_TRUE(waitReady(Context::Background(), 1ms, 0ms, p.fn()));
  // With no stable time asked for, the first non-zero handle is enough: two zeros, then 3, and no
  // further probe to confirm it.
  EXPECT_EQ(p.calls.load(), 3u);
}

TEST(WaitReady, ErrorsEndTheWait) {
  // An error from the probe ends the wait at once and reaches the caller with its own message.
  scriptedProbe failing{{WindowHandle{0}, Result<WindowHandle>(Fail(Error(std::string(kViewerGoneText))))}};
  auto got = waitReady(Context::Background(), 1ms, 5ms, failing.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Romexis завершился до открытия окна. Повторите запуск");

  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  scriptedProbe never{{WindowHandle{0}}};
  got = waitReady(ctx, 1ms, 5ms, never.fn());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::Cancelled));
  // The context is looked at before the first probe, so a wait that is already cancelled asks
  // nothing.
  EXPECT_EQ(never.calls.load(), 0u);

  // The probe answers zero for ever, so only the time limit can end this wait, and it must be
  // reported as Deadline and not as Cancelled.
  auto [timed, stop] = Context::Background().WithTimeout(30ms);
  got = waitReady(timed, 5ms, 5ms, never.fn());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::Deadline));
  stop();
}

}  // namespace
}  // namespace kestrova::platform
