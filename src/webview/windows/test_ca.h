#pragma once
// The test CA of the demo's windows: a server certificate that the system does not trust is let
// through only when its chain leads to this CA and it names the one host.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace kestrova::webview::win {

class TestCA {
 public:
  static Result<std::shared_ptr<TestCA>> Load(const std::filesystem::path& pemFile);
  ~TestCA();
  // `leaf` and `chain` in PEM; `host` without a port.
  bool Verifies(const std::string& leaf, const std::vector<std::string>& chain, const std::string& host) const;

  struct Impl;

 private:
  explicit TestCA(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::webview::win
