/*
 * Builds the parts of file names that come from a patient record. Name text has unsafe characters
 * replaced, its ends trimmed, its length cut and reserved device names prefixed, in that order,
 * since a later step can meet what an earlier one left. Birth text is tried against several
 * layouts, checked against the calendar and written as day.month.year. Both parts fall back to
 * fixed text when nothing usable remains. The attachment name joins them with the file's id for
 * images, and fails on a bad id or an unlisted extension.
 */
#include "core/record_names.h"

#include <array>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/text_encoding.h"
#include "core/timestamp.h"

namespace kestrova::core {
namespace {

constexpr std::size_t kMaxPatientUnits = 80;

bool controlOrFormat(char32_t c) { return IsControlCharacter(c) || IsFormatCharacter(c); }

bool forbiddenInName(char32_t c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// Returns a view into `s`, so the text behind it must outlive the result.
std::string_view trimDotsSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9 (and the superscript digits Windows also reserves).
bool reservedDeviceName(std::string_view name) {
  // Only the part before the first dot counts, less its trailing spaces: "nul .txt" is reserved
  // too.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (auto& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view rest = std::string_view(upper).substr(3);
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  // A superscript digit is more than one byte in UTF-8, so it misses the size test above. "COM"
  // alone and "COM10" match nothing here and stay allowed.
  return rest == "¹" || rest == "²" || rest == "³";
}

struct ymd {
  int year = 0, month = 0, day = 0;
};

bool validDate(const ymd& d) {
  if (d.year <= 0) return false;
  // ok() knows month lengths and leap years: 29.02.2024 passes, 29.02.2023 does not.
  const std::chrono::year_month_day v{std::chrono::year(d.year), std::chrono::month(static_cast<unsigned>(d.month)),
                                      std::chrono::day(static_cast<unsigned>(d.day))};
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && v.ok();
}

// Exactly `digits` ASCII digits at `s[at]`.
bool number(std::string_view s, std::size_t at, std::size_t digits, int& out) {
  if (at + digits > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Looks only at the first ten characters, so a longer timestamp gives its date part. The calendar
// is left to validDate.
std::optional<ymd> isoDate(std::string_view s) {
  ymd d;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!number(s, 0, 4, d.year) || !number(s, 5, 2, d.month) || !number(s, 8, 2, d.day)) return std::nullopt;
  return d;
}

std::optional<ymd> readBirth(std::string_view s) {
  // year-month-day
  if (s.size() == 10) {
    if (auto d = isoDate(s); d && validDate(*d)) return d;
    ymd d;
    // day.month.year
    if (s[2] == '.' && s[5] == '.' && number(s, 0, 2, d.day) && number(s, 3, 2, d.month) && number(s, 6, 4, d.year) &&
        validDate(d))
      return d;
  }
  // year-month-day with a time of day
  if (s.size() == 19 && (s[10] == ' ' || s[10] == 'T') && s[13] == ':' && s[16] == ':') {
    // The time must be in range but is then dropped.
    int h = 0, m = 0, sec = 0;
    auto d = isoDate(s);
    if (d && number(s, 11, 2, h) && number(s, 14, 2, m) && number(s, 17, 2, sec) && h < 24 && m < 60 && sec < 60 &&
        validDate(*d))
      return d;
  }
  if (auto t = Time::Parse(s); t && t->IsSet()) {
    // The date as written (its own zone), as a reader of the text would see it.
    if (auto d = isoDate(s); d && validDate(*d)) return d;
  }
  return std::nullopt;
}

}  // namespace

std::string PatientNamePart(std::string_view name) {
  // 1, 2: unsafe characters become spaces, runs of white space one space.
  std::string spaced;
  bool lastSpace = false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = NextCodePoint(name, i);
    // Broken bytes stay visible as U+FFFD instead of vanishing from the name.
    if (c == kBadUtf8) c = 0xFFFD;
    if (controlOrFormat(c) || forbiddenInName(c) || IsWhiteSpace(c)) {
      if (!lastSpace) spaced.push_back(' ');
      lastSpace = true;
      continue;
    }
    lastSpace = false;
    AppendUtf8(spaced, c);
  }
  // 3, 4, 5: trimmed, cut after 80 UTF-16 units without splitting a character, trimmed again.
  const std::string_view trimmed = trimDotsSpaces(spaced);
  std::string cut;
  std::size_t units = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const char32_t c = NextCodePoint(trimmed, i);
    // A character above U+FFFF takes two UTF-16 units: with 79 used it would make 81, so the cut
    // ends at 79.
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > kMaxPatientUnits) break;
    units += width;
    AppendUtf8(cut, c);
  }
  // The cut can leave a space or dot at the new end.
  std::string result(trimDotsSpaces(cut));
  if (result.empty()) return "Пациент";
  if (reservedDeviceName(result)) return "Пациент " + result;
  return result;
}

// Outer white space goes first because readBirth chooses a layout by exact length.
std::string BirthDatePart(std::string_view birth) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  while (!birth.empty() && kSpace.find(birth.front()) != std::string_view::npos) birth.remove_prefix(1);
  while (!birth.empty() && kSpace.find(birth.back()) != std::string_view::npos) birth.remove_suffix(1);
  const auto d = readBirth(birth);
  if (!d) return std::string(kNoBirthDate);
  return fmt::format("{:02}.{:02}.{:04}", d->day, d->month, d->year);
}

Result<std::string> AttachmentFilename(std::int64_t fileId, std::string_view ext, const Record& record) {
  if (fileId <= 0) return Fail(Error::Invalid("Некорректный ID файла"));
  static constexpr std::array<std::string_view, 6> kImages = {"jpg", "jpeg", "png", "bmp", "tif", "tiff"};
  static constexpr std::array<std::string_view, 5> kDocuments = {"pdf", "txt", "dcm", "doc", "docx"};
  for (auto e : kImages)
    if (ext == e)
      return fmt::format("{}_{}_{}.{}", PatientNamePart(record.name), BirthDatePart(record.birth), fileId, ext);
  // Documents get the same name whatever the id and record.
  for (auto e : kDocuments)
    if (ext == e) return fmt::format("file.{}", ext);
  return Fail(Error::Invalid("Неподдерживаемый тип файла"));
}

}  // namespace kestrova::core
