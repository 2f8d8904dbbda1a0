/*
 * Picks a name and birth date for an imported CT out of its files, and applies the user's later
 * edits to the library's records. An edit passes through three stages: JSON becomes a patch of
 * optional fields, the patch is checked and normalised in place, and a single store update writes
 * it into the listed studies. The check must come before the write, because the update copies the
 * values as they stand. Names found in files and names typed by the user go through the same
 * readability test. The page is notified only after the update has succeeded.
 */
#include "app/import/imported_records.h"

#include <algorithm>
#include <array>
#include <set>


#include "app/shell/reply.h"
#include "core/dicom.h"
#include "core/paths.h"
#include "core/romexis_patient.h"
#include "core/text_encoding.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoCard = "Не выбрана импортированная карточка";
constexpr const char* kBadText = "Поле содержит слишком длинный или некорректный текст";
constexpr const char* kControlChars = "Недопустимые управляющие символы";
constexpr const char* kNothingToSave = "Нет изменений для сохранения";
constexpr const char* kUnreadableName = "Укажите читаемое ФИО пациента без вопросительных знаков";
constexpr const char* kBadDate = "Укажите корректную дату";
constexpr const char* kBadTime = "Укажите время в формате ЧЧ:ММ";
constexpr const char* kBadKeys = "Некорректный список снимков";
constexpr const char* kRecordAccountChanged = "Аккаунт изменился. Откройте карточку заново";
constexpr const char* kNotOwnImported = "Изменять можно только собственные импортированные карточки";
constexpr const char* kCardChanged = "Состав карточки изменился. Откройте её заново";

// One row per editable field. The member pointer lets a loop reach the field in any patch, so
// parsing, checking and the emptiness test share this table. The limit counts code points, not
// bytes.
struct fieldRule {
  const char* key;
  std::optional<std::string> ImportedRecordPatch::*field;
  std::size_t limit;
  bool multiline;  // line feed and tab allowed
};

// UpdateImportedRecord copies the fields one by one and does not use this table, so a new field
// needs a row here and a line there. The limits for date and time equal their longest valid forms,
// 10 for YYYY-MM-DD and 5 for HH:MM.
constexpr std::array<fieldRule, 8> kFields = {{
    {"name", &ImportedRecordPatch::name, 300, false},
    {"phone", &ImportedRecordPatch::phone, 64, false},
    {"birth", &ImportedRecordPatch::birth, 10, false},
    {"date", &ImportedRecordPatch::date, 10, false},
    {"time", &ImportedRecordPatch::time, 5, false},
    {"doctor", &ImportedRecordPatch::doctor, 300, false},
    {"center", &ImportedRecordPatch::center, 300, false},
    {"note", &ImportedRecordPatch::note, 10000, true},
}};

// The code points of valid UTF-8 text; core::kBadUtf8 marks an invalid sequence.
std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  // NextCodePoint moves `i` itself, which is why the loop has no step of its own.
  for (std::size_t i = 0; i < text.size();) out.push_back(core::NextCodePoint(text, i));
  return out;
}

// Covers both control ranges and DEL: 0x00 to 0x1F and 0x7F to 0x9F.
bool latin1Control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// CR LF becomes LF, then white space goes from both ends.
std::string normalised(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly followed by LF is dropped. A lone CR inside the text stays and is later
    // refused as a control character.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s.push_back(text[i]);
  }
  // Trimming needs whole code points, so invalid text goes back untrimmed and the caller's own
  // UTF-8 check refuses it.
  if (!core::IsValidUtf8(s)) return s;
  // From the first code point that is not white space to the end of the last one.
  std::size_t begin = s.size(), end = 0;
  // `begin` settles at the first visible code point, while `end` moves past every later one. For
  // two spaces, "ab" and one space, begin is 2 and end is 4, so two bytes are kept. Text of white
  // space alone leaves begin above or equal to end and gives an empty string.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (core::IsWhiteSpace(core::NextCodePoint(s, i))) continue;
    begin = std::min(begin, start);
    end = i;
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

bool digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and has no overflow check; the callers test the characters first and pass at
// most four of them.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// YYYY-MM-DD of a day that exists, year above 0.
bool validDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  const auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  const int year = number(y), month = number(m), day = number(d);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400. 2024-02-29 passes, whereas 1900-02-29 gets
  // a last day of 28 and fails.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
  return day <= last;
}

// H:MM or HH:MM within a day.
bool validTime(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const auto h = s.substr(0, colon), m = s.substr(colon + 1);
  // The hour may have one digit but the minutes need two, so 9:05 passes and 9:5 does not.
  if (h.empty() || h.size() > 2 || !digits(h) || m.size() != 2 || !digits(m)) return false;
  return number(h) <= 23 && number(m) <= 59;
}

// The volume file's name without its extension (from the last dot).
std::string baseName(const fs::path& volume) {
  std::string name = core::Utf8Of(volume.filename());
  // Only the last extension goes: "scan.01.dcm" gives "scan.01". A file called ".dcm" gives an
  // empty name, which the caller passes over.
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace

bool ImportedRecordPatch::Empty() const {
  return std::ranges::none_of(kFields, [this](const fieldRule& f) { return (this->*f.field).has_value(); });
}

Result<ImportedRecordPatch> importedRecordPatchFromJson(const Json& j) {
  ImportedRecordPatch p;
  // Anything but an object yields an empty patch instead of an error here; validation then refuses
  // it as having nothing to save.
  if (!j.is_object()) return p;
  for (const auto& f : kFields) {
    const auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Error::Invalid(kBadText));
    p.*f.field = it->get<std::string>();
  }
  return p;
}

