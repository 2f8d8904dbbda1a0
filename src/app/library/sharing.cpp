#include "app/library/sharing.h"

#include <algorithm>

namespace kestrova {

bool recordListsFile(const core::Record& record, std::int64_t fileId) {
  return std::ranges::any_of(record.files, [&](const core::File& f) { return f.id == fileId; });
}

bool studyAccessible(const std::optional<core::Account>& account, const core::Study& study) {
  if (!account) return false;
  const std::string key = account->Key();
  if (study.owner == key) return true;
  auto it = study.access.find(key);
  if (it == study.access.end()) return false;
  const core::Record& seen = it->second.record;
  return seen.id > 0 && seen.id == study.record.id && study.fileId > 0 && recordListsFile(seen, study.fileId);
}

core::Study studyForAccount(const std::optional<core::Account>& account, core::Study study) {
  if (account && study.owner != account->Key()) {
    if (auto it = study.access.find(account->Key()); it != study.access.end()) study.record = it->second.record;
    study.serverDeleted = false;
  }
  study.shared = !study.access.empty();
  study.access.clear();
  return study;
}

}  // namespace kestrova
