#include "support/pdf_files.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/text_encoding.h"

namespace kestrova::test {
namespace {

// Text for a PDF string literal: the three characters with a meaning there are escaped.
std::string pdfText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string pageContent(std::string_view title, int page, int pages) {
  std::string c = "BT /F1 20 Tf 60 770 Td (" + pdfText(title) + ") Tj ET\n";
  c += "BT /F1 11 Tf 60 745 Td (Page " + std::to_string(page) + " of " + std::to_string(pages) + ") Tj ET\n";
  c += "0.6 G 1 w\n";
  // Grey bars of varying length, like lines of a typed report.
  for (int i = 0; i < 24; ++i) {
    const int y = 700 - i * 24;
    const int length = 300 + ((i * 97 + page * 31) % 175);
    c += "60 " + std::to_string(y) + " m " + std::to_string(60 + length) + " " + std::to_string(y) + " l S\n";
  }
  return c;
}

std::string stream(std::string_view dictionary, std::string_view bytes) {
  return "<< /Length " + std::to_string(bytes.size()) + std::string(dictionary) + " >>\nstream\n" + std::string(bytes) +
         "\nendstream";
}

// A page showing its content stream `content` in the font F1 (object 3), added with that stream
// after the objects so far; `kids` lists the page tree's pages.
void addPage(std::vector<std::string>& objects, std::string& kids, std::string content) {
  const int pageObject = static_cast<int>(objects.size()) + 1;
  kids += (kids.empty() ? "" : " ") + std::to_string(pageObject) + " 0 R";
  objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                    "/Contents " +
                    std::to_string(pageObject + 1) + " 0 R >>");
  objects.push_back(std::move(content));
}

std::string pageTree(const std::string& kids, int pages) {
  return "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
}

// The file: `objects` numbered from 1, the catalog first, and the cross-reference table.
std::string assemble(const std::vector<std::string>& objects, std::string out) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// ---- TrueType ----

// Big-endian numbers at `at` of `d`; reading past its end is a malformed font.
std::uint32_t be(std::string_view d, std::size_t at, int bytes) {
  if (at > d.size() || d.size() - at < static_cast<std::size_t>(bytes)) throw std::out_of_range("font");
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}
std::uint16_t u16(std::string_view d, std::size_t at) { return static_cast<std::uint16_t>(be(d, at, 2)); }
std::int16_t s16(std::string_view d, std::size_t at) { return static_cast<std::int16_t>(u16(d, at)); }
std::uint32_t u32(std::string_view d, std::size_t at) { return be(d, at, 4); }

void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v >> 8 & 0xFF);
  s += static_cast<char>(v & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}

// What the report needs of a TrueType font: its glyph for a character, a glyph's advance, its
// metrics for the font descriptor and its tables for a subset.
class TrueType {
 public:
  // The tables are views into the file's bytes: the font is never copied or moved.
  TrueType(const TrueType&) = delete;
  TrueType& operator=(const TrueType&) = delete;
  explicit TrueType(std::string file) : file_(std::move(file)) {
    const std::string_view d = file_;
    const int count = u16(d, 4);
    for (int i = 0; i < count; ++i) {
      const std::size_t record = 12 + 16 * static_cast<std::size_t>(i);
      const std::uint32_t offset = u32(d, record + 8), length = u32(d, record + 12);
      if (offset > d.size() || d.size() - offset < length) throw std::out_of_range("font table");
      tables_[std::string(d.substr(record, 4))] = d.substr(offset, length);
    }
    for (const char* tag : {"head", "hhea", "hmtx", "maxp", "loca", "glyf", "cmap"})
      if (!tables_.contains(tag)) throw std::out_of_range(std::string("no font table ") + tag);
    unitsPerEm_ = u16(table("head"), 18);
    if (unitsPerEm_ == 0) throw std::out_of_range("font units");
    glyphs_ = u16(table("maxp"), 4);
    readCmap();
  }

