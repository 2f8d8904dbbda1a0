/*
 * Walks a DICOM data set element by element, reading each header and jumping over the values it
 * does not need. The volume reader first learns the transfer syntax from the meta group, decodes
 * the rest by it, checks that the facts describe a multi-frame CT, and then starts a second walk
 * for the patient. That patient walk is lenient: it stops at the first problem and keeps what it
 * has, where the volume walk returns an error. Both share the header decoding, the skipping of
 * structures of undefined length, and the limits on offset, header count and value size.
 */
#include "core/dicom.h"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#include "core/file_system.h"
#include "core/text_encoding.h"

namespace kestrova::core {
namespace {

// Element headers are read only below this offset; a hostile length cannot send the walk far.
constexpr std::uint64_t kHeaderArea = 16u * 1024 * 1024;
// Bounds the walk where the offset limit alone would not: a run of empty elements advances only 8
// bytes per header.
constexpr int kMaxHeaders = 10000;
// Checked before a value is read, since readValue allocates the full declared length up front.
constexpr std::uint32_t kMaxValue = 4096;
// Depths 0 to 16: a top-level element of undefined length and 16 levels inside it.
constexpr int kMaxDepth = 16;
// A length field of all ones means that the end is marked by a delimiter instead of a byte count.
constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFFu;
// 128 free bytes and the four letters "DICM"; the first element follows directly.
constexpr std::uint64_t kPreambleSize = 132;

constexpr std::string_view kImplicitLittle = "1.2.840.10008.1.2";
constexpr std::string_view kExplicitLittle = "1.2.840.10008.1.2.1";
constexpr std::string_view kExplicitBig = "1.2.840.10008.1.2.2";
constexpr std::string_view kDeflated = "1.2.840.10008.1.2.1.99";
constexpr std::string_view kCTImage = "1.2.840.10008.5.1.4.1.1.2";
constexpr std::string_view kEnhancedCTImage = "1.2.840.10008.5.1.4.1.1.2.1";

constexpr std::string_view kNotPart10Reason = "not_dicom_part10";
constexpr std::string_view kDirectoryReason = "dicom_directory";
constexpr std::string_view kMediaDirectory = "1.2.840.10008.1.3.10";

// IsNotDICOMPart10 compares both this message and the reason, so it follows changes made to either
// here.
Error notPart10() { return Error::Invalid("Файл не является DICOM Part 10").WithReason(std::string(kNotPart10Reason)); }
Error unsupportedSyntax() { return Error::Invalid("Этот способ кодирования DICOM пока не поддерживается"); }
Error notVolumetricCT() {
  return Error::Invalid(
      "Поддерживается объёмное КТ в одном DICOM. Наборы отдельных срезов и другие форматы пока не поддерживаются");
}
Error badDelimiter() { return Error::Invalid("Некорректный разделитель DICOM"); }
Error tooDeep() { return Error::Invalid("Слишком глубокая структура DICOM"); }
Error tooLarge() { return Error::Invalid("Заголовок DICOM превышает допустимый размер"); }

// Adapts an open file to DICOMSource and owns it. The constructor is private, so outside code gets
// one only from a successful Open; read errors are reworded for the user.
class fileSource final : public DICOMSource {
 public:
  static Result<fileSource> Open(const std::filesystem::path& path) {
    // Unbuffered: each header read is one small positioned read, not a buffer refill.
    auto in = Fs().OpenForRead(path);
    if (!in) return Fail(Error::System(in.error(), "Не удалось открыть файл DICOM"));
    return fileSource(std::move(*in));
  }

  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    auto n = in_->ReadAt(offset, out);
    if (!n) return Fail(Error::System(n.error(), "Не удалось прочитать файл DICOM"));
    return *n;
  }