// Fields are rewritten one after another, so after a failure the patch may be partly normalised
// and should be dropped.
Status validateImportedRecordPatch(ImportedRecordPatch& patch) {
  for (const auto& f : kFields) {
    auto& value = patch.*f.field;
    if (!value) continue;
    std::string text = normalised(*value);
    if (!core::IsValidUtf8(text)) return Fail(Error::Invalid(kBadText));
    // Counting code points lets 300 Cyrillic letters pass although they take 600 bytes.
    const auto points = codePoints(text);
    if (points.size() > f.limit) return Fail(Error::Invalid(kBadText));
    for (char32_t c : points)
      if (latin1Control(c) && !(f.multiline && (c == '\n' || c == '\t'))) return Fail(Error::Invalid(kControlChars));
    *value = std::move(text);
  }
  // Empty() asks whether a field is present, not whether it has text. A present but blank phone is
  // therefore a real change that clears the stored one.
  if (patch.Empty()) return Fail(Error::Invalid(kNothingToSave));
  // A blank name is refused here, so the name is the one field that an edit cannot clear.
  if (patch.name) {
    std::string readable = readablePatientName(*patch.name);
    if (readable.empty()) return Fail(Error::Invalid(kUnreadableName));
    *patch.name = std::move(readable);
  }
  // Blank dates skip the format check, which is how a stored date is removed.
  for (const auto* d : {&patch.date, &patch.birth})
    if (*d && !(*d)->empty() && !validDate(**d)) return Fail(Error::Invalid(kBadDate));
  if (patch.time && !patch.time->empty() && !validTime(*patch.time)) return Fail(Error::Invalid(kBadTime));
  return Ok();
}

std::string readablePatientName(std::string_view text) {
  if (!core::IsValidUtf8(text)) return {};
  bool letter = false;
  for (char32_t c : codePoints(text)) {
    // A question mark or U+FFFD is taken as a sign of text lost in a conversion, so the whole name
    // is rejected, not just that character.
    if (c == '?' || c == 0xFFFD) return {};
    // White space such as a tab is let through because JoinWords reduces it to single spaces
    // below.
    if (core::IsControlCharacter(c) && !core::IsWhiteSpace(c)) return {};
    if (core::IsLetter(c)) letter = true;
  }
  if (!letter) return {};
  return core::JoinWords(text);
}

importedPatientInfo importedPatient(const fs::path& volume, const fs::path& text) {
  const core::DICOMPatientInfo dicom = core::DICOMPatient(volume);
  const core::Patient file = text.empty() ? core::Patient{} : core::RomexisPatient(text);
  importedPatientInfo out;
  // The first candidate that passes the readability test wins, so a damaged name in the text file
  // falls through to the DICOM name and then to the file name.
  for (const std::string& candidate : {file.name, dicom.name, baseName(volume)}) {
    out.name = readablePatientName(candidate);
    if (!out.name.empty()) break;
  }
  if (out.name.empty()) out.name = kImportedCTName;
  // Birth is chosen independently of the name, so the two may come from different files.
  out.birth = !file.birth.empty() ? file.birth : dicom.birth;
  return out;
}

Result<Json> UpdateImportedRecord(App& app, const std::string& owner, const Json& keysJson, const Json& patchJson) {
  const std::size_t count = keysJson.is_array() ? keysJson.size() : 0;
  if (count < 1 || count > kMaxImportedRecordKeys) return Fail(Error::Invalid(kNoCard));
  auto patch = importedRecordPatchFromJson(patchJson);
  if (!patch) return Fail(patch.error());
  if (auto st = validateImportedRecordPatch(*patch); !st) return Fail(st.error());
  std::set<std::string> keys;
  for (const auto& k : keysJson) {
    // Duplicates are refused so that the size of the set equals the number of studies asked for;
    // the count comparison below depends on it.
    if (!k.is_string() || k.get<std::string>().empty() || !keys.insert(k.get<std::string>()).second)
      return Fail(Error::Invalid(kBadKeys));
  }
  const ImportedRecordPatch& p = *patch;
  auto st = app.Store().Update([&](core::Library& lib) -> Status {
    // The account is compared inside the update, since it may have changed after the page opened
    // the card.
    if (!lib.account || lib.account->Key() != owner) return Fail(Error(kRecordAccountChanged));
    std::vector<core::Study*> listed;
    for (auto& s : lib.studies) {
      if (!keys.contains(s.key)) continue;
      // Imported records carry negative ids, made from the clock in commitImport. A zero or
      // positive id therefore marks a record that this edit must not touch.
      if (!s.imported || s.owner != owner || s.record.id >= 0 || s.fileId >= 0) return Fail(Error(kNotOwnImported));
      listed.push_back(&s);
    }
    // A listed key that the library no longer holds makes the counts differ, for example 2 found
    // for 3 keys, and nothing is written.
    if (listed.size() != keys.size()) return Fail(Error(kCardChanged));
    // Writing starts only after every listed study has passed, which keeps the edit all or none.
    // The pointers stay valid because the list of studies is not resized in between.
    for (core::Study* s : listed) {
      core::Record& r = s->record;
      if (p.name) r.name = *p.name;
      if (p.phone) r.phone = *p.phone;
      if (p.birth) r.birth = *p.birth;
      if (p.date) r.date = *p.date;
      if (p.time) r.time = *p.time;
      if (p.doctor) r.doctor = *p.doctor;
      if (p.center) r.center = *p.center;
      if (p.note) r.note = *p.note;
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  app.emit();
  return Json(nullptr);
}

Status RegisterImportedRecords(App& app, webview::Bindings& table) {
  return table.Bind("UpdateImportedRecord",
                    Replying([&app](const std::string& owner, const Json& keys, const Json& patch) {
                      return UpdateImportedRecord(app, owner, keys, patch);
                    }));
}

}  // namespace kestrova