  // The glyph of `c`; a character the font lacks gets the missing glyph (glyph id zero).
  std::uint16_t Glyph(char32_t c) const {
    if (c > 0xFFFF) return 0;
    const std::string_view m = table("cmap");
    const std::size_t segments = u16(m, cmap_ + 6) / 2;
    const std::size_t ends = cmap_ + 14, starts = ends + 2 * segments + 2, deltas = starts + 2 * segments,
                      ranges = deltas + 2 * segments;
    for (std::size_t i = 0; i < segments; ++i) {
      if (u16(m, ends + 2 * i) < c) continue;
      const std::uint16_t start = u16(m, starts + 2 * i);
      if (start > c) return 0;
      const std::uint16_t delta = u16(m, deltas + 2 * i), range = u16(m, ranges + 2 * i);
      if (range == 0) return static_cast<std::uint16_t>(c + delta);
      // The offset counts from the range's own entry, into the glyph id array after it.
      const std::uint16_t g = u16(m, ranges + 2 * i + range + 2 * (c - start));
      return g == 0 ? 0 : static_cast<std::uint16_t>(g + delta);
    }
    return 0;
  }

  // In thousandths of an em, as a PDF's widths are.
  int Advance(std::uint16_t glyph) const {
    const std::size_t metrics = u16(table("hhea"), 34);
    if (metrics == 0) return 0;
    return scaled(u16(table("hmtx"), 4 * std::min<std::size_t>(glyph, metrics - 1)));
  }
  int scaled(int units) const { return static_cast<int>(std::lround(units * 1000.0 / unitsPerEm_)); }
  int Ascent() const { return scaled(s16(table("hhea"), 4)); }
  int Descent() const { return scaled(s16(table("hhea"), 6)); }
  std::string BBox() const {
    const std::string_view h = table("head");
    return "[" + std::to_string(scaled(s16(h, 36))) + " " + std::to_string(scaled(s16(h, 38))) + " " +
           std::to_string(scaled(s16(h, 40))) + " " + std::to_string(scaled(s16(h, 42))) + "]";
  }

