#pragma once
// One data folder used by several accounts in turn: a study belongs to the account that made it,
// and another account may use the same local copy only while the service shows that account the
// same record with the same file. The right is kept per account in the study's `access` entries;
// the check with the service is the shell's (shell/shared_library.h).
#include <cstdint>
#include <optional>

#include "core/model.h"

namespace kestrova {

inline constexpr const char* kStudyUnavailableText = "Исследование недоступно этому аккаунту";

// The gate on a snapshot: the owner, or an account whose access entry lists the study's file.
bool studyAccessible(const std::optional<core::Account>& account, const core::Study& study);
// The study as `account` sees it: another owner's study carries the account's view of the
// record; `shared` tells whether any other account has access; `access` never leaves.
core::Study studyForAccount(const std::optional<core::Account>& account, core::Study study);
// The record lists the file.
bool recordListsFile(const core::Record& record, std::int64_t fileId);

}  // namespace kestrova
