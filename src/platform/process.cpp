#include "platform/process.h"

#include <algorithm>

namespace kestrova::platform {

namespace {

bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Backslashes are plain characters unless a quote follows them; then each stands for half of
// itself, and an odd one makes the quote a literal.
void appendQuoted(std::string& out, std::string_view arg) {
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: the trailing backslashes are doubled so that it stays a quote.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

Result<std::string> ReadAll(const PipeEnd& pipe, std::size_t max) {
  std::string out;
  while (out.size() < max) {
    auto part = ReadSome(pipe, std::min<std::size_t>(65536, max - out.size()));
    if (!part) return Fail(part.error());
    if (part->empty()) break;
    out += *part;
  }
  return out;
}

Result<Process> Start(const std::filesystem::path& program, const std::filesystem::path& workingFolder,
                      const std::vector<std::string>& args) {
  StartOptions o;
  o.program = program;
  o.workingFolder = workingFolder;
  o.args = args;
  return Start(o);
}

std::string QuoteArguments(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    if (needsQuotes(args[i])) {
      appendQuoted(out, args[i]);
    } else {
      out += args[i];
    }
  }
  return out;
}

}  // namespace kestrova::platform
