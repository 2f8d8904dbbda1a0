#pragma once
// The patient data of an imported card: how its name and birth date are chosen from its files,
// what counts as a readable name, how the user's edits are checked and normalised, and the
// edit itself, which changes only the library (never the study's files).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app.h"
#include "app/shell/reply.h"
#include "core/error.h"
#include "core/json.h"

namespace kestrova {

inline constexpr const char* kImportedCTName = "Импортированный КТ";
inline constexpr std::size_t kMaxImportedRecordKeys = 1000;

// The edit sent by the page; an absent field keeps the record's value.
struct ImportedRecordPatch {
  std::optional<std::string> name, phone, birth, date, time, doctor, center, note;

  bool Empty() const;
};

// The page's object: absent or null keys stay absent; a value that is not text fails with the
// field text.
Result<ImportedRecordPatch> importedRecordPatchFromJson(const Json& patch);

// Checks the present fields and normalises them in place (also the name and birth entered
// before a disc copy).
Status validateImportedRecordPatch(ImportedRecordPatch& patch);

// The words of a readable patient name joined by single spaces; empty when it is not readable.
std::string readablePatientName(std::string_view text);

struct importedPatientInfo {
  std::string name;
  std::string birth;  // YYYY-MM-DD or empty
};

// The name and birth of an imported CT: the patient text file, then the DICOM file, then the
// volume file's name, then the default name. `text` may be empty.
importedPatientInfo importedPatient(const std::filesystem::path& volume, const std::filesystem::path& text);

// Bound: writes the edit into every listed study of `owner`'s imported card, all or none.
Result<Json> UpdateImportedRecord(App& app, const std::string& owner, const Json& keys, const Json& patch);

// Registers UpdateImportedRecord.
Status RegisterImportedRecords(App& app, webview::Bindings& table);

}  // namespace kestrova
