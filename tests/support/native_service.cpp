#include "support/native_service.h"

#include <cstdlib>
#include <stdexcept>

#include "support/temp_dir.h"

namespace kestrova::test {

std::filesystem::path NativeProgram(const std::string& name) {
  if (const char* dir = std::getenv("KESTROVA_NATIVE_BIN_DIR"); dir != nullptr && *dir != '\0')
    return std::filesystem::path(dir) / name;
  return BinPath(name);
}

NativeService::NativeService() {
  platform::StartOptions options;
  options.program = NativeProgram("kestrova-fake-service");
  options.input = platform::StreamMode::Pipe;
  options.output = platform::StreamMode::Pipe;
  auto started = platform::Start(options);
  if (!started) throw std::runtime_error("cannot start the fake service: " + started.error().Message());
  process_ = std::move(*started);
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

NativeService::~NativeService() {
  // The service ends when its standard input does.
  process_.Input().Reset();
  process_.Wait();
}

std::string NativeService::readLine() {
  for (;;) {
    if (const auto eol = buffered_.find('\n'); eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    auto got = platform::ReadSome(process_.Output());
    if (!got || got->empty()) throw std::runtime_error("the fake service ended");
    buffered_ += *got;
  }
}

Json NativeService::Command(const Json& command) {
  if (auto st = platform::WriteAll(process_.Input(), command.dump() + "\n"); !st)
    throw std::runtime_error("cannot talk to the fake service: " + st.error().Message());
  Json answer = Json::parse(readLine());
  if (answer.contains("error")) throw std::runtime_error("fake service: " + answer["error"].get<std::string>());
  return answer;
}

}  // namespace kestrova::test
