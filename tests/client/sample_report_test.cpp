// The sample service's report, read back as a PDF reader does: objects found through the
// cross-reference table, the page text decoded through the ToUnicode map, and each glyph id and
// width checked against the font embedded in the file itself.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_encoding.h"
#include "support/pdf_files.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

std::uint32_t be(std::string_view d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(d.at(at + i));
  return v;
}

// The objects of `pdf` by number, each found where its cross-reference entry says.
std::map<int, std::string> objectsByXref(const std::string& pdf) {
  std::map<int, std::string> objects;
  std::smatch m;
  if (!std::regex_search(pdf, m, std::regex("startxref\n(\\d+)\n%%EOF\n$"))) {
    ADD_FAILURE() << "no startxref at the end";
    return objects;
  }
  const std::size_t xref = std::stoul(m[1]);
  const std::string table = pdf.substr(xref);
  if (!std::regex_search(table, m, std::regex("^xref\n0 (\\d+)\n"))) {
    ADD_FAILURE() << "startxref does not point at the table";
    return objects;
  }
  const int count = std::stoi(m[1]);
  EXPECT_NE(pdf.find("trailer\n<< /Size " + std::to_string(count) + " /Root 1 0 R >>"), std::string::npos);
  const std::size_t entries = m.length(0);
  EXPECT_EQ(table.substr(entries, 20), "0000000000 65535 f \n");
  for (int i = 1; i < count; ++i) {
    const std::string entry = table.substr(entries + 20 * static_cast<std::size_t>(i), 20);
    EXPECT_TRUE(std::regex_match(entry, std::regex("\\d{10} 00000 n \n"))) << entry;
    const std::size_t at = std::stoul(entry.substr(0, 10));
    const std::string head = std::to_string(i) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(at, head.size(), head), 0) << "entry " << i << " points at " << pdf.substr(at, 20);
    const std::size_t end = pdf.find("\nendobj\n", at);
    objects[i] = pdf.substr(at + head.size(), end - at - head.size());
  }
  return objects;
}

// The number of the object `key` refers to in `dictionary`.
int ref(const std::string& dictionary, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(dictionary, m, std::regex(key + " \\[?(\\d+) 0 R"))) {
    ADD_FAILURE() << key << " not in " << dictionary.substr(0, 200);
    return 0;
  }
  return std::stoi(m[1]);
}

// A stream object's data, inflated when it says so; its /Length must end it at "endstream".
std::string streamData(const std::string& object) {
  std::smatch m;
  if (!std::regex_search(object, m, std::regex("/Length (\\d+)"))) return "";
  const std::size_t length = std::stoul(m[1]);
  const std::size_t start = object.find(">>\nstream\n") + 10;
  EXPECT_EQ(object.substr(start + length), "\nendstream");
  const std::string data = object.substr(start, length);
  if (object.find("/FlateDecode") == std::string::npos) return data;
  EXPECT_TRUE(std::regex_search(object, m, std::regex("/Length1 (\\d+)")));
  uLongf size = std::stoul(m[1]);
  std::string out(size, '\0');
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size())),
            Z_OK);
  EXPECT_EQ(size, out.size());
  return out;
}

// What a reader takes from the font embedded in the file: glyph names and advances.
struct EmbeddedFont {
  explicit EmbeddedFont(std::string bytes) : file(std::move(bytes)) {
    for (std::size_t i = 0, count = be(file, 4, 2); i < count; ++i)
      tables[file.substr(12 + 16 * i, 4)] = be(file, 12 + 16 * i + 8, 4);
  }
  // Thousandths of an em, rounded.
  int Advance(std::uint32_t glyph) const {
    const std::uint32_t metrics = be(file, tables.at("hhea") + 34, 2);
    const std::uint32_t units = be(file, tables.at("hmtx") + 4 * std::min(glyph, metrics - 1), 2);
    return static_cast<int>(std::lround(units * 1000.0 / be(file, tables.at("head") + 18, 2)));
  }
  // The glyph's name by the post table (format 2): its index among Macintosh's standard 258
  // names, or the name written out.
  std::string Name(std::uint32_t glyph) const {
    const std::size_t post = tables.at("post");
    EXPECT_EQ(be(file, post, 4), 0x00020000u);
    const std::uint32_t glyphs = be(file, post + 32, 2);
    const std::uint32_t index = be(file, post + 34 + 2 * glyph, 2);
    if (index < 258) return "#" + std::to_string(index);
    std::size_t at = post + 34 + 2 * glyphs;
    for (std::uint32_t i = 258; i < index; ++i) at += 1 + static_cast<unsigned char>(file[at]);
    return file.substr(at + 1, static_cast<unsigned char>(file[at]));
  }
  // Whether the glyph has an outline of its own in the file (the subset kept it).
  bool HasOutline(std::uint32_t glyph) const {
    const bool longOffsets = be(file, tables.at("head") + 50, 2) == 1;
    const std::size_t loca = tables.at("loca");
    return longOffsets ? be(file, loca + 4 * glyph + 4, 4) > be(file, loca + 4 * glyph, 4)
                       : be(file, loca + 2 * glyph + 2, 2) > be(file, loca + 2 * glyph, 2);
  }
  std::string file;
  std::map<std::string, std::size_t> tables;
};

