/*
 * Builds ZIP archives in memory, some with single header fields altered, and reads them back
 * through ZipReader. Each archive is opened, its entries are listed with Next, and an entry is
 * then opened and read until a read gives zero bytes. Two helpers carry out the listing and the
 * reading, and the reading helper turns a failure into marker text so that a table can state data
 * and failures in one column.
 */
#include "core/zip_reader.h"

#include <gtest/gtest.h>

#include "support/zip_writer.h"

namespace kestrova::core {
namespace {

using test::ZipBytes;
using test::ZipFixtureEntry;

// Returns the entry's data, or a marker: "<open failed>" alone, or the bytes read so far followed
// by "<read failed>". When err is given it receives the cause; after a success it is left as it
// was.
std::string readAll(ZipReader& zip, const ZipEntry& e, Error* err = nullptr) {
  auto r = zip.OpenEntry(e);
  if (!r) {
    if (err) *err = r.error();
    return "<open failed>";
  }
  std::string out;
  std::byte buf[7];  // small on purpose: many reads per entry
  while (true) {
    auto n = (*r)->Read(buf);
    if (!n) {
      if (err) *err = n.error();
      return out + "<read failed>";
    }
    // Zero bytes is the end of the entry, so an empty entry returns "" on the first pass.
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Stops at the end of the list or at the first error. An error fails the test but still returns
// the entries gathered before it, so callers assert the count before they index.
std::vector<ZipEntry> entries(ZipReader& zip) {
  std::vector<ZipEntry> all;
  while (true) {
    auto e = zip.Next();
    EXPECT_TRUE(e) << e.error().Detail();
    if (!e || !*e) return all;
    all.push_back(**e);
  }
}

TEST(ZipReader, ReadsStoredDeflatedAndZip64Entries) {
  const std::string big(100000, 'x');
  auto z64 = ZipFixtureEntry::File("z64.bin", big, true);
  z64.zip64 = true;
  // The same five entries are read with the writer's forceEnd64 flag off and on, and nothing the
  // reader reports may differ.
  for (bool forceEnd64 : {false, true}) {
    auto zip = ZipReader::Open(MemoryZipSource(ZipBytes(
        {ZipFixtureEntry::File("a.txt", "hello"), ZipFixtureEntry::File("b/c.txt", big + "tail", true),
         ZipFixtureEntry::Folder("b/"), z64, ZipFixtureEntry::File("empty", "")},
        forceEnd64)));
    ASSERT_TRUE(zip) << zip.error().Detail();
    EXPECT_EQ(zip->EntryCount(), 5u);
    auto all = entries(*zip);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].rawName, "a.txt");
    EXPECT_EQ(readAll(*zip, all[0]), "hello");
    // 100004 bytes through a 7-byte buffer take at least 14287 reads, so the decompressor has to
    // keep its state between calls.
    EXPECT_EQ(readAll(*zip, all[1]), big + "tail");
    EXPECT_EQ(all[3].uncompressedSize, big.size());
    EXPECT_EQ(readAll(*zip, all[3]), big);
    EXPECT_EQ(readAll(*zip, all[4]), "");
    EXPECT_EQ(all[2].rawName, "b/");
  }
}

TEST(ZipReader, EntryFields) {
  auto enc = ZipFixtureEntry::File("e", "x");
  // Bit 0 of a ZIP entry's flags marks it as encrypted.
  enc.flags = 1;
  auto dos = ZipFixtureEntry::File("d", "x");
  dos.madeBy = 0x0014;  // FAT: no Unix mode even if the bits look like one
  // The upper 16 bits hold the mode on Unix-made entries, and 0120777 there would be a symlink.
  dos.externalAttrs = 0120777u << 16;
  auto zip = ZipReader::Open(MemoryZipSource(ZipBytes({ZipFixtureEntry::Symlink("l", "target"), enc, dos})));
  ASSERT_TRUE(zip);
  auto all = entries(*zip);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].Symlink());
  EXPECT_FALSE(all[0].Encrypted());
  EXPECT_TRUE(all[1].Encrypted());
  EXPECT_FALSE(all[1].Symlink());
  EXPECT_FALSE(all[2].Symlink());
  // An encrypted entry is listed like the others and refused only when it is opened.
  EXPECT_FALSE(zip->OpenEntry(all[1]));
}