  // The font with the outlines of `used` (and of the glyphs they are composed of) only; every
  // glyph keeps its number, so the PDF's character ids stay the font's glyph ids.
  std::string Subset(std::set<std::uint16_t> used) const {
    used.insert(0);
    std::vector<std::uint16_t> pending(used.begin(), used.end());
    while (!pending.empty()) {
      const std::uint16_t g = pending.back();
      pending.pop_back();
      for (std::uint16_t part : components(g))
        if (used.insert(part).second) pending.push_back(part);
    }
    std::string glyf, loca;
    for (int g = 0; g < glyphs_; ++g) {
      put32(loca, static_cast<std::uint32_t>(glyf.size()));
      if (used.contains(static_cast<std::uint16_t>(g))) glyf += outline(static_cast<std::uint16_t>(g));
      glyf.resize((glyf.size() + 3) & ~std::size_t{3}, '\0');
    }
    put32(loca, static_cast<std::uint32_t>(glyf.size()));
    std::string head(table("head"));
    head.replace(8, 4, std::string(4, '\0'));      // checkSumAdjustment, set below
    head.replace(50, 2, std::string("\0\1", 2));  // indexToLocFormat: long offsets
    std::map<std::string, std::string> kept = {{"glyf", glyf}, {"head", head}, {"loca", loca}};
    for (const char* tag : {"cvt ", "fpgm", "hhea", "hmtx", "maxp", "post", "prep"})
      if (tables_.contains(tag)) kept[tag] = std::string(table(tag));
    std::string out = writeFont(kept);
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < out.size(); at += 4) sum += u32(out, at);
    std::string adjustment;
    put32(adjustment, 0xB1B0AFBA - sum);
    out.replace(headOffset(out) + 8, 4, adjustment);
    return out;
  }

 private:
  std::string_view table(const std::string& tag) const { return tables_.at(tag); }

  // The Unicode BMP subtable (format 4), Windows' or else Unicode's.
  void readCmap() {
    const std::string_view m = table("cmap");
    const int count = u16(m, 2);
    std::optional<std::size_t> found;
    for (int i = 0; i < count; ++i) {
      const std::size_t record = 4 + 8 * static_cast<std::size_t>(i);
      const int platform = u16(m, record), encoding = u16(m, record + 2);
      const std::uint32_t offset = u32(m, record + 4);
      if (u16(m, offset) != 4) continue;
      if (platform == 3 && encoding == 1) {
        found = offset;
        break;
      }
      if (platform == 0 && !found) found = offset;
    }
    if (!found) throw std::out_of_range("no Unicode cmap");
    cmap_ = *found;
  }

  std::string_view outline(std::uint16_t g) const {
    const std::string_view loca = table("loca");
    const bool longOffsets = s16(table("head"), 50) == 1;
    const std::uint32_t from = longOffsets ? u32(loca, 4u * g) : 2u * u16(loca, 2u * g);
    const std::uint32_t to = longOffsets ? u32(loca, 4u * g + 4) : 2u * u16(loca, 2u * g + 2);
    const std::string_view glyf = table("glyf");
    if (to < from || to > glyf.size()) throw std::out_of_range("glyph outline");
    return glyf.substr(from, to - from);
  }

  // The glyphs a composite glyph is drawn from; none for a simple one.
  std::vector<std::uint16_t> components(std::uint16_t g) const {
    const std::string_view o = outline(g);
    if (o.empty() || s16(o, 0) >= 0) return {};
    std::vector<std::uint16_t> parts;
    std::size_t at = 10;
    for (std::uint16_t flags = 0x20; flags & 0x20;) {  // MORE_COMPONENTS
      flags = u16(o, at);
      parts.push_back(u16(o, at + 2));
      at += 4 + ((flags & 0x01) ? 4 : 2);  // the arguments: words or bytes
      if (flags & 0x08) at += 2;           // one scale
      else if (flags & 0x40) at += 4;      // x and y scales
      else if (flags & 0x80) at += 8;      // a two by two matrix
    }
    return parts;
  }

  static std::string writeFont(const std::map<std::string, std::string>& tables) {
    const auto count = static_cast<std::uint16_t>(tables.size());
    std::uint16_t power = 1, log = 0;
    while (power * 2 <= count) power *= 2, ++log;
    std::string out;
    put32(out, 0x00010000);
    put16(out, count);
    put16(out, power * 16);
    put16(out, log);
    put16(out, count * 16 - power * 16);
    std::size_t offset = 12 + 16 * tables.size();
    std::string body;
    for (const auto& [tag, bytes] : tables) {  // a std::map: sorted by tag, as the directory must be
      std::string padded = bytes;
      padded.resize((padded.size() + 3) & ~std::size_t{3}, '\0');
      std::uint32_t sum = 0;
      for (std::size_t at = 0; at < padded.size(); at += 4) sum += u32(padded, at);
      out += tag;
      put32(out, sum);
      put32(out, static_cast<std::uint32_t>(offset + body.size()));
      put32(out, static_cast<std::uint32_t>(bytes.size()));
      body += padded;
    }
    return out + body;
  }

  static std::size_t headOffset(std::string_view font) {
    for (std::size_t record = 12; record < 12 + 16 * std::size_t{u16(font, 4)}; record += 16)
      if (font.substr(record, 4) == "head") return u32(font, record + 8);
    throw std::out_of_range("no head");
  }

  std::string file_;
  std::map<std::string, std::string_view> tables_;
  int unitsPerEm_ = 0;
  std::uint16_t glyphs_ = 0;
  std::size_t cmap_ = 0;
};

// The font at `path`; none where it cannot be read or its tables lie outside the file.
std::unique_ptr<const TrueType> readFont(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  try {
    return std::make_unique<const TrueType>(std::move(bytes));
  } catch (const std::out_of_range&) {
    return nullptr;
  }
}

std::string deflated(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("compress2");
  out.resize(size);
  return out;
}

// ---- The report ----

struct Line {
  int size;  // points
  std::string text;
};