 private:
  explicit fileSource(std::unique_ptr<ReadableFile> in) : in_(std::move(in)) {}
  std::unique_ptr<ReadableFile> in_;
};

// Reads exactly out.size() bytes; the end of the data before that is a failure.
Status readExact(DICOMSource& src, std::uint64_t offset, std::span<std::byte> out) {
  auto n = src.ReadAt(offset, out);
  if (!n) return Fail(std::move(n.error()));
  if (*n < out.size()) return Fail(Error("Файл DICOM обрывается раньше конца заголовка", ErrorKind::System));
  return Ok();
}

// The caller must bound `length` first: the buffer is allocated before it is known whether the
// file holds that much.
Result<std::string> readValue(DICOMSource& src, std::uint64_t offset, std::uint32_t length) {
  std::string value(length, '\0');
  if (auto st = readExact(src, offset, std::as_writable_bytes(std::span(value))); !st) return Fail(std::move(st.error()));
  return value;
}

// Decodes unsigned integers in the data set's byte order: the bytes 00 28 are 0x0028 when `big` is
// set and 0x2800 otherwise.
struct byteOrder {
  bool big = false;

  std::uint16_t U16(const std::byte* p) const {
    const auto a = std::to_integer<std::uint16_t>(p[0]);
    const auto b = std::to_integer<std::uint16_t>(p[1]);
    return big ? static_cast<std::uint16_t>(a << 8 | b) : static_cast<std::uint16_t>(b << 8 | a);
  }
  std::uint32_t U32(const std::byte* p) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // Takes the most significant byte first in both orders, so the shift below is the same:
      // index 0 to 3 for big endian, 3 to 0 for little.
      const auto b = std::to_integer<std::uint32_t>(p[big ? i : 3 - i]);
      v = v << 8 | b;
    }
    return v;
  }
};

constexpr byteOrder kLittle{false};

using header = std::array<std::byte, 8>;

// Bytes 4 and 5 of an explicit header. The result points into `h` and must not outlive it; in an
// implicit header these bytes belong to the length.
std::string_view vrOf(const header& h) { return {reinterpret_cast<const char*>(h.data()) + 4, 2}; }

// The VRs whose explicit header has two reserved bytes and a 32-bit length.
bool longVR(std::string_view vr) {
  static constexpr std::string_view kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                               "UC", "UN", "UR", "UT", "SV", "UV"};
  for (auto v : kLong)
    if (v == vr) return true;
  return false;
}

