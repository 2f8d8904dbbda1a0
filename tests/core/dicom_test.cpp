/*
 * Exercises two readers of DICOM headers on files put together byte by byte. ReadDICOMVolume
 * either returns the facts of a multi-frame CT or refuses with an error whose sentence is compared
 * verbatim; DICOMPatient reports no error and returns whatever name and birth date it found, empty
 * where it found none. Most volume cases start from the valid file of ctFile and change one fact,
 * so a refusal can be traced to that fact. The bytes reach the readers through a file in a
 * temporary directory or through memorySource, which also logs offsets and injects read errors.
 */
#include "core/dicom.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dicom_builder.h"
#include "support/temp_dir.h"

namespace kestrova::core {
namespace {

using test::DICOMBuilder;
using test::DICOMEncoding;

// Besides being an expected message, this constant decides in the refusal table whether
// IsNotDICOMPart10 must hold, so only cases that fail the Part 10 check may use it.
constexpr std::string_view kNotPart10 = "Файл не является DICOM Part 10";
constexpr std::string_view kUnsupported = "Этот способ кодирования DICOM пока не поддерживается";
constexpr std::string_view kNotVolume =
    "Поддерживается объёмное КТ в одном DICOM. Наборы отдельных срезов и другие форматы пока не поддерживаются";
constexpr std::string_view kBadDelimiter = "Некорректный разделитель DICOM";
constexpr std::string_view kTooDeep = "Слишком глубокая структура DICOM";
constexpr std::string_view kTooLarge = "Заголовок DICOM превышает допустимый размер";

using Hook = std::function<void(DICOMBuilder&)>;

// A CT file; each field changes one fact, hooks add elements at their place in tag order.
struct CT {
  DICOMEncoding encoding = DICOMEncoding::ExplicitLittle;
  std::optional<std::string> syntax;  // default: the encoding's; "" leaves (0002,0010) out
  std::string modality = "CT";
  std::string sopClass = std::string(test::kCTImageUID);
  // No value leaves the element out of the file, which is a different case from a malformed number
  // such as "12a".
  std::optional<std::string> frames = "120";
  std::uint16_t rows = 0x0102;  // differs from its byte swap, so a wrong byte order shows
  std::uint16_t columns = 0x0304;
  std::string name = "IVANOV^IVAN^I";
  Hook in0008;  // after Modality
  Hook in0020;  // after Study Instance UID, before group 0028
};

// Elements are appended in ascending tag order, with the hooks run at fixed points between them.
// The position of in0020 matters: whatever it adds comes after the patient and study fields but
// before the frames, rows and columns, so a walk that stops there or loses its place cannot pass
// as a volume.
std::string ctFile(const CT& c) {
  DICOMBuilder b(c.encoding);
  b.Meta(0x0001, "OB", std::string("\0\1", 2)).Meta(0x0002, "UI", c.sopClass);
  // An unset syntax falls back to the one that matches the encoding, while a set but empty one
  // stays empty and makes the next line skip the element.
  const std::string syntax = c.syntax.value_or(std::string(test::TransferSyntaxOf(c.encoding)));
  if (!syntax.empty()) b.TransferSyntax(syntax);
  b.Text(0x0008, 0x0016, "UI", c.sopClass).Text(0x0008, 0x0020, "DA", "20240229").Text(0x0008, 0x0060, "CS", c.modality);
  if (c.in0008) c.in0008(b);
  b.Text(0x0010, 0x0010, "PN", c.name).Text(0x0010, 0x0030, "DA", "19800115");
  b.Text(0x0020, 0x000D, "UI", "1.2.3.4.5");
  if (c.in0020) c.in0020(b);
  if (c.frames) b.Text(0x0028, 0x0008, "IS", *c.frames);
  b.US(0x0028, 0x0010, c.rows).US(0x0028, 0x0011, c.columns);
  // Sixteen bytes are far fewer than 120 frames of 258 by 772 pixels need. The accepted cases
  // therefore also show that the reader takes the size from the header and does not compare it
  // with the pixel data.
  b.Bytes(0x7FE0, 0x0010, "OW", std::string(16, '\x7F'));
  return b.Build();
}

class DICOMTest : public ::testing::Test {
 protected:
  // Calls without a name write to the same volume.dcm and replace its content, so a path from an
  // earlier call then leads to the newer bytes. The stream is closed at the end of its statement,
  // before the path is handed to a reader.
  std::filesystem::path write(const std::string& bytes, const std::string& name = "volume.dcm") {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  test::TempDir dir_;
};

// Nested undefined-length structures below one top-level sequence: `levels` of them, items and
// sequences alternating.
Hook nested(int levels) {
  return [levels](DICOMBuilder& b) {
    // This outer sequence is not counted in levels. nested(2) opens the sequence, an item and an
    // inner sequence, writes the text, then closes two levels and finally the outer sequence.
    // Sixteen levels are the most that the tests accept; seventeen are refused as too deep.
    b.BeginSequence(0x0020, 0x1000);
    for (int i = 0; i < levels; ++i) {
      if (i % 2 == 0)
        b.BeginItem();
      else
        b.BeginSequence(0x0020, 0x1001);
    }
    b.Text(0x0020, 0x1002, "LO", "deep");
    for (int i = 0; i < levels; ++i) b.End();
    b.End();
  };
}

TEST_F(DICOMTest, ReadsVolumetricCTs) {
  struct Case {
    const char* label;
    CT ct;
  };
  // The rows vary the encoding, the SOP class, the frame count and what stands before group 0028;
  // the expected facts stay the same except for the frames. An exact frame count, rows and columns
  // after a skipped structure prove that the walk resumed at the right byte. Two frames are the
  // smallest accepted count, since the refusal table turns away a single one.
  const Case cases[] = {
      {"explicit little endian", {}},
      {"implicit little endian", {.encoding = DICOMEncoding::ImplicitLittle}},
      {"explicit big endian", {.encoding = DICOMEncoding::ExplicitBig}},
      {"enhanced CT", {.sopClass = std::string(test::kEnhancedCTImageUID)}},
      {"two frames", {.frames = "2"}},
      {"undefined-length sequences skipped",
       {.in0020 =
            [](DICOMBuilder& b) {
              b.BeginSequence(0x0020, 0x1000).BeginItem().Text(0x0020, 0x1002, "LO", "x").End();
              // The second item states its length while the sequence around it does not, so the
              // skip has to handle both forms side by side.
              b.BeginItem(false).Text(0x0020, 0x1002, "LO", "y").End().End();
            }}},
      {"undefined-length sequences skipped, implicit",
       {.encoding = DICOMEncoding::ImplicitLittle, .in0020 = nested(6)}},
      {"undefined-length sequences skipped, big endian", {.encoding = DICOMEncoding::ExplicitBig, .in0020 = nested(6)}},
      {"defined-length sequence jumped over whole",
       {.in0020 =
            [](DICOMBuilder& b) {
              // Inside, a delimiter with a length would be refused if it were walked.
              b.BeginSequence(0x0020, 0x1000, false).BeginItem(false).Delimiter(0xE00D, 4).Raw("junk").End().End();
            }}},
      {"sixteen nested levels", {.in0020 = nested(16)}},
      {"value above 4096 bytes of an unread tag", {.in0020 = [](DICOMBuilder& b) {
                                                     // A long value is no reason to refuse the file: the
                                                     // reader has no use for this tag and only needs to
                                                     // step over its 5000 bytes.
                                                     b.Bytes(0x0020, 0x4000, "LT", std::string(5000, 'a'));
                                                   }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto v = ReadDICOMVolume(write(ctFile(c.ct)));
    ASSERT_TRUE(v) << v.error().Detail();
    EXPECT_EQ(v->name, "IVANOV IVAN I");
    EXPECT_EQ(v->birth, "1980-01-15");
    EXPECT_EQ(v->studyDate, "2024-02-29");
    EXPECT_EQ(v->studyUID, "1.2.3.4.5");
    EXPECT_EQ(v->frames, c.ct.frames ? std::stoll(*c.ct.frames) : 0);
    // 0x0102 is 258; read in the wrong byte order it would come out as 513.
    EXPECT_EQ(v->rows, 0x0102);
    EXPECT_EQ(v->columns, 0x0304);
  }
}

TEST_F(DICOMTest, RefusesWithItsSentence) {
  const std::string ok = ctFile({});
  struct Case {
    const char* label;
    std::string bytes;
    std::string_view message;
  };
  // Some rows sit right at a boundary. 131 bytes are one short of the 128-byte preamble plus the
  // four letters. In the wrong-place row the letters start at 127, so the four bytes at 128 read
  // "ICMM". The item that leaves the header area has the length bytes 00 00 10 01, which is
  // 0x01100000 in little endian, or 17 MiB. The modality is compared with case, and a CT modality
  // does not make up for an MR class, so both facts must agree.
  const Case cases[] = {
      {"131 bytes", std::string(128, '\0') + "DIC", kNotPart10},
      {"empty file", "", kNotPart10},
      {"no DICM at 128", DICOMBuilder().WithoutPreamble().StandardMeta().Text(0x0008, 0x0060, "CS", "CT").Build(),
       kNotPart10},
      {"DICM at the wrong place", std::string(127, '\0') + "DICM" + ok.substr(131), kNotPart10},
      {"JPEG baseline", ctFile({.syntax = "1.2.840.10008.1.2.4.70"}), kUnsupported},
      {"deflated", ctFile({.syntax = "1.2.840.10008.1.2.1.99"}), kUnsupported},
      {"no transfer syntax", ctFile({.syntax = ""}), kUnsupported},
      {"no Number of Frames", ctFile({.frames = std::nullopt}), kNotVolume},
      {"single frame", ctFile({.frames = "1"}), kNotVolume},
      {"frames not a number", ctFile({.frames = "12a"}), kNotVolume},
      {"MR multi-frame", ctFile({.modality = "MR", .sopClass = "1.2.840.10008.5.1.4.1.1.4.1"}), kNotVolume},
      {"CT modality, MR class", ctFile({.sopClass = "1.2.840.10008.5.1.4.1.1.4"}), kNotVolume},
      {"modality ct in lower case", ctFile({.modality = "ct"}), kNotVolume},
      {"zero rows", ctFile({.rows = 0}), kNotVolume},
      {"rows of 4 bytes",
       [] {
         DICOMBuilder b;
         b.StandardMeta().Text(0x0008, 0x0016, "UI", test::kCTImageUID).Text(0x0008, 0x0060, "CS", "CT");
         // Frames and columns are valid here, so the refusal can only come from Rows being stored
         // as a four-byte number instead of a two-byte one. Its value, 512, would otherwise be
         // acceptable.
         b.Text(0x0028, 0x0008, "IS", "10").UL(0x0028, 0x0010, 512).US(0x0028, 0x0011, 512);
         return b.Bytes(0x7FE0, 0x0010, "OW", "\0\0").Build();
       }(),
       kNotVolume},
      {"delimiter with length 4",
       ctFile({.in0020 = [](DICOMBuilder& b) { b.BeginSequence(0x0020, 0x1000).Delimiter(0xE0DD, 4); }}),
       kBadDelimiter},
      {"item delimiter with a length",
       ctFile({.in0020 = [](DICOMBuilder& b) { b.BeginSequence(0x0020, 0x1000).BeginItem().Delimiter(0xE00D, 2); }}),
       kBadDelimiter},
      {"seventeen nested levels", ctFile({.in0020 = nested(17)}), kTooDeep},
      {"nested too deep, implicit", ctFile({.encoding = DICOMEncoding::ImplicitLittle, .in0020 = nested(40)}),
       kTooDeep},
      {"sequence past 16 MiB",
       ctFile({.in0020 =
                   [](DICOMBuilder& b) {
                     // The skip jumps over an item that claims 17 MiB and leaves the header area.
                     b.BeginSequence(0x0020, 0x1000).Raw(std::string("\xFE\xFF\x00\xE0\x00\x00\x10\x01", 8));
                   }}),
       kTooLarge},
      {"a DICOMDIR, which ends before any image header",
       DICOMBuilder().StandardMeta("1.2.840.10008.1.3.10").Text(0x0004, 0x1130, "CS", "DISC").Build(), kNotVolume},
      {"sequence with more than 10000 elements",
       ctFile({.in0020 =
                   [](DICOMBuilder& b) {
                     b.BeginSequence(0x0020, 0x1000);
                     // An empty item is just its 8-byte header, so all of them take about 80 KB.
                     // The count limit is what trips, not the 16 MiB limit that shares its
                     // sentence. Inside a sequence this is an error, whereas too many top-level
                     // elements merely end the walk.
                     for (int i = 0; i < 10001; ++i) b.BeginItem(false).End();
                     b.End();
                   }}),
       kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto v = ReadDICOMVolume(write(c.bytes));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.message);
    // Checked in both directions: the predicate must hold for the Part 10 refusals and must not
    // hold for the others.
    EXPECT_EQ(IsNotDICOMPart10(v.error()), c.message == kNotPart10);
    // A DICOMDIR gets the same sentence as other files that are no volume, so only this predicate
    // tells it apart. The expectation is chosen by the label's first words; rewording that label
    // would change what is tested.
    EXPECT_EQ(IsDICOMDirectory(v.error()), std::string_view(c.label).starts_with("a DICOMDIR"));
  }
}

// File bytes in memory that records where it was read and can fail from an offset on.
class memorySource final : public DICOMSource {
 public:
  // With the default, a read fails only at offset UINT64_MAX, which in effect means never.
  explicit memorySource(std::string bytes, std::uint64_t failFrom = UINT64_MAX)
      : bytes_(std::move(bytes)), failFrom_(failFrom) {}
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    // Logged before the failure check, so a refused read leaves its offset in the list too.
    reads.push_back(offset);
    // Only the start of a read is compared: with failFrom 200, a read that begins at 190 succeeds
    // even if it runs past 200.
    if (offset >= failFrom_) return Fail(Error::System("read", 5, "Не удалось прочитать диск"));
    // Clamping the offset to the size keeps the subtraction below from wrapping around. With 100
    // bytes held, a 16-byte read at 90 returns 10, and one at 150 returns 0. A read past the end
    // is thus a short read, not an error.
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes_.size()));
    const std::size_t n = std::min(out.size(), bytes_.size() - at);
    std::memcpy(out.data(), bytes_.data() + at, n);
    return n;
  }
  std::vector<std::uint64_t> reads;

