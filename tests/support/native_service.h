#pragma once
// The sample fake service as a program of its own (kestrova-fake-service), driven by command
// lines on its standard input. Tests of the Windows build use it: the service is a Linux
// program (cpp-httplib and OpenSSL) that runs natively beside the tests under Wine.
#include <filesystem>
#include <string>

#include "core/json.h"
#include "platform/process.h"

namespace kestrova::test {

class NativeService {
 public:
  // Starts the program and reads its origin and CA file; throws std::runtime_error on failure.
  NativeService();
  ~NativeService();
  NativeService(const NativeService&) = delete;
  NativeService& operator=(const NativeService&) = delete;

  const std::string& Origin() const { return origin_; }
  // The CA file as the service names it: a path of the system the service runs on.
  const std::string& CAFile() const { return caFile_; }
  // Sends one command and returns its answer; throws when the answer is an error.
  Json Command(const Json& command);

 private:
  std::string readLine();
  platform::Process process_;
  std::string buffered_;
  std::string origin_, caFile_;
};

// Where the native support programs are: KESTROVA_NATIVE_BIN_DIR (the Windows test preset
// sets it to the Linux build's bin folder), else this build's own bin folder.
std::filesystem::path NativeProgram(const std::string& name);

}  // namespace kestrova::test
