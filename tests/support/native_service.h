#pragma once
// The sample fake service as a program of its own (kestrova-fake-service), driven by command
// lines on its standard input. Tests of the Windows build use it: the service is a Linux
// program (cpp-httplib and OpenSSL) that runs natively beside the tests under Wine. The service
// ends when its standard input does, so a test that ends or is killed takes it along.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kestrova::test {

namespace detail {
// The running service's standard input and output (each system's side makes and ends it).
struct NativeLink;
struct NativeLinkEnd {
  // Ends the service's input, so that it ends, and waits until its output ends.
  void operator()(NativeLink* link) const;
};
using NativeLinkPtr = std::unique_ptr<NativeLink, NativeLinkEnd>;
NativeLinkPtr StartNative(const std::filesystem::path& program, const std::vector<std::string>& args);
// What the service wrote since; empty once its output has ended.
std::string ReadNative(NativeLink& link);
void WriteNative(NativeLink& link, std::string_view data);
}  // namespace detail

class NativeService {
 public:
  // Starts the program with `args` after its own and reads its origin and CA file; throws
  // std::runtime_error on failure.
  explicit NativeService(const std::vector<std::string>& args = {});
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
  detail::NativeLinkPtr link_;
  std::string buffered_;
  std::string origin_, caFile_;
};

// Where the native support programs are: KESTROVA_NATIVE_BIN_DIR (the Windows test preset
// sets it to the Linux build's bin folder), else this build's own bin folder.
std::filesystem::path NativeProgram(const std::string& name);

// A program of the machine's own system (a Linux tool such as xorriso) in its usual folders,
// named as this build reaches it (under Wine through drive Z:); empty when there is none.
std::filesystem::path FindNativeProgram(const std::string& name);
// The path as a native program names it (under Wine, the Linux path of a Windows one).
std::string NativePathOf(const std::filesystem::path& path);
// Runs a native program to its end. False when it could not start or, where its exit status
// can be read (not under Wine, which gives none for a Linux program), when it failed.
bool RunNative(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kestrova::test
