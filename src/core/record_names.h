#pragma once
// How the files of a patient record are named on disk: the patient and birth-date parts of a
// name and the stored name of a single-file attachment.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/model.h"

namespace kestrova::core {

inline constexpr std::string_view kNoBirthDate = "без даты рождения";

// The record's name made safe as a Windows file name: separators and control or format
// characters become spaces, at most 80 UTF-16 units, never empty, never a reserved device name.
std::string PatientNamePart(std::string_view name);
// The birth date as DD.MM.YYYY, or "без даты рождения" when it does not read.
std::string BirthDatePart(std::string_view birth);

// The stored name of a single-file attachment with extension `ext` (without its dot, compared
// exactly): images are named after the patient, documents "file." + ext.
Result<std::string> AttachmentFilename(std::int64_t fileId, std::string_view ext, const Record& record);

}  // namespace kestrova::core
