/*
 * Builds and checks the text keys of accounts and studies, and copies a library without its
 * studies and jobs.
 */
#include "core/model.h"

#include <fmt/format.h>

namespace kestrova::core {

std::string Account::Key() const { return kind + "-" + std::to_string(id); }

bool ValidAccountKey(std::string_view key) {
  std::string_view rest;
  if (key.starts_with("doctor-"))
    rest = key.substr(7);
  else if (key.starts_with("clinic-"))
    rest = key.substr(7);
  else
    return false;
  // Rejects "doctor-", "doctor-0" and "clinic-07"; the number of digits has no upper limit.
  if (rest.empty() || rest[0] < '1' || rest[0] > '9') return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string StudyKey(std::string_view owner, std::int64_t fileId, std::string_view revision) {
  return fmt::format("{}-{}-{}", owner, fileId, revision);
}

// The two lists already in `to` stay as they were, not cleared. A new Library field must be added
// here by hand.
void CopyAllButLists(const Library& from, Library& to) {
  to.viewerRemoval = from.viewerRemoval;
  to.schema = from.schema;
  to.settings = from.settings;
  to.account = from.account;
  to.viewers = from.viewers;
  to.running = from.running;
  to.device = from.device;
  to.online = from.online;
}

}  // namespace kestrova::core
