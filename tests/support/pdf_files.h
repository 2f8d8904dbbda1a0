#pragma once
// Small real PDF documents for tests and the demo.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::test {

// A PDF of `pages` A4 pages (0 allowed), each with `title` (Latin-1 text), its page number and
// a few ruled lines standing for a report's text, with a correct cross-reference table.
std::string MakePDF(std::string_view title, int pages);

// Debian's DejaVu Sans (fonts-dejavu-core), a TrueType font with Cyrillic.
inline const std::filesystem::path kReportFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Whose report it is (UTF-8).
struct ReportPatient {
  std::string_view name;
  std::string_view birth;  // DD.MM.YYYY
};

// The demo's CBCT report as a radiologist writes it, in Russian, over `pages` A4 pages: the
// glyphs it uses of `font` embedded, with a ToUnicode map so that its text can be searched and
// copied. Where `font` cannot be read (no such file, as on Windows), the Latin MakePDF instead.
std::string MakeReportPDF(const ReportPatient& patient, int pages, const std::filesystem::path& font = kReportFont);

}  // namespace kestrova::test