struct Report {
  std::vector<std::string> pages;    // each page's text, a line for each string shown
  std::map<std::uint32_t, char32_t> toUnicode;
  std::map<std::uint32_t, int> widths;  // the CID font's W
  std::unique_ptr<EmbeddedFont> font;
};

Report readReport(const std::string& pdf) {
  Report r;
  auto objects = objectsByXref(pdf);
  if (objects.empty()) return r;
  const std::string& pageTree = objects[ref(objects[1], "/Pages")];
  const std::string& type0 = objects[3];
  EXPECT_NE(type0.find("/Subtype /Type0"), std::string::npos);
  EXPECT_NE(type0.find("/Encoding /Identity-H"), std::string::npos);
  const std::string& cidFont = objects[ref(type0, "/DescendantFonts")];
  EXPECT_NE(cidFont.find("/Subtype /CIDFontType2"), std::string::npos);
  EXPECT_NE(cidFont.find("/CIDToGIDMap /Identity"), std::string::npos);
  r.font = std::make_unique<EmbeddedFont>(streamData(objects[ref(objects[ref(cidFont, "/FontDescriptor")], "/FontFile2")]));

  const std::string whole = streamData(objects[ref(type0, "/ToUnicode")]);
  const std::string cmap = whole.substr(std::min(whole.find("endcodespacerange"), whole.size()));
  const std::regex pair("<([0-9A-F]{4})> <([0-9A-F]{4})>\n");
  for (std::sregex_iterator it(cmap.begin(), cmap.end(), pair), end; it != end; ++it)
    r.toUnicode[std::stoul((*it)[1], nullptr, 16)] = static_cast<char32_t>(std::stoul((*it)[2], nullptr, 16));
  const std::size_t wFrom = cidFont.find("/W [") + 4;
  const std::string w = cidFont.substr(wFrom, cidFont.find("] /CIDToGIDMap") - wFrom);
  const std::regex entry("(\\d+) \\[(\\d+)\\]");
  for (std::sregex_iterator it(w.begin(), w.end(), entry), end; it != end; ++it)
    r.widths[std::stoul((*it)[1])] = std::stoi((*it)[2]);

  const std::regex kid("(\\d+) 0 R");
  const std::string kids = pageTree.substr(pageTree.find("/Kids"));
  for (std::sregex_iterator it(kids.begin(), kids.end(), kid), end; it != end; ++it) {
    const std::string& page = objects[std::stoi((*it)[1])];
    EXPECT_EQ(ref(page, "/F1"), 3);
    const std::string content = streamData(objects[ref(page, "/Contents")]);
    std::string text;
    const std::regex shown("<([0-9A-F]*)> Tj");
    for (std::sregex_iterator s(content.begin(), content.end(), shown), e; s != e; ++s) {
      const std::string hex = (*s)[1];
      EXPECT_EQ(hex.size() % 4, 0u);
      for (std::size_t at = 0; at + 4 <= hex.size(); at += 4) {
        const std::uint32_t cid = std::stoul(hex.substr(at, 4), nullptr, 16);
        EXPECT_TRUE(r.toUnicode.contains(cid)) << "no Unicode for " << cid;
        core::AppendUtf8(text, r.toUnicode[cid]);
      }
      text += '\n';
    }
    r.pages.push_back(text);
  }
  return r;
}

bool fontInstalled() { return fs::exists(kReportFont); }

