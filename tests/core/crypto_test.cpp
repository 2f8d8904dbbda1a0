/*
 * Pins down random IDs, SHA-256, file hashing and Base64. File hashes are compared with Sha256Hex
 * of the same bytes in memory, so the file cases rest on the known digests checked before them.
 * Failures are provoked with a missing path, an injected file system fault and a cancelled
 * context.
 */
#include "core/crypto.h"

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace kestrova::core {
namespace {

TEST(RandomID, Has32LowerHexDigitsAndDoesNotRepeat) {
  const std::regex shape("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = RandomID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(IsHexID, Table) {
  struct Case {
    std::string text;
    bool id;
  };
  // The last non-empty row is 30 digits plus a two-byte Cyrillic letter, 32 bytes in all, so a
  // length check alone would let it through. The second row shows that upper-case digits are
  // accepted even though RandomID makes lower-case ones.
  const Case cases[] = {
      {RandomID(), true},
      {"0123456789abcdefABCDEF0123456789", true},
      {"0123456789abcdef0123456789abcde", false},    // 31
      {"0123456789abcdef0123456789abcdef0", false},  // 33
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef0123456789abcd\xd0\xb0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHexID(c.text), c.id) << c.text;
}

TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
}

// Files larger than one read block, so that the blocks are joined in order.
TEST(HashFile, WholeFileLimitsAndErrors) {
  test::TempDir dir;
  const std::string big(600 * 1024 + 7, 'k');
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before HashFile opens it.
  std::ofstream(dir / "big", std::ios::binary) << big;
  std::ofstream(dir / "empty", std::ios::binary);
  struct Case {
    const char* name;
    std::int64_t maxBytes;
    std::string hashed;
  };
  // With a limit of 1000 the digest must cover just the first 1000 bytes; -1 means no limit, and a
  // limit one past the size changes nothing.
  const Case cases[] = {
      {"big", -1, big},
      {"big", 1000, big.substr(0, 1000)},
      {"big", static_cast<std::int64_t>(big.size()) + 1, big},
      {"empty", -1, ""},
  };
  for (const auto& c : cases) {
    std::int64_t seen = 0;
    const auto counted = [&](std::int64_t n) { seen += n; };
    auto f = HashFile(Context::Background(), dir / c.name, {.maxBytes = c.maxBytes, .onRead = counted});
    ASSERT_TRUE(f) << c.name << " " << c.maxBytes;
    EXPECT_EQ(f->sha256, Sha256Hex(c.hashed)) << c.name << " " << c.maxBytes;
    EXPECT_EQ(f->bytes, static_cast<std::int64_t>(c.hashed.size()));
    // The callback gets increments, not running totals: their sum must match the byte count, also
    // when a limit cuts the file short.
    EXPECT_EQ(seen, f->bytes);
  }
  auto missing = HashFile(Context::Background(), dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), ErrorKind::System);
  EXPECT_EQ(HashFile(Context::Background(), dir / "missing", {.what = "файл программы"}).error().Message(),
            "Не удалось открыть файл программы");
  // The error names the call that failed, with its errno, under the caller's sentence.
  const struct {
    test::FsOp op;
    std::string_view message;
  } failures[] = {{test::FsOp::OpenForRead, "Не удалось открыть файл программы"},
                  {test::FsOp::ReadAt, "Не удалось прочитать файл программы"}};
  for (const auto& c : failures) {
    test::FaultFileSystem faults;
    faults.FailOn({.op = c.op, .err = EACCES});
    // Declared after faults and so destroyed before it at the end of each pass.
    ScopedFileSystem scoped(faults);
    auto failed = HashFile(Context::Background(), dir / "big", {.what = "файл программы"});
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().Message(), c.message);
    EXPECT_EQ(failed.error().Call(), test::FsOpName(c.op));
    EXPECT_EQ(failed.error().Errno(), EACCES);
  }
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto cancelled = HashFile(ctx, dir / "big");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Kind(), ErrorKind::Cancelled);
}

TEST(Base64, RoundTripTable) {
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = Base64Encode(s);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, s) << enc;
  }
  // A round trip alone would also pass for a matching pair of wrong coders; this fixed text ties
  // the encoder to the standard alphabet.
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  // Three characters are not a whole group of four; the next input has the right length but a
  // character outside the alphabet.
  EXPECT_FALSE(Base64Decode("abc").has_value());
  EXPECT_FALSE(Base64Decode("a$c=").has_value());
}

}  // namespace
}  // namespace kestrova::core
