/*
 * Checks how the command line selects what the process runs as. SelectRole takes the arguments
 * without the program name, looks at the first one and at how many follow, and falls back to
 * Desktop when no role fits. The table covers kind, path and install; the second test covers the
 * arguments handed to the disc worker and the plan left by an update.
 */
#include "app/shell/roles.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

// The defaults let a row name only what its role sets; the loop still compares path and install
// for every row.
struct RoleCase {
  std::vector<std::string> args;
  RoleKind kind;
  std::string path = {};
  bool install = false;
};

TEST(SelectRole, Table) {
  // The argument count is part of the match. --online-probe needs exactly one more argument,
  // --check-prerequisites takes none or one, and --disc-worker accepts any tail shown here.
  // --uninstall-patient-files needs the exact word --confirmed, so --yes opens the desktop
  // instead.
  const RoleCase cases[] = {
      {{}, RoleKind::Desktop},
      {{"--disc-worker"}, RoleKind::DiscWorker},
      {{"--disc-worker", "12", "abc", "x", "y"}, RoleKind::DiscWorker},
      {{"--check-prerequisites"}, RoleKind::Prerequisites},
      {{"--check-prerequisites", "/s.ini"}, RoleKind::Prerequisites, "/s.ini"},
      {{"--install-prerequisites", "/s.ini"}, RoleKind::Prerequisites, "/s.ini", true},
      {{"--install-prerequisites"}, RoleKind::Prerequisites, "", true},
      {{"--check-prerequisites", "a", "b"}, RoleKind::Desktop},  // two further arguments: no role
      {{"--online-probe", "doctor-7"}, RoleKind::OnlineProbe, "doctor-7"},
      {{"--online-probe"}, RoleKind::Desktop},
      {{"--online-probe", "doctor-7", "x"}, RoleKind::Desktop},
      {{"--uninstall-patient-files", "--confirmed"}, RoleKind::UninstallPatientFiles},
      {{"--uninstall-patient-files", "--yes"}, RoleKind::Desktop},
      {{"--uninstall-patient-files"}, RoleKind::Desktop},
      {{"--apply-app-update", "/plan.json"}, RoleKind::ApplyAppUpdate, "/plan.json"},
      {{"--apply-app-update"}, RoleKind::Desktop},
      {{"--online-window", "/cfg/online-0123.json"}, RoleKind::OnlineWindow, "/cfg/online-0123.json"},
      {{"--online-window"}, RoleKind::Desktop},
      {{"--updated", "/plan.json"}, RoleKind::Desktop},
      {{"--whatever"}, RoleKind::Desktop},
      // The first matching row wins, whatever follows.
      {{"--disc-worker", "--online-window", "x"}, RoleKind::DiscWorker},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    const Role r = SelectRole(c.args);
    EXPECT_EQ(r.kind, c.kind) << name;
    EXPECT_EQ(r.path, c.path) << name;
    EXPECT_EQ(r.install, c.install) << name;
  }
}

TEST(SelectRole, DiscWorkerKeepsItsArgumentsAndUpdatedKeepsThePlan) {
  // The flag itself is dropped, so the worker's first argument is "1".
  EXPECT_EQ(SelectRole({"--disc-worker", "1", "2"}).args, (std::vector<std::string>{"1", "2"}));
  // --updated selects no role of its own: the table expects Desktop for it, and the plan is
  // carried beside the kind. It is set only when exactly one argument follows.
  EXPECT_EQ(SelectRole({"--updated", "/p"}).updatedPlan, "/p");
  EXPECT_FALSE(SelectRole({"--updated"}).updatedPlan);
  EXPECT_FALSE(SelectRole({"--updated", "/p", "x"}).updatedPlan);
}

}  // namespace
}  // namespace kestrova