 private:
  std::string bytes_;
  std::uint64_t failFrom_;
};

TEST_F(DICOMTest, LimitsEndTheWalkQuietly) {
  struct Case {
    const char* label;
    Hook in0020;
  };
  // Each limit stops the walk before group 0028, so the file lacks its frames: refused as not
  // volumetric, not as a broken file, and no read past the limit fails.
  const Case cases[] = {
      {"10000 headers", [](DICOMBuilder& b) {
         for (int i = 0; i < 10000; ++i) b.Text(0x0020, 0x4000, "LO", "");
       }},
      {"a value that jumps past 16 MiB", [](DICOMBuilder& b) { b.Header(0x0020, 0x4000, "OB", 17u << 20); }},
      // With 32-bit offsets this length would wrap around to an offset inside the file.
      {"a value that jumps past 4 GiB", [](DICOMBuilder& b) { b.Header(0x0020, 0x4000, "OB", 0xFFFFFFF0u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new source for each case, so the offsets checked below belong to one walk.
    memorySource src(ctFile({.in0020 = c.in0020}));
    auto v = ReadDICOMVolume(src);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), kNotVolume);
    // The walk only moves forward and reads nothing beyond the header area.
    for (std::size_t i = 1; i < src.reads.size(); ++i) {
      EXPECT_LT(src.reads[i], std::uint64_t{16} << 20);
      // Strictly greater also rules out reading an offset twice. It would expose a 32-bit sum as
      // well: at offset 500, a length of 0xFFFFFFF0 would wrap to 484 and send the walk backwards.
      EXPECT_GT(src.reads[i], src.reads[i - 1]) << "read " << i;
    }
  }
}

TEST_F(DICOMTest, ValuesAbove4096BytesAreNotRead) {
  // Both values are exactly 4096 bytes, the longest still read: 4094 zeros and "12" make a frame
  // count that parses as 12.
  auto v = ReadDICOMVolume(write(ctFile({.frames = std::string(4094, '0') + "12", .name = std::string(4096, 'A')})));
  ASSERT_TRUE(v) << v.error().Detail();
  EXPECT_EQ(v->frames, 12);
  EXPECT_EQ(v->name, std::string(4096, 'A'));

  // DICOM values have an even length, so 4098 is the next size after the limit. An unread name
  // only leaves its field empty, because the name is not needed to accept a volume.
  v = ReadDICOMVolume(write(ctFile({.name = std::string(4098, 'A')})));
  ASSERT_TRUE(v) << v.error().Detail();
  EXPECT_EQ(v->name, "");

  // The same excess in a required element is fatal: the unread frame count is treated as missing,
  // and the file is refused as not volumetric.
  v = ReadDICOMVolume(write(ctFile({.frames = std::string(4096, '0') + "12"})));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), kNotVolume);
}

TEST_F(DICOMTest, ReadFailuresAreTheSystemsOwn) {
  auto missing = ReadDICOMVolume(dir_ / "missing.dcm");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::System));
  // The OS call that failed, not a name made up for a stream.
