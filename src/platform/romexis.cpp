/*
 * Recognises the viewer's Java process by its image path and arguments, sizes a heap, and finds
 * and awaits the viewer's window. Paths pass through clean and folded, so comparisons ignore case,
 * separator style and "." elements. matchesRomexis works on arguments already split, the form
 * SplitCommandLine returns. pickViewerWindow filters candidates with isViewerFrame, while
 * waitReady polls a probe until one handle has lasted long enough.
 */
#include "platform/romexis.h"

#include <algorithm>
#include <cctype>

#include "core/text_encoding.h"

namespace kestrova::platform {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

struct cleanPath {
  std::string root;                 // "/", "c:\" or "\\server\share\"; empty when relative
  std::vector<std::string> parts;  // no ".", "..", or empty elements left
};

bool isSep(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

// Lexically cleaned: separators made one, "." dropped, ".." taking the element before it.
cleanPath clean(std::string_view p, PathStyle style) {
  cleanPath out;
  std::size_t i = 0;
  if (style == PathStyle::Windows) {
    // The separator after the colon is required: "c:app" gets no root and counts as relative.
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && isSep(p[2], style)) {
      out.root = std::string(1, p[0]) + ":\\";
      i = 3;
    } else if (p.size() >= 2 && isSep(p[0], style) && isSep(p[1], style)) {
      out.root = "\\\\";
      i = 2;
    }
  } else if (!p.empty() && p[0] == '/') {
    out.root = "/";
    i = 1;
  }
  while (i < p.size()) {
    std::size_t j = i;
    while (j < p.size() && !isSep(p[j], style)) ++j;
    const std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      // With a root, a ".." that has nothing to remove is dropped: "c:\a\..\..\b" becomes "c:\"
      // and "b". A relative path keeps it, so "..\a" stays as it is.
      if (!out.parts.empty() && out.parts.back() != "..")
        out.parts.pop_back();
      else if (out.root.empty())
        out.parts.emplace_back(part);
    } else if (!part.empty() && part != ".") {
      out.parts.emplace_back(part);
    }
    i = j + 1;
  }
  return out;
}

// The cleaned, case-folded text with a separator after every element.
std::string folded(const cleanPath& p) {
  std::string out = core::FoldCase(p.root);
  // The closing slash makes a prefix test respect whole elements: "c:/app/" is no prefix of
  // "c:/apple/".
  for (const auto& part : p.parts) out += core::FoldCase(part) + "/";
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> args;
  std::size_t i = 0;
  if (s.empty()) return args;
  std::string arg;
  // In the program name quotes only delimit and backslashes escape nothing. Text right after the
  // closing quote starts the next argument.
  if (s[0] == '"') {
    for (i = 1; i < s.size() && s[i] != '"'; ++i) arg.push_back(s[i]);
    if (i < s.size()) ++i;
  } else {
    for (; i < s.size() && !blank(s[i]); ++i) arg.push_back(s[i]);
  }
  args.push_back(std::move(arg));
  while (i < s.size() && blank(s[i])) ++i;
  if (i >= s.size()) return args;

  arg.clear();
  int quotes = 0;
  std::size_t backslashes = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (blank(c) && quotes == 0) {
      args.push_back(std::move(arg));
      arg.clear();
      backslashes = 0;
      while (i < s.size() && blank(s[i])) ++i;
      if (i >= s.size()) return args;
      continue;
    }
    if (c == '\\') {
      // Backslashes are added as they come and cut back only if a quote turns out to follow the
      // run.
      arg.push_back('\\');
      ++backslashes;
      ++i;
    } else if (c == '"') {
      // An even run is halved and the quote delimits: two backslashes leave one. In an odd run the
      // quote is literal: three leave one backslash and a quote.
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg.push_back('"');
      }
      ++i;
      backslashes = 0;
      while (i < s.size() && s[i] == '"') {
        // The third quote of a count is literal and closes the quoted part: "a""b gives a"b, with
        // the b already outside the quotes.
        if (++quotes == 3) {
          arg.push_back('"');
          quotes = 0;
        }
        ++i;
      }
      // Two means opened and closed again, so a lone "" yields an empty argument and the next
      // blank separates.
      if (quotes == 2) quotes = 0;
    } else {
      arg.push_back(c);
      backslashes = 0;
      ++i;
    }
  }
  args.push_back(std::move(arg));
  return args;
}

