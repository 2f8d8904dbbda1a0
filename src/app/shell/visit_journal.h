#pragma once
// visit-delivery.json: the visits that wait for delivery, as the tracker writes and reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "core/clock.h"

namespace kestrova {

inline constexpr const char* kVisitJournalFile = "visit-delivery.json";
inline constexpr std::size_t kVisitJournalMaxEvents = 4096;
inline constexpr std::uintmax_t kVisitJournalMaxBytes = 2 * 1024 * 1024;
inline constexpr int kVisitMaxAttempts = 32;

struct visitActor {
  std::string kind;  // "doctor" or "clinic"
  std::int64_t accountId = 0;
  std::string device;  // the library's installation id
  bool valid() const;
  std::string key() const;
  bool operator==(const visitActor&) const = default;
};

struct pendingVisit {
  visitActor actor;
  client::Visit event;
  int attempts = 0;
  core::TimePoint nextAttempt{};  // the zero time: due at once
  bool operator==(const pendingVisit&) const = default;
};

// The journal's bytes; none when they cannot be trusted (not schema 1, too many events, an
// entry without every field in its type, an invalid actor or event, a visit id twice).
std::optional<std::vector<pendingVisit>> decodeVisitJournal(std::string_view bytes);
std::string encodeVisitJournal(const std::vector<pendingVisit>& pending);

}  // namespace kestrova
