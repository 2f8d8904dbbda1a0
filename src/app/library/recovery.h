#pragma once
// Proving and registering a job's result, removing a job's work folder, and the repair of
// interrupted jobs and of the default viewer at start.
#include <functional>

#include "core/clock.h"
#include "core/error.h"
#include "core/model.h"
#include "core/store.h"

namespace kestrova {

// The reinstall of a viewer version swaps folders; until that exists nothing is to recover.
struct ViewerReplacementHooks {
  std::function<Status(const core::Job&)> recover;       // finishes or rolls back a swap
  std::function<bool(const core::Job&)> isReplacement;  // the location holds this reinstall's result
};

// What the job functions work on: the library and the hooks of other features.
struct JobStorage {
  core::Store& store;
  ViewerReplacementHooks viewer;
};

// True when the job's result stands proved at its place and is (now) in the library.
Result<bool> registerArtifact(const JobStorage& env, const core::Job& job);
Status cleanJobTemp(const JobStorage& env, const core::Job& job);
// Finishes or rolls back interrupted jobs and removes orphaned work folders; failures leave
// the folder concerned for the next start.
void recoverJobs(const JobStorage& env);
// A deletion killed after its last marker left the copy's folder empty: the folder and the
// library entry go.
void finishInterruptedDeletions(core::Store& store);
// A single installed version with no default becomes the default.
Status recoverDefaultViewer(core::Store& store);

// The library's removal of this viewer package has not finished.
bool viewerUnderRemoval(const core::Library& library, const std::string& packageId);

}  // namespace kestrova
