/*
 * Pins down the two UTF-16 forms the program writes: the status file, as bytes and as written to
 * disk, and the output stream. Expected ASCII text comes from a separate encoder here, so an error
 * in utf16le cannot hide by appearing on both sides.
 */
#include "prerequisites/status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::prerequisites {
namespace {

namespace fs = std::filesystem;

// UTF-16LE of ASCII text, written out by hand.
std::string wide(std::string_view ascii) {
  // A zero byte after each character is right only for ASCII; other text has to go through utf16le
  // or be spelled out in bytes.
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Strings with NUL carry an explicit length, or they would end at the first zero byte. In the
// surrogate example U+1F600 becomes D83D DE00, stored low byte first as 3D D8 00 DE.
TEST(StatusFile, ExactBytesInUtf16WithByteOrderMarkAndCrLf) {
  EXPECT_EQ(statusFileBytes("downloading", "Done 5%", 5),
            "\xFF\xFE" + wide("[runtime]\r\nphase=downloading\r\ntext=Done 5%\r\npercent=5\r\n"));
  // Line breaks and NUL inside the text would break the file's lines: each becomes a space.
  EXPECT_EQ(statusFileBytes("error", std::string("a\r\nb\0c", 6), -1),
            "\xFF\xFE" + wide("[runtime]\r\nphase=error\r\ntext=a  b c\r\npercent=-1\r\n"));
  // Cyrillic, the middle dot and a character beyond the BMP (a surrogate pair).
  EXPECT_EQ(utf16le("Я · \xF0\x9F\x98\x80"), std::string("\x2F\x04 \0\xB7\0 \0\x3D\xD8\x00\xDE", 12));
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, stored as FD FF.
  EXPECT_EQ(utf16le("\xFF"), std::string("\xFD\xFF", 2)) << "an ill-formed byte";
}

TEST(StatusFile, WrittenWholeWithOwnerOnlyAccessAndNeverIntoAMissingFolder) {
  kestrova::test::TempDir dir;
  const fs::path file = dir / "status.ini";
  ASSERT_TRUE(writeStatus(file, "checking", "Проверка…", -1));
  // The second write must replace the first completely, not add to it.
  ASSERT_TRUE(writeStatus(file, "ready", "Уже установлено · 120.0.1.2", 100));
  EXPECT_EQ(kestrova::test::ReadText(file), statusFileBytes("ready", "Уже установлено · 120.0.1.2", 100));
  if (kestrova::test::HasPosixModes()) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1) << "no temporary left";

  const fs::path missing = dir / "missing" / "status.ini";
  EXPECT_FALSE(writeStatus(missing, "checking", "Проверка…", -1));
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST(StatusOutput, OneByteOrderMarkBeforeTheFirstTextAndNothingWithoutText) {
  std::ostringstream out;
  {
    // The inner scope ends the writer before the stream is read, so anything it did on destruction
    // would show too.
    utf16Output o(out);
    o.Write("1.2");
    o.Line("Скачивание…");
  }
  EXPECT_EQ(out.str(), "\xFF\xFE" + wide("1.2") + utf16le("Скачивание…\n"));
  std::ostringstream silent;
  { utf16Output o(silent); }
  EXPECT_EQ(silent.str(), "");
}

}  // namespace
}  // namespace kestrova::prerequisites