// One sentence for every method the reader does not decompress, naming it and what to do;
// the import says the same.
TEST(ZipReader, UnsupportedMethodIsNamedWithWhatToDo) {
  struct Case {
    std::uint16_t method;
    const char* named;
  };
  // The last row is a number without a name in the reader's list, so the message falls back to the
  // number itself.
  constexpr Case kCases[] = {{9, "Deflate64"}, {12, "bzip2"}, {14, "LZMA"}, {93, "Zstandard"}, {95, "XZ"},
                             {98, "PPMd"}, {77, "№ 77"}};
  for (const auto& c : kCases) {
    auto member = ZipFixtureEntry::File("ct.dcm", "x");
    member.method = c.method;
    auto zip = ZipReader::Open(MemoryZipSource(ZipBytes({member})));
    ASSERT_TRUE(zip);
    auto all = entries(*zip);
    ASSERT_EQ(all.size(), 1u);
    auto r = zip->OpenEntry(all[0]);
    ASSERT_FALSE(r) << c.named;
    EXPECT_EQ(r.error().Message(), std::string("Архив сжат способом ") + c.named +
                                       ", который не поддерживается. Пересохраните архив в ZIP со сжатием Deflate");
    EXPECT_EQ(r.error().Reason(), "zip_method");
    // The free function and the reader must give the same sentence, so a change of wording has to
    // reach both.
    EXPECT_EQ(UnsupportedZipMethod(c.method).Message(), r.error().Message());
  }
}

// Declared sizes are not trusted: the data runs until the stream ends, so a reader that stops
// after the declared size + 1 sees an overlong entry; the CRC is checked at the exact size.
TEST(ZipReader, LyingHeaders) {
  struct Case {
    const char* name;
    ZipFixtureEntry entry;
    std::string want;  // data read, or "<read failed>"
  };
  auto longer = ZipFixtureEntry::File("a", "0123456789", true);
  longer.declaredSize = 4;
  auto longerStored = ZipFixtureEntry::File("a", "0123456789");
  longerStored.declaredSize = 4;
  // The stream ends after 4 of the declared 10 bytes. That is an ordinary end without an error,
  // because the size at which the CRC is checked is never reached; the caller has to compare sizes
  // itself.
  auto shorter = ZipFixtureEntry::File("a", "0123", true);
  shorter.declaredSize = 10;
  auto badCrc = ZipFixtureEntry::File("a", "0123456789", true);
  badCrc.crc = 1;
  auto badCrcStored = ZipFixtureEntry::File("a", "0123456789");
  badCrcStored.crc = 1;
  auto method = ZipFixtureEntry::File("a", "x");
  method.method = 12;
  Case cases[] = {
      {"longer deflated", longer, "0123456789"},
      {"longer stored", longerStored, "0123456789"},
      {"shorter", shorter, "0123"},
      {"bad crc deflated", badCrc, "<read failed>"},
      {"bad crc stored", badCrcStored, "<read failed>"},
      {"unknown method", method, "<open failed>"},
  };
  for (auto& c : cases) {
    auto zip = ZipReader::Open(MemoryZipSource(ZipBytes({c.entry})));
    ASSERT_TRUE(zip) << c.name;
    auto all = entries(*zip);
    ASSERT_EQ(all.size(), 1u) << c.name;
    const std::string got = readAll(*zip, all[0]);
    // Data may already have been handed out when the CRC turns out wrong, so only the ending is
    // compared. The other rows must match in full.
    if (c.want == "<read failed>")
      EXPECT_TRUE(got.ends_with(c.want)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
  }
}

// Damage may be noticed on opening, on listing or on reading, and the test accepts each of these.
// It only requires that the original text never comes back as if the archive were whole.
TEST(ZipReader, RefusesDamagedArchives) {
  const std::string good = ZipBytes({ZipFixtureEntry::File("a.txt", "hello", true)});
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string badCentral = good;
  badCentral[good.find("PK\x01\x02")] = 'X';
  // Keeps 10 bytes of the start and the 22-byte end record, which still describes a directory that
  // has been cut out. The end record is 22 bytes long when the archive has no comment.
  std::string truncated = good.substr(0, 10) + good.substr(good.size() - 22);
  Case cases[] = {
      {"empty", ""},
      {"not a zip", std::string(100, 'z')},
      {"no end record", good.substr(0, good.size() - 22)},
      {"bad central signature", badCentral},
      {"data cut away", truncated},
  };
  for (auto& c : cases) {
    auto zip = ZipReader::Open(MemoryZipSource(c.bytes));
    if (!zip) continue;
    auto e = zip->Next();
    if (!e || !*e) continue;
    Error err;
    EXPECT_NE(readAll(*zip, **e, &err), "hello") << c.name;
  }
}

}  // namespace
}  // namespace kestrova::core
