/*
 * Reads a patient's name and birth date from a small text file of unknown encoding, and writes
 * such files. Reading goes from a bounded block of bytes through decoding and key lookup to a
 * cleaned name and date, and what is absent or malformed ends as empty text. Writing puts name
 * words and a date without hyphens into marked UTF-8 lines. For a library study a usable stored
 * file is preferred, and one is generated only when the study is imported.
 */
#include "core/romexis_patient.h"

#include <array>
#include <fstream>
#include <vector>

#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text_encoding.h"

namespace kestrova::core {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Decodes one UTF-8 code point at `i` (valid UTF-8 assumed), advancing `i`.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A lead byte whose sequence would run past the end is taken as one byte, which keeps the reads
  // in bounds and the callers' loops moving.
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, a no-break space.
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

// Unicode White_Space; the set is fixed by the standard.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!isWhiteSpace(nextCodePoint(s, next))) break;
    begin = next;
  }
  // The end is found going forward, since multi-byte characters are decoded from their first byte:
  // `end` stays after the last character that is not space. Text of space alone gives an empty
  // view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const bool space = isWhiteSpace(nextCodePoint(s, i));
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Takes digits only, checked by the caller; four at most, so the sum cannot overflow.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool dayExists(int year, int month, int day) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
  return day <= last;
}

std::string dateFrom(std::string_view year, std::string_view month, std::string_view day) {
  if (!digits(year) || !digits(month) || !digits(day)) return {};
  if (!dayExists(number(year), number(month), number(day))) return {};
  std::string out;
  out.append(year).append("-").append(month).append("-").append(day);
  return out;
}

std::vector<std::string> words(std::string_view name) {
  std::vector<std::string> out;
  // JoinWords leaves single spaces between words; a doubled one would give an empty word below.
  const std::string joined = JoinWords(name);
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t space = joined.find(' ', start);
    if (space == std::string::npos) space = joined.size();
    out.emplace_back(joined.substr(start, space - start));
    start = space + 1;
  }
  return out;
}

// 1980-03-05 becomes 19800305, which NormalizeBirthDate reads back by its eight characters.
std::string withoutHyphens(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '-') out.push_back(c);
  return out;
}

std::string joinFrom(const std::vector<std::string>& w, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < w.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += w[i];
  }
  return out;
}

std::string patientFile(std::initializer_list<std::string> lines) {
  std::string out(kBom);
  for (const auto& line : lines) out.append(line).append("\r\n");
  return out;
}

}  // namespace

std::string DecodePatientBytes(std::string_view bytes) {
  if (bytes.size() > 2 && (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))) {
    const bool little = bytes[0] == '\xFF';
    std::string_view units = bytes.substr(2);
    units = units.substr(0, units.size() & ~std::size_t{1});
    auto text = ToUtf8(units, little ? "UTF-16LE" : "UTF-16BE", InvalidBytes::Replace);
    return text ? *text : std::string();
  }
  if (IsValidUtf8(bytes)) {
    if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
    return std::string(bytes);
  }
  // Tried last because nearly any bytes decode as Windows-1251, so it cannot serve as a test.
  auto text = ToUtf8(bytes, "windows-1251", InvalidBytes::Replace);
  return text ? *text : std::string();
}

PatientText ParsePatientText(std::string_view text) {
  PatientText out;
  bool inPatient = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // This also takes off the CR of a CR LF ending.
    const std::string_view line = trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      // The section name ignores ASCII case, the keys below do not. Any other section header stops
      // the reading of keys until the next [PATIENT].
      inPatient = upperAscii(line) == "[PATIENT]";
      continue;
    }
    if (!inPatient) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimSpace(line.substr(0, eq));
    const std::string value(trimSpace(line.substr(eq + 1)));
    if (key == "FAMILYNAME")
      out.familyName = value;
    else if (key == "FIRST_NAME")
      out.firstName = value;
    else if (key == "BIRTH_DATE")
      out.birthDate = value;
  }
  return out;
}

