/*
 * Wires discs and CT imports into the application and does no import work itself. MakeImportState
 * builds the disc session; the state part, the removal callback and the other functions handed out
 * here reach it later through the App, so the session must exist before the first of them uses it.
 * They hold the App by reference or pointer, not by ownership, so it has to outlive them. The
 * binding functions register their tables in turn and stop at the first failure, whose status goes
 * back to the caller.
 */
#include "app/import/install.h"

#include <memory>

#include "app/import/batches.h"
#include "app/import/disc.h"
#include "app/import/disc_copy.h"
#include "app/import/disc_open.h"
#include "app/import/disc_state.h"
#include "app/import/imported_records.h"
#include "app/import/imported_study.h"
#include "app/library/sharing.h"
#include "app/shell/app.h"

namespace kestrova {

void MakeImportState(App& app) {
  App* a = &app;
  app.disc = std::make_unique<discSession>(DiscDeps{
      .store = a->Store(),
      .ctx = a->ctx,
      .pageReady = a->uiReady,
      .event = [a](const std::string& name, const Json& payload) { a->emitEvent(name, payload); }});
}

ViewerOpenOptions ImportedStudyOpening() {
  ViewerOpenOptions o;
  o.ownStudy = [](App& a, const std::string& key) { return ownStudy(*a.library, key); };
  o.validateImportedStudy = [](const core::Study& s) -> Status {
    // The validation returns a result of its own kind, while the viewer opening wants a bare
    // Status, so just the error is carried over.
    if (auto p = validateImportedStudy(s); !p) return Fail(std::move(p.error()));
    return Ok();
  };
  return o;
}

RemoveImportedFunc ImportedStudyRemoval() { return removeImportedStudy; }

std::function<void(const std::string& key)> DiscStudyRemoved(App& app) {
  return [&app](const std::string& key) { app.disc->StudyDeleted(key); };
}

ImportFeature InstallImport(App& app) {
  app.stateParts.push_back([&app](const core::Library& lib, Json& state) {
    // Signed out, the key is an empty string and the session is still asked, so the state has a
    // `disc` entry either way.
    const std::string key = lib.account ? lib.account->Key() : std::string();
    state["disc"] = app.disc->ForAccount(key);
  });
  // Once the tokens are gone the disc operation cannot go on.
  app.signOutObservers.Add(SignOutStage::TokensForgotten, [&app] {
    (void)CancelDisc(app);  // nothing running is no failure of the sign-out
    return Ok();
  });
  return {
      .discActive = [&app] { return discActive(app); },
      .cancelDisc = [&app] { (void)CancelDisc(app); },  // the program goes whatever it answers
      .discIdle = [&app]() -> Status {
        if (discActive(app)) return Fail(Error("Сначала завершите или отмените операцию с диском"));
        return Ok();
      },
      .recoverDisc =
          [&app] {
            // Answers Ok whatever the two calls come to, so the caller never sees this recovery
            // step as failed.
            recoverDisc(app);
            recoverDiscViewers(app);
            return Ok();
          },
      .bindDiscOpen = [&app](webview::Bindings& table) { return RegisterDiscOpen(app, table, ImportedStudyOpening()); },
      .bindImports =
          [&app](webview::Bindings& table) {
            if (auto s = RegisterImportedRecords(app, table); !s) return s;
            if (auto s = RegisterImportBatch(app, table); !s) return s;
            if (auto s = RegisterDisc(app, table); !s) return s;
            return RegisterDiscCopy(app, table);
          },
  };
}

}  // namespace kestrova