#ifdef _WIN32
  EXPECT_EQ(missing.error().Call(), "CreateFileW");
#else
  EXPECT_EQ(missing.error().Call(), "open");
#endif

  // The file ends inside an element header.
  const std::string ok = ctFile({});
  // The 132 bytes kept whole are the preamble and the four letters, so the format check passes and
  // the walk runs into the end ten bytes later.
  auto cut = ReadDICOMVolume(write(ok.substr(0, 132 + 10)));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrorKind::System));
  // A truncated file must not be mistaken for one of another format.
  EXPECT_FALSE(IsNotDICOMPart10(cut.error()));

  // A long value header is cut before its 32-bit length.
  auto cutLong = ReadDICOMVolume(write(DICOMBuilder().StandardMeta().Build() + std::string("\x08\x00\x00\x10OB\0\0", 8)));
  // The eight appended bytes are a tag, the type OB and two reserved bytes; the four length bytes
  // that should follow are absent. The explicit count in the string constructor keeps the zero
  // bytes.
  ASSERT_FALSE(cutLong);
  EXPECT_TRUE(cutLong.error().Is(ErrorKind::System));
}

TEST_F(DICOMTest, StudyDate) {
  struct Case {
    const char* value;
    const char* date;
  };
  // The leap-year rule is covered from each side: 2000 is divisible by 400 and has a 29 February,
  // 1900 is divisible by 100 only and has none. A trailing space is padding and is dropped, but
  // eight characters that include hyphens are no date.
  constexpr Case cases[] = {{"20240229", "2024-02-29"}, {"20230229", ""}, {"20000229", "2000-02-29"},
                            {"19000229", ""},           {"20241301", ""}, {"20240100", ""},
                            {"2024-1-1", ""},           {"2024010", ""},  {"20240131 ", "2024-01-31"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    DICOMBuilder b;
    b.StandardMeta().Text(0x0008, 0x0016, "UI", test::kCTImageUID).Text(0x0008, 0x0020, "DA", c.value);
    b.Text(0x0008, 0x0060, "CS", "CT").Text(0x0028, 0x0008, "IS", "3").US(0x0028, 0x0010, 8).US(0x0028, 0x0011, 8);
    b.Bytes(0x7FE0, 0x0010, "OW", "\0\0");
    auto v = ReadDICOMVolume(write(b.Build()));
    // An impossible date leaves its field empty and does not cost the user the volume.
    ASSERT_TRUE(v) << v.error().Detail();
    EXPECT_EQ(v->studyDate, c.date);
  }
}

// ISO 8859-5 bytes of ИВАНОВ^ИВАН.
const std::string kIvanovCyrillic = "\xB8\xB2\xB0\xBD\xBE\xB2^\xB8\xB2\xB0\xBD";

TEST_F(DICOMTest, PatientNames) {
  struct Case {
    const char* label;
    std::optional<std::string> charset;
    std::string value;
    std::string name;
  };
  // The name is either decoded with certainty or left empty. Bytes such as B8 cannot start a UTF-8
  // character, so the mislabelled row yields nothing, and several or unknown character sets yield
  // nothing even for plain ASCII text. The part from "=" on, another spelling of the same name, is
  // cut off. Carets count as spaces, and runs of spaces, no-break ones included, shrink to one; a
  // control byte inside a word vanishes without splitting it.
  const Case cases[] = {
      {"no character set", std::nullopt, "IVANOV^IVAN^I", "IVANOV IVAN I"},
      {"empty character set", "", "IVANOV^IVAN", "IVANOV IVAN"},
      {"ISO_IR 6", "ISO_IR 6", "DOE^JOHN", "DOE JOHN"},
      {"ISO_IR 100", "ISO_IR 100", "M\xDCLLER^J\xD6RG", "MÜLLER JÖRG"},
      {"ISO_IR 144 with an ideographic group", "ISO_IR 144", kIvanovCyrillic + "=\x1B$B;3ED=\x1B(B", "ИВАНОВ ИВАН"},
      {"ISO_IR 192", "ISO_IR 192", "ПЕТРОВ^ПЁТР", "ПЕТРОВ ПЁТР"},
      {"ISO 8859-5 bytes said to be UTF-8", "ISO_IR 192", kIvanovCyrillic, ""},
      {"ISO 2022", "ISO 2022 IR 144", kIvanovCyrillic, ""},
      {"several character sets", "ISO_IR 100\\ISO_IR 144", "DOE^JOHN", ""},
      {"unknown character set", "GB18030", "DOE^JOHN", ""},
      {"controls and runs of spaces", std::nullopt, "  DOE^^JO\x01HN\t^ ^Q ", "DOE JOHN Q"},
      {"no-break space between words", "ISO_IR 192", "DOE\xC2\xA0^JOHN", "DOE JOHN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DICOMBuilder b;
    b.StandardMeta();
    // No value omits the element, whereas an empty string writes it without content; both must
    // read as the default character set.
    if (c.charset) b.Text(0x0008, 0x0005, "CS", *c.charset);
    b.Bytes(0x0010, 0x0010, "PN", c.value).Text(0x0010, 0x0030, "DA", "19800115");
    const auto p = DICOMPatient(write(b.Build()));
    EXPECT_EQ(p.name, c.name);
    // The birth date comes after the name in the file, so it also shows that an undecodable name
    // does not stop the walk.
    EXPECT_EQ(p.birth, "1980-01-15");
  }
}

TEST_F(DICOMTest, PatientWalk) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string name;
    std::string birth;
  };
  // Appends to the builder it is given and returns that same builder, so each case can put its own
  // obstacle in front of the patient's elements and then call Build.
  const auto patient = [](DICOMBuilder& b) -> DICOMBuilder& {
    return b.Text(0x0010, 0x0010, "PN", "DOE^JOHN").Text(0x0010, 0x0030, "DA", "19991231");
  };
  // None of these files has image elements, because the patient walk does not require a volume.
  // Where the transfer syntax is absent or blank, nothing in the file states the encoding, and the
  // walk still has to read both the explicit and the implicit form.
  const Case cases[] = {
      {"explicit little endian", [&] { DICOMBuilder b; return patient(b.StandardMeta()).Build(); }(), "DOE JOHN",
       "1999-12-31"},
      {"implicit little endian",
       [&] { DICOMBuilder b(DICOMEncoding::ImplicitLittle); return patient(b.StandardMeta()).Build(); }(), "DOE JOHN",
       "1999-12-31"},
      {"explicit big endian",
       [&] { DICOMBuilder b(DICOMEncoding::ExplicitBig); return patient(b.StandardMeta()).Build(); }(), "DOE JOHN",
       "1999-12-31"},
      {"no preamble, explicit without a transfer syntax",
       [&] { DICOMBuilder b; return patient(b.WithoutPreamble()).Build(); }(), "DOE JOHN", "1999-12-31"},
      {"no preamble, implicit without a transfer syntax",
       [&] { DICOMBuilder b(DICOMEncoding::ImplicitLittle); return patient(b.WithoutPreamble()).Build(); }(),
       "DOE JOHN", "1999-12-31"},
      {"implicit with an empty transfer syntax",
       [&] { DICOMBuilder b(DICOMEncoding::ImplicitLittle); return patient(b.TransferSyntax("  ")).Build(); }(),
       "DOE JOHN", "1999-12-31"},
      {"sequence before the name is skipped",
       [&] {
         DICOMBuilder b;
         b.StandardMeta().BeginSequence(0x0008, 0x1110).BeginItem().Text(0x0008, 0x1150, "UI", "1.2").End().End();
         return patient(b).Build();
       }(),
       "DOE JOHN", "1999-12-31"},
      {"nested sequences before the name are skipped, implicit",
       [&] {
         DICOMBuilder b(DICOMEncoding::ImplicitLittle);
         // Four structures are opened, so four End calls are needed before the patient's elements
         // are back at the top level.
         b.StandardMeta().BeginSequence(0x0008, 0x1110).BeginItem().BeginSequence(0x0008, 0x1111).BeginItem().End().End().End().End();
         return patient(b).Build();
       }(),
       "DOE JOHN", "1999-12-31"},
      {"a private sequence of group 0009 is skipped, big endian",
       [&] {
         DICOMBuilder b(DICOMEncoding::ExplicitBig);
         // Group 0009 sorts between 0008 and 0010, so the walk meets this sequence before it
         // reaches the name.
         b.StandardMeta().BeginSequence(0x0009, 0x1010).BeginItem().End().End();
         return patient(b).Build();
       }(),
       "DOE JOHN", "1999-12-31"},
      {"a sequence without its end ends the walk",
       [&] {
         DICOMBuilder b;
         // With no End, the patient's elements land inside the open item. Taking a name from there
         // would be wrong, so both fields stay empty.
         b.StandardMeta().BeginSequence(0x0008, 0x1110).BeginItem();
         return patient(b).Build();
       }(),
       "", ""},
      {"deflated ends the walk",
       [&] { DICOMBuilder b; return patient(b.TransferSyntax("1.2.840.10008.1.2.1.99")).Build(); }(), "", ""},
      {"birth date 30 February",
       [&] { DICOMBuilder b; return b.StandardMeta().Text(0x0010, 0x0030, "DA", "19800230").Build(); }(), "", ""},
      {"cut inside the name's value",
       [&] {
         DICOMBuilder b;
         // The birth date is written ahead of the name, against tag order, so that it has already
         // been read when the cut is reached. Dropping the last three bytes leaves the name's
         // value shorter than its stated length: the partial name is discarded and the date is
         // kept.
         std::string s = b.StandardMeta().Text(0x0010, 0x0030, "DA", "19991231").Text(0x0010, 0x0010, "PN", "DOE^JOHN").Build();
         return s.substr(0, s.size() - 3);
       }(),
       "", "1999-12-31"},
      {"empty file", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto p = DICOMPatient(write(c.bytes));
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.birth, c.birth);
  }
  // A file that cannot be opened gives the same empty result as one without patient data.
  const auto missing = DICOMPatient(dir_ / "missing.dcm");
  EXPECT_EQ(missing.name, "");
  EXPECT_EQ(missing.birth, "");
}