// The length and the separators choose the layout, so the value must come already trimmed, as
// ParsePatientText gives it.
std::string NormalizeBirthDate(std::string_view v) {
  if (v.size() == 8) return dateFrom(v.substr(0, 4), v.substr(4, 2), v.substr(6, 2));
  if (v.size() == 10 && v[4] == '-' && v[7] == '-') return dateFrom(v.substr(0, 4), v.substr(5, 2), v.substr(8, 2));
  if (v.size() == 10 && v[2] == '.' && v[5] == '.') return dateFrom(v.substr(6, 4), v.substr(3, 2), v.substr(0, 2));
  return {};
}

Patient RomexisPatient(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes(kPatientFileReadLimit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets failbit and eofbit, which is normal, so only badbit counts
  // as a failure.
  if (in.bad()) return {};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The limit may cut a UTF-8 file inside a character; that part character alone must not
  // turn its verdict to Windows-1251.
  const bool cut = bytes.size() == kPatientFileReadLimit && in.peek() != std::ifstream::traits_type::eof();
  if (cut && !IsValidUtf8(bytes)) {
    // If the last byte kept is the first of a two-byte letter, the tail is 1 and 65535 bytes
    // remain. Nothing is dropped unless the rest is valid UTF-8 by itself, so text in another
    // encoding is left whole.
    const std::size_t tail = CutUtf8Tail(bytes);
    if (tail > 0 && IsValidUtf8(std::string_view(bytes).substr(0, bytes.size() - tail))) bytes.resize(bytes.size() - tail);
  }
  const PatientText fields = ParsePatientText(DecodePatientBytes(bytes));
  Patient out;
  out.name = JoinWords(RemoveControlCharacters(fields.familyName + " " + fields.firstName));
  out.birth = NormalizeBirthDate(fields.birthDate);
  return out;
}

std::string StudyPatientFile(std::string_view name, std::string_view birth) {
  const auto w = words(name);
  // front() on an empty list is undefined, hence the test. "A B C" gives family name "A" and first
  // name "B C".
  return patientFile({"[PATIENT]", "FAMILYNAME=" + (w.empty() ? std::string() : w.front()),
                      "FIRST_NAME=" + joinFrom(w, 1), "BIRTH_DATE=" + withoutHyphens(birth)});
}

std::string DiscPatientFile(std::string_view name, std::string_view birth) {
  return patientFile({"[PATIENT]", "FAMILYNAME=" + joinFrom(words(name), 0), "BIRTH_DATE=" + withoutHyphens(birth)});
}

Result<std::filesystem::path> viewerStudyTXT(Study study, const ImportedStudyCheck& validateImportedStudy) {
  const std::filesystem::path folder = PathFromUtf8(study.path);
  if (!study.txt.empty()) {
    const std::filesystem::path txt = PathFromUtf8(study.txt);
    // A stored path outside the study's folder is an error, not a reason to generate a file.
    if (!Within(folder, txt)) return Fail(Error::Invalid("Недопустимый путь сведений исследования"));
    if (auto ok = NoLinks(txt); !ok) return Fail(ok.error());
    auto st = Fs().EntryStatus(txt);
    if (st && st->exists && !st->isDir && !st->isSymlink && !st->isReparse && st->size > 0) return txt;
  }
  // A stored file that is missing, empty or a folder falls through to here.
  if (study.imported) {
    if (validateImportedStudy) {
      if (auto ok = validateImportedStudy(study); !ok) return Fail(ok.error());
    }
    const std::filesystem::path target = folder / core::PathFromUtf8(kStudyPatientFileName);
    if (auto ok = NoLinks(target); !ok) return Fail(ok.error());
    // Written anew on each call that gets here, so it follows the current record.
    if (auto ok = AtomicWrite(target, StudyPatientFile(study.record.name, study.record.birth), 0600); !ok)
      return Fail(ok.error());
    return target;
  }
  return Fail(Error::NotFound("Файлы исследования недоступны. Проверьте диск"));
}

}  // namespace kestrova::core
