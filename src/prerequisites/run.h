#pragma once
// The prerequisite roles that the program's installer runs: --check-prerequisites reports
// whether the web-view runtime is present, --install-prerequisites also downloads Microsoft's
// runtime installer, verifies its signature, runs it silently and checks the result. Both report
// through the exit code, standard output and, when given, a status file that the installer polls.
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "client/http.h"
#include "core/error.h"
#include "platform/registry.h"
#include "prerequisites/runtime.h"
#include "prerequisites/status.h"
#include "prerequisites/verify.h"

namespace kestrova::prerequisites {

// The roles need Authenticode and the web-view runtime, which only Windows has.
#ifdef _WIN32
inline constexpr bool kRolesAvailable = true;
#else
inline constexpr bool kRolesAvailable = false;
#endif

inline constexpr int kExitPresent = 0;
inline constexpr int kExitAbsent = 1;
inline constexpr int kExitFailed = 2;

// What the roles use of the system; tests put their own in.
struct Options {
  platform::Registry* registry = nullptr;  // null: the system's
  std::string runtimeKey = std::string(kRuntimeKey);
  std::string origin;  // the download site, "https://host[:port]"; empty: the service's
  std::string caFile;  // certificates to trust instead of the system's
  std::shared_ptr<client::HttpTransport> transport;  // null: a new one with caFile
  std::filesystem::path tempRoot;                    // empty: the user's temporary folder
  signerFunc signer;                                 // null: the system's signature check
  std::function<Status(const std::filesystem::path&)> installer;  // null: installRuntime
};

// One role; `statusPath` (UTF-8) may be empty. Returns the exit code.
int Run(bool install, std::ostream& out, const std::string& statusPath, const Options& options = {});

// Download, verification, installation and detection, each announced through `report`.
Status prepare(const reportFunc& report, const Options& options = {});

}  // namespace kestrova::prerequisites
