/*
 * Converts the records of an update attempt between structs and JSON; helper.cpp does the file
 * access for the plan and the step. The decoders differ in strictness: DecodeResult and DecodeStep
 * refuse a missing or mistyped required field, while DecodePlan leaves a bad target or oldHash
 * empty for ReadPlan to refuse. Each encoder writes the fields its decoder looks for, so both
 * sides must change together.
 */
#include "updater/handshake.h"

#include <limits>

#include "core/paths.h"

namespace kestrova::updater {

namespace {

Json identityJson(const platform::ProcessIdentity& id) { return Json{{"pid", id.pid}, {"created", id.created}}; }

bool readIdentity(const Json& j, platform::ProcessIdentity& out) {
  if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_unsigned() || !j.contains("created") ||
      !j["created"].is_number_unsigned())
    return false;
  // A pid beyond 32 bits is no process's; cut down it would name another one.
  const auto pid = j["pid"].get<std::uint64_t>();
  // For example, 4294967300 would be cut to 4.
  if (pid > std::numeric_limits<std::uint32_t>::max()) return false;
  out.pid = static_cast<std::uint32_t>(pid);
  out.created = j["created"].get<std::uint64_t>();
  return true;
}

}  // namespace

Json ToJson(const UpdateResult& r) { return Json{{"success", r.success}, {"message", r.message}}; }

Result<UpdateResult> DecodeResult(std::string_view bytes) {
  try {
    const Json j = Json::parse(bytes);
    if (!j.is_object() || !j.contains("success") || !j["success"].is_boolean() || !j.contains("message") ||
        !j["message"].is_string())
      return Fail(Error::Invalid("Некорректный результат обновления"));
    return UpdateResult{j["success"].get<bool>(), j["message"].get<std::string>()};
  } catch (const std::exception&) {
    return Fail(Error::Invalid("Некорректный результат обновления"));
  }
}

Result<Plan> DecodePlan(std::string_view bytes) {
  // Checked before parsing, so oversized input costs no parse: 16384 bytes pass, 16385 do not.
  if (bytes.size() > kMaxPlanBytes) return Fail(Error::Invalid("Некорректный запрос обновления"));
  Json j;
  try {
    j = Json::parse(bytes);
  } catch (const std::exception& e) {
    return Fail(Error::Invalid(e.what()));
  }
  Plan plan;
  if (!j.is_object()) return Fail(Error::Invalid("Недопустимое приложение для замены"));
  // A bad field does not fail here, because ReportFailure in helper.cpp still needs the plan to
  // report its refusal; checkPlan there refuses an empty target or hash.
  if (j.contains("target") && j["target"].is_string()) plan.target = core::PathFromUtf8(j["target"].get<std::string>());
  if (j.contains("oldHash") && j["oldHash"].is_string()) plan.oldHash = j["oldHash"].get<std::string>();
  if (j.contains("package")) core::FromJson(j["package"], plan.package);
  if (j.contains("parent")) {
    // Only the parent's identity is the plan's: the rest of a process record would be kept
    // here and lost when the plan is written again.
    core::Running parent;
    core::FromJson(j["parent"], parent);
    plan.parent.pid = parent.pid;
    plan.parent.created = parent.created;
  }
  return plan;
}

std::string EncodePlan(const Plan& plan) {
  // A fresh record carries only pid and created, the two fields that DecodePlan takes back.
  core::Running parent;
  parent.pid = plan.parent.pid;
  parent.created = plan.parent.created;
  const Json j{{"target", core::Utf8Of(plan.target)},
               {"oldHash", plan.oldHash},
               {"package", core::ToJson(plan.package)},
               {"parent", core::ToJson(parent)}};
  return j.dump();
}

Result<HelperStep> DecodeStep(std::string_view bytes) {
  const Error bad = Error::Invalid("Некорректный запрос обновления");
  Json j;
  try {
    j = Json::parse(bytes);
  } catch (const std::exception&) {
    return Fail(bad);
  }
  HelperStep s;
  if (!j.is_object() || !j.contains("step") || !j["step"].is_string() || !j.contains("helper") ||
      !readIdentity(j["helper"], s.helper))
    return Fail(bad);
  s.step = j["step"].get<std::string>();
  // resume in helper.cpp has no branch for an unknown step and would act on the program file's
  // hash alone, so a new step name needs a change in both places.
  if (s.step != kStepReplace && s.step != kStepLaunch && s.step != kStepRollback && s.step != kStepDone)
    return Fail(bad);
  // An absent child is accepted, a malformed one is not. A creation time with pid 0 is dropped
  // below, so the step stays equal after being written and read again.
  if (j.contains("child") && !readIdentity(j["child"], s.child)) return Fail(bad);
  // A child without a process id is no child, as the step is written.
  if (s.child.pid == 0) s.child = {};
  if (j.contains("error")) {
    if (!j["error"].is_string()) return Fail(bad);
    s.error = j["error"].get<std::string>();
  }
  return s;
}

std::string EncodeStep(const HelperStep& s) {
  Json j{{"step", s.step}, {"helper", identityJson(s.helper)}};
  // DecodeStep gives an absent child or error its empty default, so leaving them out loses
  // nothing.
  if (s.child.pid != 0) j["child"] = identityJson(s.child);
  if (!s.error.empty()) j["error"] = s.error;
  return j.dump();
}

}  // namespace kestrova::updater
