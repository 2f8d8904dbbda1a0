#pragma once
// The files of an update attempt that the program, the update helper and the new build read
// from one another: the plan, the helper's step, the "ready" markers and the result.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/model.h"
#include "platform/process.h"

namespace kestrova::updater {

inline constexpr std::string_view kReady = "ready";
inline constexpr std::size_t kMaxPlanBytes = 16384;

struct Plan {
  std::filesystem::path target;  // the program file to replace
  std::string oldHash;
  core::Package package;
  core::Running parent;  // pid and created only
  bool operator==(const Plan&) const = default;
};

// result.json: the last outcome, for the page of the next start.
struct UpdateResult {
  bool success = false;
  std::string message;
  bool operator==(const UpdateResult&) const = default;
};
Json ToJson(const UpdateResult& r);
Result<UpdateResult> DecodeResult(std::string_view bytes);

// Where the helper is once the program has committed (`helper-step.json` in the attempt
// folder), so that a helper started again on the same plan resumes there instead of leaving
// a half-replaced program behind.
inline constexpr std::string_view kStepReplace = "replace";    // backup, new copy, move
inline constexpr std::string_view kStepLaunch = "launch";      // the new build was started
inline constexpr std::string_view kStepRollback = "rollback";  // the backup goes back
inline constexpr std::string_view kStepDone = "done";          // the outcome is recorded
struct HelperStep {
  std::string step;
  platform::ProcessIdentity helper;  // the helper that wrote it
  platform::ProcessIdentity child;   // launch: the new build's process
  std::string error;                 // rollback: why the new build was given up
  bool operator==(const HelperStep&) const = default;
};

// A plan's bytes as they stand, before its fields are judged: fails for more than 16 KiB, for
// what is not JSON and for what is not an object.
Result<Plan> DecodePlan(std::string_view bytes);
std::string EncodePlan(const Plan& plan);

// A step's bytes: fails with "Некорректный запрос обновления" unless every field has its type
// and the step is one of the four.
Result<HelperStep> DecodeStep(std::string_view bytes);
std::string EncodeStep(const HelperStep& step);

// A marker counts only when it is exactly "ready".
inline bool MarkerReady(std::string_view bytes) { return bytes == kReady; }

}  // namespace kestrova::updater
