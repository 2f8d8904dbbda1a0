/*
 * Finds and runs programs of the machine's own system and holds a line-by-line conversation with
 * one of them, the fake service. The constructor starts it and reads the lines that name its
 * origin and CA file; Command then writes one JSON line and waits for one line back. Both read
 * through readLine, which keeps left-over bytes in buffered_ between calls, so commands must not
 * overlap. The link functions at the end carry the bytes over pipes on systems other than Windows.
 */
#include "support/native_service.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace kestrova::test {

std::filesystem::path NativeProgram(const std::string& name) {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("KESTROVA_NATIVE_BIN_DIR"); dir != nullptr && *dir != '\0')
    return std::filesystem::path(dir) / name;
  return BinPath(name);
}

std::filesystem::path FindNativeProgram(const std::string& name) {
#if defined(_WIN32)
  // Wine's PATH is the Windows one; the Linux folders are under drive Z:.
  for (const char* dir : {"Z:/usr/local/bin", "Z:/usr/bin", "Z:/bin"}) {
    const std::filesystem::path program = std::filesystem::path(dir) / name;
    // With an error code, a folder that is missing or unreadable moves the search on instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(program, ec)) return program;
  }
  return {};
#else
  return platform::FindProgram(name);
#endif
}

bool RunNative(const std::filesystem::path& program, const std::vector<std::string>& args) {
#if defined(_WIN32)
  // The program's output ends when it does.
  try {
    // Reading to the end discards the output and waits for the program; true means only that it
    // started and its output ended.
    auto link = detail::StartNative(program, args);
    while (!detail::ReadNative(*link).empty()) {
    }
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
#else
  auto p = platform::Start(program, {}, args);
  return p && p->Wait() == 0;
#endif
}

#if !defined(_WIN32)
std::string NativePathOf(const std::filesystem::path& path) { return path.string(); }
#endif

namespace {

std::vector<std::string> serviceArguments(const std::vector<std::string>& args) {
#if defined(_WIN32)
  // Wine matches the server's certificate against its DNS names only (the certificate names
  // both localhost and 127.0.0.1), so the tests under Wine reach the service by name.
  std::vector<std::string> all = {"--host", "localhost"};
#else
  std::vector<std::string> all;
#endif
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

NativeService::NativeService(const std::vector<std::string>& args)
    : link_(detail::StartNative(NativeProgram("kestrova-fake-service"), serviceArguments(args))) {
  // The two lines may come in either order. An unknown one still uses up a turn, so the check
  // below then throws, and link_, already built, ends the service.
  for (int i = 0; i < 2; ++i) {
    const std::string line = readLine();
    if (line.starts_with("origin ")) origin_ = line.substr(7);
    else if (line.starts_with("ca ")) caFile_ = line.substr(3);
  }
  if (origin_.empty() || caFile_.empty()) throw std::runtime_error("the fake service did not name its origin and CA");
#if defined(_WIN32)
  // The service is a Linux program: under Wine its root folder is drive Z:.
  if (caFile_.starts_with('/')) caFile_ = "Z:" + caFile_;
#endif
}

NativeService::~NativeService() = default;

std::string NativeService::readLine() {
  for (;;) {
    // One read can bring part of a line or several: after "origin A\nca B\n" the first call
    // returns "origin A" and the second finds "ca B" here without reading.
    if (const auto eol = buffered_.find('\n'); eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const std::string got = detail::ReadNative(*link_);
    if (got.empty()) throw std::runtime_error("the fake service ended");
    buffered_ += got;
  }
}

Json NativeService::Command(const Json& command) {
  detail::WriteNative(*link_, command.dump() + "\n");
  Json answer = Json::parse(readLine());
  if (answer.contains("error")) throw std::runtime_error("fake service: " + answer["error"].get<std::string>());
  return answer;
}

#if !defined(_WIN32)
namespace detail {

struct NativeLink {
  platform::Process process;
};

NativeLinkPtr StartNative(const std::filesystem::path& program, const std::vector<std::string>& args) {
  platform::StartOptions options;
  options.program = program;
  options.args = args;
  options.input = platform::StreamMode::Pipe;
  options.output = platform::StreamMode::Pipe;
  auto started = platform::Start(options);
  if (!started) throw std::runtime_error("cannot start the fake service: " + started.error().Message());
  return NativeLinkPtr(new NativeLink{std::move(*started)});
}

void NativeLinkEnd::operator()(NativeLink* link) const {
  // The input has to close first: the service runs until then, so waiting before it would never
  // return.
  link->process.Input().Reset();
  link->process.Wait();
  delete link;
}

std::string ReadNative(NativeLink& link) {
  auto got = platform::ReadSome(link.process.Output());
  // A failed read looks the same as the end of the output.
  return got ? std::move(*got) : std::string();
}

void WriteNative(NativeLink& link, std::string_view data) {
  if (auto st = platform::WriteAll(link.process.Input(), data); !st)
    throw std::runtime_error("cannot talk to the fake service: " + st.error().Message());
}

}  // namespace detail
#endif

}  // namespace kestrova::test
