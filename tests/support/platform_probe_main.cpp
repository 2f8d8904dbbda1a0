// kestrova-platform-probe <action> ...: platform calls made in a process of their own, for tests
// that need a second process or a different environment.
//   lock <name>    takes the single-instance lock, writes "acquired" or "refused", then holds it
//                  until standard input ends
//   protect <text> writes the protected form's length, or "error: <text>"
//   args <a>...    writes each argument as the program received it, one "[<a>]" line each
//   report <name>... writes the current folder, then each variable's value (or "(unset)") one a
//                  line, then copies standard input to standard output and writes "err" to
//                  standard error
//   exit <code>    ends with that code
//   sleep          writes "running", then waits 30 s
//   offset <seconds> writes the local zone's offset in minutes at that time since 1970
//   tree <depth>   starts a "tree <depth - 1>" and a "sleep" below itself (none at depth 0),
//                  writes "running" once each of them has written it, then waits 30 s
// A child that a test ends says "running" first: under Wine, one ended while it is still
// starting can take Wine's server down.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/arguments.h"
#include "platform/init.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/single_instance.h"

#if defined(_WIN32)
#include "core/windows/wide.h"
#endif

namespace {

namespace platform = kestrova::platform;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The variable's UTF-8 value; the narrow getenv of Windows gives the ANSI code page.
std::optional<std::string> variable(const std::string& name) {
#if defined(_WIN32)
  const wchar_t* value = ::_wgetenv(kestrova::core::WideFromUtf8(name).c_str());
  if (value == nullptr) return std::nullopt;
  return kestrova::core::Utf8FromWide(value);
#else
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

std::string utf8Of(const std::filesystem::path& p) {
  const auto text = p.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

int lock(const std::string& name) {
  auto lock = platform::SingleInstance(name);
  if (!lock) {
    say("error: " + lock.error().Message());
    return 1;
  }
  say(lock->Acquired() ? "acquired" : "refused");
  (void)platform::ReadAll(platform::StandardInput());
  return 0;
}

int protect(const std::string& text) {
  auto sealed = platform::Transform(text, true);
  if (!sealed) {
    say("error: " + sealed.error().Message());
    return 1;
  }
  say(std::to_string(sealed->size()));
  return 0;
}

int report(const std::vector<std::string>& names) {
  say(utf8Of(std::filesystem::current_path()));
  for (const auto& n : names) say(variable(n).value_or("(unset)"));
  auto in = platform::ReadAll(platform::StandardInput());
  if (in) std::fwrite(in->data(), 1, in->size(), stdout);
  std::fflush(stdout);
  std::fputs("err\n", stderr);
  return 0;
}

// The child's first line, without its '\n'; empty when its output ends first.
std::string firstLine(const platform::PipeEnd& out) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    auto part = platform::ReadSome(out);
    if (!part || part->empty()) return {};
    text += *part;
  }
  return text.substr(0, text.find('\n'));
}

void sleepRunning() {
  say("running");
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

int tree(int depth) {
  std::vector<platform::Process> children;
  if (depth > 0) {
    auto self = platform::ProgramPath();
    if (!self) return 1;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"tree", std::to_string(depth - 1)},
                                                 std::vector<std::string>{"sleep"}}) {
      auto child = platform::Start({.program = *self, .args = args, .output = platform::StreamMode::Pipe});
      if (!child) return 1;
      if (firstLine(child->Output()) != "running") {
        std::fprintf(stderr, "tree: a child did not start\n");
        return 1;
      }
      children.push_back(std::move(*child));
    }
  }
  sleepRunning();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitProcess();
  const auto args = platform::ProgramArguments(argc, argv);
  const std::string action = args.empty() ? "" : args[0];
  const std::vector<std::string> rest(args.begin() + std::min<std::size_t>(args.size(), 1), args.end());
  if (action == "lock" && rest.size() == 1) return lock(rest[0]);
  if (action == "protect" && rest.size() == 1) return protect(rest[0]);
  if (action == "args") {
    for (const auto& a : rest) say("[" + a + "]");
    return 0;
  }
  if (action == "report") return report(rest);
  if (action == "exit" && rest.size() == 1) return std::atoi(rest[0].c_str());
  if (action == "sleep") {
    sleepRunning();
    return 0;
  }
  if (action == "offset" && rest.size() == 1) {
    const std::chrono::system_clock::time_point at{std::chrono::seconds(std::atoll(rest[0].c_str()))};
    say(std::to_string(platform::LocalOffsetMinutes(at)));
    return 0;
  }
  if (action == "tree" && rest.size() == 1) return tree(std::atoi(rest[0].c_str()));
  std::fprintf(stderr, "usage: kestrova-platform-probe lock <name> | protect <text> | args ... | report ... | "
                       "exit <code> | sleep | offset <seconds> | tree <depth>\n");
  return 2;
}