TEST(SampleReport, ItsTextReadsBackThroughTheToUnicodeMapOnEveryPage) {
  if (!fontInstalled()) GTEST_SKIP() << "DejaVu Sans is not installed";
  for (int pages : {1, 2, 3}) {
    SCOPED_TRACE(pages);
    const Report r = readReport(MakeReportPDF({.name = "Щербаков Денис Аркадьевич", .birth = "20.01.1994"}, pages));
    ASSERT_EQ(r.pages.size(), static_cast<std::size_t>(pages));
    std::string all;
    for (int p = 0; p < pages; ++p) {
      const std::string& text = r.pages[static_cast<std::size_t>(p)];
      EXPECT_TRUE(text.starts_with("Заключение КЛКТ\nПациент: Щербаков Денис Аркадьевич, дата рождения 20.01.1994\n"))
          << text;
      EXPECT_TRUE(text.ends_with("\nСтраница " + std::to_string(p + 1) + " из " + std::to_string(pages) + "\n")) << text;
      all += text;
    }
    // Every section is there, the conclusion and its signature last.
    for (const char* part : {"Исследование: конусно-лучевая", "Описание по зубам\nЗуб 1.7:", "\nЗаключение\n"})
      EXPECT_NE(all.find(part), std::string::npos) << part;
    EXPECT_NE(r.pages.back().find("Врач-рентгенолог: Соколова Анна Викторовна\nСтраница"), std::string::npos);
  }
}

TEST(SampleReport, EachGlyphIsTheEmbeddedFontsOwnForItsCharacterWithItsWidth) {
  if (!fontInstalled()) GTEST_SKIP() << "DejaVu Sans is not installed";
  const Report r = readReport(MakeReportPDF({.name = "Соловьёв Павел Андреевич", .birth = "25.02.1978"}, 3));
  ASSERT_TRUE(r.font);
  EXPECT_GT(r.toUnicode.size(), 60u);
  EXPECT_FALSE(r.toUnicode.contains(0)) << "a character the font lacks";
  for (const auto& [glyph, c] : r.toUnicode) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c) << " glyph " << std::dec << glyph);
    // The font names its glyphs by their characters: "uni0451" for ё; the printable ASCII ones are
    // Macintosh's standard names, which list them in order from the space, the third.
    const std::string name = r.font->Name(glyph);
    char unicodeName[16];
    std::snprintf(unicodeName, sizeof unicodeName, "uni%04X", static_cast<unsigned>(c));
    if (c >= 0x20 && c < 0x7F) {
      EXPECT_EQ(name, "#" + std::to_string(c - 0x20 + 3));
    } else if (!name.starts_with("#")) {
      EXPECT_EQ(name, unicodeName);
    }
    if (c != ' ') {
      EXPECT_TRUE(r.font->HasOutline(glyph)) << "the subset lost its outline";
    }
    ASSERT_TRUE(r.widths.contains(glyph));
    EXPECT_EQ(r.widths.at(glyph), r.font->Advance(glyph));
    EXPECT_GT(r.widths.at(glyph), 200);
  }
}

TEST(SampleReport, WithoutAReadableFontIsTheLatinReport) {
  TempDir dir;
  std::vector<fs::path> fonts = {dir / "missing.ttf", dir / "not-a-font.ttf"};
  WriteText(fonts.back(), "plain text, no font tables");
  if (const std::string whole = ReadText(kReportFont); !whole.empty()) {
    // The table directory of a cut font points past its end.
    fonts.push_back(dir / "cut.ttf");
    WriteText(fonts.back(), whole.substr(0, 4096));
    // A character map whose segments run past its table, found only when a character is looked up.
    std::string overrun = whole;
    const std::size_t cmap = EmbeddedFont(whole).tables.at("cmap");
    for (std::size_t i = 0, count = be(whole, cmap + 2, 2); i < count; ++i) {
      const std::size_t sub = cmap + be(whole, cmap + 8 * i + 8, 4);
      if (be(whole, sub, 2) == 4) overrun.replace(sub + 6, 2, "\xFF\xFE");
    }
    fonts.push_back(dir / "overrun.ttf");
    WriteText(fonts.back(), overrun);
  }
  for (const fs::path& font : fonts) {
    SCOPED_TRACE(font.filename().string());
    EXPECT_EQ(MakeReportPDF({.name = "Петров Сергей Николаевич", .birth = "12.03.1980"}, 2, font),
              MakePDF("Kestrova demo: CBCT report", 2));
  }
}

}  // namespace
}  // namespace kestrova::test
