#pragma once
// The viewer's patient text file: an INI-like file beside the DICOM volume that names the
// patient. Read from discs and imports in whatever encoding they come; written by us as UTF-8
// with a byte-order mark and CR LF lines.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/model.h"

namespace kestrova::core {

inline constexpr std::size_t kPatientFileReadLimit = 65536;
inline constexpr std::string_view kStudyPatientFileName = ".ks-viewer-patient.txt";
inline constexpr std::string_view kDiscPatientFileName = "patient.txt";

struct PatientText {
  std::string familyName;
  std::string firstName;
  std::string birthDate;
};

// The file's bytes as text: UTF-16 by its byte-order mark, else UTF-8 when valid (a leading
// mark dropped), else Windows-1251.
std::string DecodePatientBytes(std::string_view bytes);

// The three keys of [PATIENT] in decoded text; later values win, other keys and sections are
// ignored.
PatientText ParsePatientText(std::string_view text);

// A birth date given as YYYYMMDD, YYYY-MM-DD or DD.MM.YYYY, written as YYYY-MM-DD; empty when
// no form fits or the day does not exist.
std::string NormalizeBirthDate(std::string_view value);

struct Patient {
  std::string name;   // display form: words joined by single spaces, no control characters
  std::string birth;  // YYYY-MM-DD or empty
};

// Reads at most the first 64 KiB of `path`. Never fails: an unreadable file gives two empty
// strings.
Patient RomexisPatient(const std::filesystem::path& path);

// The form written for a library study: FAMILYNAME (first word), FIRST_NAME (the rest),
// BIRTH_DATE (without hyphens).
std::string StudyPatientFile(std::string_view name, std::string_view birth);
// The form written for a disc launch: FAMILYNAME (all words), BIRTH_DATE; no FIRST_NAME line.
std::string DiscPatientFile(std::string_view name, std::string_view birth);

// Confirms an imported study's files before a patient file is generated for it.
using ImportedStudyCheck = std::function<Status(const Study&)>;

// The patient file to give the viewer for a library study: its own usable file, or for an
// imported study a freshly written `.ks-viewer-patient.txt` from its current record.
Result<std::filesystem::path> viewerStudyTXT(Study study, const ImportedStudyCheck& validateImportedStudy);

}  // namespace kestrova::core