// The VRs by which a data set without a transfer syntax shows that it is explicit.
bool knownVR(std::string_view vr) {
  static constexpr std::string_view kKnown[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
                                                "LT", "OB", "OD", "OF", "OL", "OW", "PN", "SH", "SL", "SQ", "SS",
                                                "ST", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT"};
  for (auto v : kKnown)
    if (v == vr) return true;
  return false;
}

// The header size is kept with the length because the value begins 8 or 12 bytes after the
// element's start, depending on its VR.
struct elementLength {
  std::uint32_t length = 0;
  std::uint64_t headerSize = 8;
};

// The value length of the element whose first 8 header bytes are `h`.
Result<elementLength> readLength(DICOMSource& src, std::uint64_t offset, const header& h, byteOrder order,
                                 bool explicitVR) {
  // Implicit headers are a 4-byte tag and a 32-bit length. Explicit ones put the VR after the tag
  // and a 16-bit length in bytes 6 and 7.
  if (!explicitVR) return elementLength{order.U32(h.data() + 4), 8};
  if (!longVR(vrOf(h))) return elementLength{order.U16(h.data() + 6), 8};
  // For the long VRs bytes 6 and 7 are reserved, and the length takes four further bytes, which
  // makes the header 12 bytes.
  std::array<std::byte, 4> more{};
  if (auto st = readExact(src, offset + 8, more); !st) return Fail(std::move(st.error()));
  return elementLength{order.U32(more.data()), 12};
}

// DICOM pads values to an even length with a space or a NUL, so both are stripped before values
// are compared or parsed.
std::string trimValue(std::string_view s) {
  const auto pad = [](char c) { return c == ' ' || c == '\0'; };
  while (!s.empty() && pad(s.front())) s.remove_prefix(1);
  while (!s.empty() && pad(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Also true for empty text, so callers have to check the size themselves.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// YYYYMMDD of a real calendar day as YYYY-MM-DD; empty otherwise.
std::string calendarDate(std::string_view s) {
  if (s.size() != 8 || !digits(s)) return {};
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return {};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gains its day here: "20240229" gives "2024-02-29", while "20230229" exceeds 28 days
  // and gives an empty string.
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) return {};
  std::string out;
  out.append(s.substr(0, 4)).append("-").append(s.substr(4, 2)).append("-").append(s.substr(6, 2));
  return out;
}

// A decimal integer string (IS), 0 when it is not one.
std::int64_t decimal(std::string_view s) {
  // An IS value may carry a leading plus, which std::from_chars does not accept.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12a" gives 0 just as an empty or overflowing value does.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Skips one structure of undefined length whose content starts at `offset` and returns the
// offset just behind its closing delimiter. `budget` is the walk's remaining header count.
Result<std::uint64_t> skipDICOMSequence(DICOMSource& src, std::uint64_t offset, byteOrder order, bool implicitVR,
                                        int depth, int& budget) {
  if (depth > kMaxDepth) return Fail(tooDeep());
  while (offset < kHeaderArea) {
    // The budget is shared by reference with all nesting levels, so deep or wide nesting cannot
    // multiply the header limit.
    if (budget == 0) break;
    --budget;
    header h{};
    if (auto st = readExact(src, offset, h); !st) return Fail(std::move(st.error()));
    const std::uint16_t group = order.U16(h.data());
    const std::uint16_t element = order.U16(h.data() + 2);
    // Items and delimiters (group FFFE) have no VR even in explicit syntax, so their 32-bit length
    // sits in bytes 4 to 7.
    elementLength len{order.U32(h.data() + 4), 8};
    // E00D closes an item and E0DD a sequence. Either one ends the current level, and its length
    // must be zero.
    if (group == 0xFFFE && (element == 0xE00D || element == 0xE0DD)) {
      if (len.length != 0) return Fail(badDelimiter());
      return offset + 8;
    }
    if (group != 0xFFFE) {
      auto l = readLength(src, offset, h, order, !implicitVR);
      if (!l) return Fail(std::move(l.error()));
      len = *l;
    }
    // A nested sequence or item without a length has to be walked to its own delimiter before this
    // level can go on.
    if (len.length == kUndefinedLength) {
      auto next = skipDICOMSequence(src, offset + len.headerSize, order, implicitVR, depth + 1, budget);
      if (!next) return next;
      offset = *next;
    } else {
      // A known length is jumped over whole, nested content included: an item at 1000 with length
      // 100 leads to 1108. The sum is 64-bit, so a large length cannot wrap around.
      offset += len.headerSize + len.length;
    }
  }
  // Reached when either the header area or the budget runs out before the closing delimiter.
  return Fail(tooLarge());
}

// Data shorter than the preamble, or a failed read, counts as having none.
bool hasPart10Preamble(DICOMSource& src) {
  std::array<std::byte, kPreambleSize> first{};
  if (!readExact(src, 0, first)) return false;
  return std::string_view(reinterpret_cast<const char*>(first.data()) + 128, 4) == "DICM";
}

// The readable form of a Patient's Name value in `charset`; nullopt leaves the name as it was.
std::optional<std::string> patientName(std::string_view value, std::string_view charset) {
  std::string text;
  if (charset.empty() || charset == "ISO_IR 192" || charset == "ISO_IR 6") {
    // Text declared as UTF-8 or ASCII, or with no charset given, is taken as it stands; the UTF-8
    // check below rejects it if it was something else.
    text = std::string(value);
  } else if (charset == "ISO_IR 144" || charset == "ISO_IR 100") {
    auto decoded = ToUtf8(value, charset == "ISO_IR 144" ? "ISO-8859-5" : "ISO-8859-1");
    if (!decoded) return std::nullopt;
    text = std::move(*decoded);
  } else {
    // An unsupported charset gives an empty name, not nullopt, so the caller clears the name
    // instead of keeping an earlier one.
    return std::string();
  }
  if (!IsValidUtf8(text)) return std::nullopt;
  std::string_view alphabetic = text;
  // A name may hold up to three '='-separated spellings; the first is kept. Without '=', find
  // returns npos and substr keeps the whole text.
  alphabetic = alphabetic.substr(0, alphabetic.find('='));
  std::string spaced(alphabetic);
  for (char& c : spaced)
    if (c == '^') c = ' ';
  return JoinWords(RemoveControlCharacters(spaced));
}

}  // namespace

bool IsDICOMDirectory(const Error& error) { return error.Reason() == kDirectoryReason; }

// The reason alone is not enough here: the message must also be the one that notPart10 builds.
bool IsNotDICOMPart10(const Error& error) {
  return error.Reason() == kNotPart10Reason && error.Message() == notPart10().Message();
}

Result<DICOMVolume> ReadDICOMVolume(DICOMSource& src) {
  if (!hasPart10Preamble(src)) return Fail(notPart10());

  std::string transferSyntax, sopClass, modality;
  DICOMVolume v;
  byteOrder order;
  std::uint64_t offset = kPreambleSize;
  int headers = 0;
  while (offset < kHeaderArea && headers < kMaxHeaders) {
    header h{};
    if (auto st = readExact(src, offset, h); !st) return Fail(std::move(st.error()));
    ++headers;
    // The meta group is little endian whatever the data set uses, so it is recognised before the
    // order is known.
    const bool meta = kLittle.U16(h.data()) == 0x0002;
    bool implicitVR = false;
    if (!meta) {
      // The syntax must be known by the first element outside the meta group. A missing one, like
      // deflated or compressed syntaxes, ends in the refusal below.
      if (transferSyntax == kImplicitLittle) {
        implicitVR = true;
      } else if (transferSyntax == kExplicitBig) {
        order.big = true;
      } else if (transferSyntax != kExplicitLittle) {
        return Fail(unsupportedSyntax());
      }
    }
    const byteOrder here = meta ? kLittle : order;
    const std::uint16_t group = here.U16(h.data());
    const std::uint16_t element = here.U16(h.data() + 2);
    // Elements come in ascending tag order, so nothing wanted follows group 0028. Stopping here
    // keeps the walk away from the pixel data in group 7FE0.
    if (group > 0x0028) break;

    auto len = readLength(src, offset, h, here, !implicitVR);
    if (!len) return Fail(std::move(len.error()));
    const std::uint64_t valueAt = offset + len->headerSize;
    if (len->length == kUndefinedLength) {
      // Headers read inside the sequence count towards the same limit: after 12 headers the budget
      // is 9988, and if skipping uses 30, `headers` becomes 42.
      int budget = kMaxHeaders - headers;
      auto next = skipDICOMSequence(src, valueAt, here, implicitVR, 0, budget);
      if (!next) return Fail(std::move(next.error()));
      headers = kMaxHeaders - budget;
      offset = *next;
      continue;
    }

    const std::uint32_t tag = std::uint32_t{group} << 16 | element;
    static constexpr std::uint32_t kWanted[] = {0x00020002, 0x00020010, 0x00080016, 0x00080020, 0x00080060,
                                                0x0020000D, 0x00280008, 0x00280010, 0x00280011};
    bool wanted = false;
    for (auto t : kWanted) wanted = wanted || t == tag;
    // A wanted value that is too long is skipped like any other, which leaves its field at the
    // default for the final check to judge.
    if (wanted && len->length <= kMaxValue) {
      auto raw = readValue(src, valueAt, len->length);
      if (!raw) return Fail(std::move(raw.error()));
      switch (tag) {
        case 0x00020002:
          sopClass = trimValue(*raw);
          // A disc's index: its records follow, never an image, and may run to the file's end.
          if (sopClass == kMediaDirectory) return Fail(notVolumetricCT().WithReason(std::string(kDirectoryReason)));
          break;
        // Comes after the meta group's copy and replaces it, so the data set's own class decides
        // when both are present.
        case 0x00080016: sopClass = trimValue(*raw); break;
        case 0x00020010: transferSyntax = trimValue(*raw); break;
        case 0x00080020: v.studyDate = calendarDate(trimValue(*raw)); break;
        case 0x00080060: modality = trimValue(*raw); break;
        case 0x0020000D: v.studyUID = trimValue(*raw); break;
        case 0x00280008: v.frames = decimal(trimValue(*raw)); break;
        case 0x00280010:
        case 0x00280011:
          // Rows and columns are 16-bit binary numbers, not text, so they are decoded in the data
          // set's byte order; any other size leaves 0.
          if (raw->size() == 2) {
            const int n = here.U16(reinterpret_cast<const std::byte*>(raw->data()));
            (tag == 0x00280010 ? v.rows : v.columns) = n;
          }
          break;
      }
    }
    offset = valueAt + len->length;
  }

  // Also judges a walk that ended at a limit. A missing frame count stays 0 and is refused, as is
  // a single slice with 1 frame.
  if (modality != "CT" || (sopClass != kCTImage && sopClass != kEnhancedCTImage) || v.frames < 2 || v.rows < 1 ||
      v.columns < 1)
    return Fail(notVolumetricCT());

  // Starts again from the beginning of the source. It cannot fail, so an unreadable name leaves an
  // accepted volume with empty patient texts.
  auto patient = DICOMPatient(src);
  v.name = std::move(patient.name);
  v.birth = std::move(patient.birth);
  return v;
}

Result<DICOMVolume> ReadDICOMVolume(const std::filesystem::path& path) {
  auto src = fileSource::Open(path);
  if (!src) return Fail(std::move(src.error()));
  return ReadDICOMVolume(*src);
}

DICOMPatientInfo DICOMPatient(DICOMSource& src) {
  DICOMPatientInfo out;
  // Without the preamble the data is taken to begin directly with an element at offset 0.
  std::uint64_t offset = hasPart10Preamble(src) ? kPreambleSize : 0;
  std::string transferSyntax, charset;
  bool haveSyntax = false, pastMeta = false;
  byteOrder order;
  for (int headers = 0; headers < kMaxHeaders && offset < kHeaderArea; ++headers) {
    header h{};
    if (!readExact(src, offset, h)) break;
    const bool meta = kLittle.U16(h.data()) == 0x0002;
    // Runs once, at the first element outside the meta group, when the transfer syntax can no
    // longer change the decoding of what came before.
    if (!meta && !pastMeta) {
      pastMeta = true;
      // Everything after the meta group is compressed in this syntax, so there are no headers to
      // walk.
      if (transferSyntax == kDeflated) break;
      if (transferSyntax == kExplicitBig) order.big = true;
    }
    const byteOrder here = meta ? kLittle : order;
    const std::uint16_t group = here.U16(h.data());
    const std::uint16_t element = here.U16(h.data() + 2);
    // Both wanted patient tags lie in group 0010, so any higher group ends the search.
    if (group > 0x0010) break;

    bool explicitVR = true;
    // Without a declared syntax each element is judged by its own bytes: "PN" at bytes 4 and 5
    // means explicit, while an implicit length of 8 puts 08 00 there, which is no VR.
    if (!meta) explicitVR = haveSyntax ? transferSyntax != kImplicitLittle : knownVR(vrOf(h));
    auto len = readLength(src, offset, h, here, explicitVR);
    if (!len) break;
    const std::uint64_t valueAt = offset + len->headerSize;
    // An open-ended sequence before the name (a converter's, an Enhanced CT's, a private one):
    // skipped as the volume's reading skips it.
    if (len->length == kUndefinedLength) {
      // The current header is not yet in `headers`; the loop's increment adds it after the
      // `continue`.
      int budget = kMaxHeaders - headers;
      auto next = skipDICOMSequence(src, valueAt, here, !explicitVR, 0, budget);
      if (!next) break;
      headers = kMaxHeaders - budget;
      offset = *next;
      continue;
    }

    const std::uint32_t tag = std::uint32_t{group} << 16 | element;
    if ((tag == 0x00020010 || tag == 0x00080005 || tag == 0x00100010 || tag == 0x00100030) &&
        len->length <= kMaxValue) {
      auto raw = readValue(src, valueAt, len->length);
      if (!raw) break;
      const std::string value = trimValue(*raw);
      switch (tag) {
        case 0x00020010:
          transferSyntax = value;
          // An empty UID names no syntax: the data set's own VRs must still decide.
          haveSyntax = !value.empty();
          break;
        case 0x00080005: charset = value; break;
        case 0x00100010:
          // The charset (0008,0005) sorts before the name (0010,0010), so it has been read by now
          // if the file has one.
          if (auto name = patientName(value, charset)) out.name = std::move(*name);
          break;
        case 0x00100030:
          // An invalid date is ignored instead of overwriting one found earlier.
          if (auto birth = calendarDate(value); !birth.empty()) out.birth = std::move(birth);
          break;
      }
    }
    offset = valueAt + len->length;
  }
  return out;
}

DICOMPatientInfo DICOMPatient(const std::filesystem::path& path) {
  auto src = fileSource::Open(path);
  // A file that cannot be opened looks the same to the caller as one without patient data.
  if (!src) return {};
  return DICOMPatient(*src);
}

}  // namespace kestrova::core
