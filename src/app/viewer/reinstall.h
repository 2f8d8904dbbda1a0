#pragma once
// Reinstalling a viewer version: a viewer job marked `reinstall` whose unpacked copy is swapped
// with the installed folder. The old copy waits in the work folder's `previous` until the new
// one is registered, and every later step first repairs a swap that a crash interrupted.
#include <filesystem>
#include <string>

#include "app/library/recovery.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/locks.h"
#include "core/model.h"

namespace kestrova {

class App;

inline constexpr std::string_view kPreviousFolderName = "previous";

// The checks of a reinstall and its job (not yet queued).
Result<core::Job> replacementJob(const core::Library& library, const core::Package& package, core::TimePoint now);
// The folder's marker is this reinstall's result.
bool isViewerReplacement(const std::filesystem::path& folder, const core::Job& job);
// Finishes or rolls back a swap that was interrupted.
Status recoverViewerReplacement(const core::Job& job);
// The swap of a staged version into place, its registration and the clean-up; holds
// `viewerMu` (waiting for it) throughout.
Status commitViewerReplacement(const JobStorage& env, core::NamedMutex& viewerMu, const Context& ctx,
                               const std::filesystem::path& stage, const core::Job& job);
// The hooks the job functions use for reinstall jobs.
ViewerReplacementHooks ViewerReplacement();

// Bound: queues the reinstall of an installed version; data is the new job's id.
Result<Json> ReinstallViewer(App& app, const std::string& id, bool confirmed);

}  // namespace kestrova
