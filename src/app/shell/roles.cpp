/*
 * Tests the first argument and the argument count in a fixed order and fills only the Role fields
 * the chosen role uses. A known option with the wrong number of arguments is not an error: it
 * falls through to the desktop.
 */
#include "app/shell/roles.h"

namespace kestrova {

Role SelectRole(const std::vector<std::string>& a) {
  Role r;
  const std::size_t n = a.size();
  // Only this role takes any number of further arguments.
  if (n >= 1 && a[0] == "--disc-worker") {
    r.kind = RoleKind::DiscWorker;
    r.args.assign(a.begin() + 1, a.end());
  } else if ((n == 1 || n == 2) && (a[0] == "--check-prerequisites" || a[0] == "--install-prerequisites")) {
    r.kind = RoleKind::Prerequisites;
    r.install = a[0] == "--install-prerequisites";
    if (n == 2) r.path = a[1];
  } else if (n == 2 && a[0] == "--online-probe") {
    r.kind = RoleKind::OnlineProbe;
    r.path = a[1];
  } else if (n == 2 && a[0] == "--uninstall-patient-files" && a[1] == "--confirmed") {
    // Without exactly `--confirmed` as the second argument nothing is removed; the desktop opens
    // instead.
    r.kind = RoleKind::UninstallPatientFiles;
  } else if (n == 2 && a[0] == "--apply-app-update") {
    r.kind = RoleKind::ApplyAppUpdate;
    r.path = a[1];
  } else if (n == 2 && a[0] == "--online-window") {
    r.kind = RoleKind::OnlineWindow;
    r.path = a[1];
  } else {
    r.kind = RoleKind::Desktop;
    // `--updated` without a plan is an ordinary start with updatedPlan unset.
    if (n == 2 && a[0] == "--updated") r.updatedPlan = a[1];
  }
  return r;
}

}  // namespace kestrova
