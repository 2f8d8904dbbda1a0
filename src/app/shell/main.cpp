// The entry: the command line chooses exactly one role.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/documents/image_copies.h"
#include "app/update/app_update.h"
#include "app/shell/desktop_start.h"
#include "app/import/imported_study.h"
#include "app/online/probe.h"
#include "app/online/window.h"
#include "app/shell/roles.h"
#include "app/library/uninstaller.h"
#include "optical/worker.h"
#include "platform/arguments.h"
#include "platform/dialogs.h"
#include "platform/init.h"
#include "prerequisites/run.h"

namespace {

// A role whose feature is not part of this build (the prerequisite roles on Linux).
int unavailable(const char* text, int code) {
  // The text goes to stderr and the code is handed back unchanged, so main can return the call's
  // result directly as the exit code.
  std::fprintf(stderr, "%s\n", text);
  return code;
}

// The uninstaller removes an imported study and an image's marked-up copies only after their own
// proofs.
kestrova::UninstallOptions uninstallOptions() {
  // Both callbacks only ask for a proof and reduce it to success or failure. The proven value of
  // validateImportedStudy is dropped, while its error is passed on whole.
  kestrova::UninstallOptions o;
  o.validateImportedStudy = [](const kestrova::core::Study& s) -> kestrova::Status {
    if (auto p = kestrova::validateImportedStudy(s); !p) return kestrova::Fail(std::move(p.error()));
    return kestrova::Ok();
  };
  o.imageCopiesProven = [](const kestrova::core::Study& s) { return kestrova::imageEditsDir(false, s).has_value(); };
  return o;
}

}  // namespace

// InitProcess runs before the arguments are read, and the role is fixed before any feature starts.
// The probe and the uninstaller exit with 0 on success and 1 on failure; an unavailable
// prerequisite role exits with 2; the other roles return their own codes.
int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  const std::vector<std::string> args = kestrova::platform::ProgramArguments(argc, argv);
  const kestrova::Role role = kestrova::SelectRole(args);
  using kestrova::RoleKind;
  switch (role.kind) {
    case RoleKind::DiscWorker:
      return kestrova::optical::discWorkerMain(role.args);
    case RoleKind::Prerequisites:
      if constexpr (!kestrova::prerequisites::kRolesAvailable)
        return unavailable("Проверка компонентов недоступна в этой сборке Kestrova", 2);
      // This return stands outside the `if constexpr`, so Run must be declared even in builds
      // where the roles are unavailable.
      return kestrova::prerequisites::Run(role.install, std::cout, role.path);
    case RoleKind::OnlineProbe:
      if (auto st = kestrova::runOnlineProbe(role.path); !st) {
        // The probe reports on stderr, whereas the uninstaller below shows its error in a dialog.
        std::fprintf(stderr, "%s\n", st.error().Message().c_str());
        return 1;
      }
      return 0;
    case RoleKind::UninstallPatientFiles:
      if (auto st = kestrova::uninstallPatients(uninstallOptions()); !st) {
        kestrova::platform::ShowStartupError(st.error());
        return 1;
      }
      return 0;
    case RoleKind::ApplyAppUpdate:
      return kestrova::applyAppUpdate(role.path);
    case RoleKind::OnlineWindow:
      return kestrova::onlineWindowRole(role.path);
    case RoleKind::Desktop:
      return kestrova::runDesktop(role.updatedPlan);
  }
  // Every listed role returns from the switch, so a new RoleKind without a case would end here
  // silently with success.
  return 0;
}