// The report's sections of paragraphs: the study, what was seen tooth by tooth, the conclusion.
std::vector<std::vector<Line>> reportSections() {
  return {
      {{11, "Исследование: конусно-лучевая компьютерная томография верхней и нижней челюсти. Поле обзора "
            "8 × 8 см, размер вокселя 0,2 мм, эффективная доза 0,05 мЗв."},
       {11, "Альвеолярные отростки верхней и нижней челюсти без деструктивных изменений. Высота "
            "альвеолярного гребня в области отсутствующего зуба 4.6 — 11 мм, ширина — 7 мм."}},
      {{13, "Описание по зубам"},
       {11, "Зуб 1.7: каналы запломбированы неравномерно, пломбировочный материал не доходит до верхушек "
            "щёчных корней на 2 мм."},
       {11, "Зуб 2.6: кариозная полость на дистальной поверхности, сообщается с полостью зуба."},
       {11, "Зуб 3.6: в области верхушек корней очаг разрежения костной ткани 3 × 4 мм с чёткими контурами."},
       {11, "Зуб 3.8: ретинирован, расположен горизонтально, прилежит к нижнечелюстному каналу."},
       {11, "Верхнечелюстные пазухи воздушны, слизистая оболочка не утолщена. Височно-нижнечелюстные "
            "суставы: суставные щели равномерные, головки в центре суставных ямок."}},
      {{13, "Заключение"},
       {11, "Хронический апикальный периодонтит зуба 3.6. Неполная обтурация каналов зуба 1.7. Глубокий "
            "кариес зуба 2.6. Ретенция и дистопия зуба 3.8."},
       {11, "Рекомендовано: консультация стоматолога-терапевта и хирурга."},
       {11, "Врач-рентгенолог: Соколова Анна Викторовна"}},
  };
}

constexpr int kLeft = 60, kWidth = 475;  // the text column, in points

// `paragraph` broken between words into lines no wider than the column.
std::vector<std::string> wrapped(const TrueType& font, const Line& paragraph) {
  std::vector<std::string> lines(1);
  double width = 0;
  const auto advance = [&](std::string_view s) {
    double w = 0;
    for (std::size_t at = 0; at < s.size();) w += font.Advance(font.Glyph(core::NextCodePoint(s, at)));
    return w * paragraph.size / 1000;
  };
  const std::string_view text = paragraph.text;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, space - at);
    const double w = advance(word), gap = lines.back().empty() ? 0 : advance(" ");
    if (!lines.back().empty() && width + gap + w > kWidth) {
      lines.emplace_back();
      width = 0;
    } else if (!lines.back().empty()) {
      lines.back() += ' ';
      width += gap;
    }
    lines.back() += word;
    width += w;
    at = space + 1;
  }
  return lines;
}

// The report's pages as lines at their heights; section s goes on page s * pages / 3, the
// conclusion on the last.
struct PlacedLine {
  int y;
  Line line;
};
std::vector<std::vector<PlacedLine>> reportPages(const TrueType& font, const ReportPatient& patient, int pages) {
  std::vector<std::vector<PlacedLine>> out(static_cast<std::size_t>(pages));
  std::vector<int> y(out.size(), 705);
  const auto sections = reportSections();
  for (std::size_t s = 0; s < sections.size() && pages > 0; ++s) {
    const std::size_t page = s + 1 == sections.size() ? out.size() - 1 : s * out.size() / sections.size();
    for (const Line& paragraph : sections[s]) {
      if (paragraph.size > 11) y[page] -= 8;  // room above a heading
      for (std::string& text : wrapped(font, paragraph)) {
        out[page].push_back({y[page], {paragraph.size, std::move(text)}});
        y[page] -= paragraph.size + 5;
      }
      y[page] -= 6;
    }
  }
  for (int p = 0; p < pages; ++p) {
    auto& lines = out[static_cast<std::size_t>(p)];
    lines.insert(lines.begin(), {{770, {20, "Заключение КЛКТ"}},
                                 {745, {11, "Пациент: " + std::string(patient.name) + ", дата рождения " +
                                                std::string(patient.birth)}}});
    lines.push_back({40, {9, "Страница " + std::to_string(p + 1) + " из " + std::to_string(pages)}});
  }
  return out;
}

// `text` as the font's glyph ids, two bytes each (Identity-H), in hex.
std::string glyphString(const TrueType& font, std::string_view text, std::map<std::uint16_t, char32_t>& used) {
  std::string hex = "<";
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = core::NextCodePoint(text, at);
    const std::uint16_t g = font.Glyph(c);
    used.emplace(g, c);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", g);
    hex += digits;
  }
  return hex + ">";
}