// The same undefined-length sequence: skipped by the volume walk and by the patient walk.
TEST_F(DICOMTest, SequenceBeforeTheNameIsSkippedByBothWalks) {
  const auto path = write(ctFile({.in0008 = [](DICOMBuilder& b) {
    b.BeginSequence(0x0008, 0x1110).BeginItem().Text(0x0008, 0x1150, "UI", "1.2").End().End();
  }}));
  // The frame count lies well behind the sequence and the name right after it, so both show that
  // the walk found its place again.
  auto v = ReadDICOMVolume(path);
  ASSERT_TRUE(v) << v.error().Detail();
  EXPECT_EQ(v->frames, 120);
  EXPECT_EQ(v->name, "IVANOV IVAN I");
  EXPECT_EQ(v->birth, "1980-01-15");
}

TEST_F(DICOMTest, SourceErrorsPassThrough) {
  // Offset 200 lies beyond the four letters at 128 to 131, so the format check can pass and the
  // failure strikes while elements are being read. The reader must hand on the source's own
  // message and number instead of wording its own.
  memorySource src(ctFile({}), 200);
  auto v = ReadDICOMVolume(src);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "Не удалось прочитать диск");
  EXPECT_EQ(v.error().Errno(), 5);
  // The same source fails here again, since the limit depends on the offset and not on earlier
  // calls. This reader has no error to return, so the failure shows only as an empty name.
  const auto p = DICOMPatient(src);
  EXPECT_EQ(p.name, "");
}

}  // namespace
}  // namespace kestrova::core
