#pragma once
// The process roles one executable serves, chosen from the command line before anything else.
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

enum class RoleKind {
  DiscWorker,
  Prerequisites,
  OnlineProbe,
  UninstallPatientFiles,
  ApplyAppUpdate,
  OnlineWindow,
  Desktop,
};

struct Role {
  RoleKind kind = RoleKind::Desktop;
  std::vector<std::string> args;  // the role's own arguments (after the option)
  bool install = false;           // prerequisites: install rather than check
  std::string path;               // status file, plan, request file; account key for the probe
  // Desktop started by the update helper: `--updated PLAN`.
  std::optional<std::string> updatedPlan;
};

// The arguments after the program's own path; the first matching row of the table wins.
Role SelectRole(const std::vector<std::string>& args);

}  // namespace kestrova
