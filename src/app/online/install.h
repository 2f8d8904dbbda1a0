#pragma once
// The online feature's one place of wiring (the online viewer's window, its saves and invites,
// the connection check): its state, its state part and sign-out observer, and what the shell and
// the features' list need of it (every member required).
#include "core/seam.h"
#include "core/error.h"
#include "core/model.h"
#include "webview/bindings.h"

namespace kestrova {

class App;

struct OnlineFeature {
  Seam<Status()> closeOnline;  // the close decision's: every online window
  Seam<Status(webview::Bindings&)> bind;
};

// The connection check's state, before anything reaches it.
void MakeOnlineState(App& app);
// The job runner's: whether a CT job's study is reserved by an online save, and its commit
// beside the online saves.
bool ReservedOnlineCT(const core::Job& job);
// The downloads': the record folder reserved for a job being queued.
std::string ReservedOnlineRecordFolder(const core::Job& job);
Status CommitCTWithOnlineSaves(const std::filesystem::path& stage, const core::Job& job);
OnlineFeature InstallOnline(App& app);

}  // namespace kestrova
