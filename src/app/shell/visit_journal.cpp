/*
 * Turns the list of pending visits into the journal's JSON text and back. Decoding checks the
 * schema and the event count, then the fields, types and ranges of the entries, and gives up on
 * the whole journal at the first bad one, so the caller gets the complete list or none. Encoding
 * checks nothing: a list must already be within the decoder's limits to be readable again.
 */
#include "app/shell/visit_journal.h"

#include <set>

#include "core/crypto.h"
#include "core/json.h"
#include "core/timestamp.h"

namespace kestrova {

namespace {

// The zero time point stands for no attempt yet, written as the unset time.
std::string formatAttempt(core::TimePoint t) {
  return t == core::TimePoint{} ? core::Time().Format() : core::Time::At(t).Format();
}

Json toJson(const pendingVisit& p) {
  Json actor = Json::object();
  actor["kind"] = p.actor.kind;
  actor["accountId"] = p.actor.accountId;
  actor["device"] = p.actor.device;
  Json j = Json::object();
  j["actor"] = actor;
  // fromJson reads visitId, mode and appVersion back out of this object.
  j["event"] = client::ToJson(p.event);
  j["attempts"] = p.attempts;
  j["nextAttempt"] = formatAttempt(p.nextAttempt);
  return j;
}

// Every field must be present with its type; anything else is not a trustworthy entry.
std::optional<pendingVisit> fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto str = [](const Json& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto a = j.find("actor");
  auto e = j.find("event");
  auto n = j.find("attempts");
  if (a == j.end() || !a->is_object() || e == j.end() || !e->is_object() || n == j.end() || !n->is_number_integer())
    return std::nullopt;
  pendingVisit p;
  auto kind = str(*a, "kind");
  auto device = str(*a, "device");
  auto id = a->find("accountId");
  if (!kind || !device || id == a->end() || !id->is_number_integer()) return std::nullopt;
  p.actor = {*kind, id->get<std::int64_t>(), *device};
  auto vid = str(*e, "visitId");
  auto mode = str(*e, "mode");
  auto ver = str(*e, "appVersion");
  if (!vid || !mode || !ver) return std::nullopt;
  p.event = {*vid, *mode, *ver};
  const auto attempts = n->get<std::int64_t>();
  // Checked as 64 bits before the narrowing to int, so a huge number cannot wrap into the range.
  // 32 is accepted, 33 rejects the journal.
  if (attempts < 0 || attempts > kVisitMaxAttempts) return std::nullopt;
  p.attempts = static_cast<int>(attempts);
  auto next = str(j, "nextAttempt");
  if (!next) return std::nullopt;
  auto t = core::Time::Parse(*next);
  if (!t) return std::nullopt;
  // Mirrors formatAttempt: the unset time comes back as the zero time point, which is due at once.
  p.nextAttempt = t->IsSet() ? t->Instant() : core::TimePoint{};
  if (!p.actor.valid() || !p.event.Valid()) return std::nullopt;
  return p;
}

}  // namespace

bool visitActor::valid() const { return (kind == "doctor" || kind == "clinic") && accountId > 0 && core::IsHexID(device); }

// Leaves the device out: kind "clinic" with account 17 gives "clinic-17".
std::string visitActor::key() const { return kind + "-" + std::to_string(accountId); }

std::optional<std::vector<pendingVisit>> decodeVisitJournal(std::string_view bytes) {
  try {
    const Json j = Json::parse(bytes);
    if (!j.is_object()) return std::nullopt;
    auto schema = j.find("schema");
    auto events = j.find("events");
    // The type is tested before get, and a missing key before both, so the order of these
    // conditions matters.
    if (schema == j.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1) return std::nullopt;
    if (events == j.end() || !events->is_array() || events->size() > kVisitJournalMaxEvents) return std::nullopt;
    std::vector<pendingVisit> out;
    std::set<std::string> ids;
    for (const auto& e : *events) {
      auto p = fromJson(e);
      // A repeated visit id rejects the journal because the tracker finds its entries by that id
      // alone.
      if (!p || !ids.insert(p->event.visitId).second) return std::nullopt;
      out.push_back(std::move(*p));
    }
    return out;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string encodeVisitJournal(const std::vector<pendingVisit>& pending) {
  Json events = Json::array();
  for (const auto& p : pending) events.push_back(toJson(p));
  Json j = Json::object();
  j["schema"] = 1;
  j["events"] = std::move(events);
  return j.dump();
}

}  // namespace kestrova
