#pragma once
// The setup check behind the page's reminder: how many installed Romexis versions can really be
// started, and the user's choice not to be reminded.
#include "app/shell/app.h"
#include "core/model.h"

namespace kestrova {

// The installed versions whose folder still holds a viewer home reached without links and that
// no unfinished removal names.
int usableViewerCount(const core::Library& lib);

// Data {installed: usableViewerCount}; never fails.
Result<Json> CheckViewerSetup(App& app);
// Stores settings.hideViewerReminder and pushes `state`.
Result<Json> SetViewerReminderHidden(App& app, bool hidden);

// Registers CheckViewerSetup and SetViewerReminderHidden.
Status RegisterViewerSetup(App& app, webview::Bindings& table);

}  // namespace kestrova