// Glyph id to Unicode, for a reader's search and copy.
std::string toUnicode(const std::map<std::uint16_t, char32_t>& used) {
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  auto it = used.begin();
  while (it != used.end()) {
    const std::size_t block = std::min<std::size_t>(100, static_cast<std::size_t>(std::distance(it, used.end())));
    cmap += std::to_string(block) + " beginbfchar\n";
    for (std::size_t i = 0; i < block; ++i, ++it) {
      char line[32];
      std::snprintf(line, sizeof line, "<%04X> <%04X>\n", it->first, static_cast<unsigned>(it->second));
      cmap += line;
    }
    cmap += "endbfchar\n";
  }
  return cmap + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

}  // namespace

std::string MakePDF(std::string_view title, int pages) {
  // 1 catalog, 2 page tree, 3 font, then a page and its content stream for each page.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
  std::string kids;
  for (int p = 1; p <= pages; ++p) {
    const std::string content = pageContent(title, p, pages);
    addPage(objects, kids, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  objects[1] = pageTree(kids, pages);
  return assemble(objects, "%PDF-1.4\n");
}

namespace {

// The report in `font`; a glyph or table of the font found out of its bounds throws out_of_range.
std::string reportPDF(const TrueType& font, const ReportPatient& patient, int pages) {
  // 1 catalog, 2 page tree, 3 the Type0 font, 4 its CID font, 5 descriptor, 6 font file,
  // 7 ToUnicode, then a page and its content stream for each page.
  std::vector<std::string> objects(7);
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  std::map<std::uint16_t, char32_t> used;
  std::string kids;
  for (const auto& lines : reportPages(font, patient, pages)) {
    std::string content;
    for (const auto& [y, line] : lines)
      content += "BT /F1 " + std::to_string(line.size) + " Tf " + std::to_string(kLeft) + " " + std::to_string(y) + " Td " +
                 glyphString(font, line.text, used) + " Tj ET\n";
    content += "0.6 G 0.75 w " + std::to_string(kLeft) + " 732 m " + std::to_string(kLeft + kWidth) + " 732 l S\n";  // under the heading
    addPage(objects, kids, stream("", content));
  }
  objects[1] = pageTree(kids, pages);

  // A subset's name starts with a tag of six capitals of its own.
  const std::string name = "/KSDEMO+DejaVuSans";
  objects[2] = "<< /Type /Font /Subtype /Type0 /BaseFont " + name +
               " /Encoding /Identity-H /DescendantFonts [4 0 R] /ToUnicode 7 0 R >>";
  std::string widths;
  std::set<std::uint16_t> glyphs;
  for (const auto& [glyph, c] : used) {
    glyphs.insert(glyph);
    widths += " " + std::to_string(glyph) + " [" + std::to_string(font.Advance(glyph)) + "]";
  }
  objects[3] = "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + name +
               " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 5 0 R"
               " /DW " + std::to_string(font.Advance(0)) + " /W [" + widths + " ] /CIDToGIDMap /Identity >>";
  objects[4] = "<< /Type /FontDescriptor /FontName " + name + " /Flags 32 /FontBBox " + font.BBox() +
               " /ItalicAngle 0 /Ascent " + std::to_string(font.Ascent()) + " /Descent " +
               std::to_string(font.Descent()) + " /CapHeight " + std::to_string(font.Ascent()) +
               " /StemV 80 /FontFile2 6 0 R >>";
  const std::string file = font.Subset(glyphs);
  objects[5] = stream(" /Length1 " + std::to_string(file.size()) + " /Filter /FlateDecode", deflated(file));
  objects[6] = stream("", toUnicode(used));
  // The second line's high bytes tell a transfer that the file is binary.
  return assemble(objects, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
}

}  // namespace

std::string MakeReportPDF(const ReportPatient& patient, int pages, const std::filesystem::path& fontPath) {
  if (const auto font = readFont(fontPath)) {
    try {
      return reportPDF(*font, patient, pages);
    } catch (const std::out_of_range&) {
      // a malformed font: the Latin report below
    }
  }
  return MakePDF("Kestrova demo: CBCT report", pages);
}

}  // namespace kestrova::test