bool matchesRomexis(std::string_view image, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& folders, PathStyle style) {
  const cleanPath img = clean(image, style);
  // Four elements are the program, its two folders and at least one more, so the home below is
  // never a bare root.
  if (img.root.empty() || img.parts.size() < 4) return false;
  const std::size_t n = img.parts.size();
  const std::string exe = core::FoldCase(img.parts[n - 1]);
  if (core::FoldCase(img.parts[n - 2]) != "bin" || core::FoldCase(img.parts[n - 3]) != "jre_x64" ||
      (exe != "javaw.exe" && exe != "java.exe")) {
    return false;
  }
  cleanPath home = img;
  // "c:\p\v\jre_x64\bin\javaw.exe" leaves "c:\p\v".
  home.parts.resize(n - 3);
  const std::string homeText = folded(home);

  const bool inFolder = std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
    const cleanPath folder = clean(f, style);
    // An empty folder entry must not count: its folded text is empty and would be a prefix of
    // every home.
    return !folder.root.empty() && homeText.starts_with(folded(folder));
  });
  if (!inFolder) return false;

  const auto jar = std::find(arguments.begin(), arguments.end(), "-jar");
  if (jar == arguments.end() || jar + 1 == arguments.end()) return false;
  cleanPath expected = home;
  expected.parts.emplace_back(kViewerJar);
  // A bare jar name does not match, because the expected text holds the full path of the home.
  return folded(clean(*(jar + 1), style)) == folded(expected);
}

int HeapBudgetMB(std::optional<std::uint64_t> availableBytes) {
  if (!availableBytes) return 2048;
  // Dividing by 2 MiB gives half the memory in MiB: 8 GiB gives 4096, while 600 MiB gives 300 and
  // is raised to 512.
  const std::uint64_t half = *availableBytes / (2ull << 20);
  return static_cast<int>(std::clamp<std::uint64_t>(half, 512, 8192));
}

bool isViewerFrame(const WindowCandidate& w, std::uint32_t pid) {
  if (w.info.pid != pid) return false;
  if (!w.info.visible || !w.traits.enabled) return false;
  if (w.info.owner != 0) return false;
  if (!w.traits.framed) return false;
  if (w.info.className != kViewerFrameClass) return false;
  // The title is folded first, so the text searched for has to stay in lower case.
  return core::FoldCase(w.info.title).find("romexis") != std::string::npos;
}

WindowHandle pickViewerWindow(const std::vector<WindowCandidate>& windows, std::uint32_t pid,
                              const std::function<bool(WindowHandle)>& answers) {
  for (const auto& w : windows) {
    // The callback is asked only about windows that pass the filter, and the first one that
    // answers wins.
    if (isViewerFrame(w, pid) && answers(w.info.handle)) return w.info.handle;
  }
  return 0;
}

Status waitReady(const Context& ctx, std::chrono::milliseconds period, std::chrono::milliseconds stable,
                 const WindowProbe& probe) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  // With a period of 100 ms and a probe that took 250, the next tick is at 300. A period of zero
  // moves on by one clock step, so that the catch-up loop ends.
  auto nextTick = start;
  WindowHandle previous = 0;
  auto stableSince = start;
  for (;;) {
    if (auto err = ctx.Err(); !err) return err;
    auto handle = probe();
    if (!handle) return Fail(handle.error());
    const auto now = clock::now();
    // No window or a different one restarts the count, so the time runs from the first sight of
    // the present handle. With a `stable` of 0 that first sight is enough.
    if (*handle == 0 || *handle != previous) stableSince = now;
    previous = *handle;
    if (*handle != 0 && now - stableSince >= stable) return Ok();
    // A ticker: ticks keep their rhythm however long a probe takes; missed ones are dropped.
    while (nextTick <= now) nextTick += period.count() > 0 ? clock::duration(period) : clock::duration(1);
    if (ctx.WaitFor(nextTick - clock::now())) return ctx.Err();
  }
}

}  // namespace kestrova::platform
