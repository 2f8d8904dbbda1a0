/*
 * Keeps a locked table of named functions and checks a page's message and arguments before one
 * runs. ParsePageMessage makes the JSON, then Answer finds the name, checks the argument count and
 * runs the function; Call wraps Answer for callers that want plain JSON. The lock covers only
 * table access, so bound functions may run concurrently.
 */
#include "webview/bindings.h"

namespace kestrova::webview {

Status Bindings::Add(std::string name, Binding binding) {
  if (name.empty()) return Fail(Error::Invalid("binding name is empty"));
  if (!binding.call) return Fail(Error::Invalid("only functions can be bound"));
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insert, so two threads cannot both register one name.
  if (map_.contains(name)) return Fail(Error::Invalid(fmt::format("binding already exists: {}", name)));
  map_.emplace(std::move(name), std::move(binding));
  return Ok();
}

bool Bindings::Has(std::string_view name) const {
  std::lock_guard lock(mu_);
  return map_.find(name) != map_.end();
}

std::vector<std::string> Bindings::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(map_.size());
  for (const auto& [name, _] : map_) names.push_back(name);
  return names;
}

Result<Json> Bindings::Call(std::string_view name, const Json& args) const {
  auto answer = Answer(name, args);
  if (!answer) return Fail(std::move(answer.error()));
  return answer->Value();
}

Result<EventPayload> Bindings::Answer(std::string_view name, const Json& args) const {
  Binding binding;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return Fail(Error::NotFound(fmt::format("unknown method: {}", name)));
    binding = it->second;  // called outside the lock: a call may take long
  }
  static const Json kNone = Json::array();
  const Json& list = args.is_null() ? kNone : args;
  if (!list.is_array()) return Fail(Error::Invalid(std::string(kArgumentsMismatch)));
  const std::size_t n = list.size();
  // With 3 params, a variadic binding takes 2 or more arguments. Adding to n avoids the unsigned
  // wrap that params - 1 would give at 0.
  const bool fits = binding.variadic ? n + 1 >= binding.params : n == binding.params;
  if (!fits) return Fail(Error::Invalid(std::string(kArgumentsMismatch)));
  return binding.call(list);
}

namespace {

// Counted on the text, so that nothing recurses over a message before it is known to be shallow.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inText = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inText) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inText = false;
    } else if (c == '"') {
      inText = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Json ParsePageMessage(const std::string& text, std::string_view argsKey) {
  if (nestingWithin(text, kMaxMessageNesting)) return Json::parse(text);
  // Members of the top object are at depth 1 and stay, so a call's id and name survive for the
  // reply; deeper values are dropped.
  Json message = Json::parse(text, [](int depth, Json::parse_event_t, Json&) { return depth < 2; });
  // Without this, stripped arguments could look like an empty array and fit a function that takes
  // none.
  if (message.is_object()) message[std::string(argsKey)] = "nested too deep";
  return message;
}

}  // namespace kestrova::webview
