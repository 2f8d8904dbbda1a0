#include "support/pdf_files.h"

#include <cstdio>
#include <vector>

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

}  // namespace

std::string MakePDF(std::string_view title, int pages) {
  // 1 catalog, 2 page tree, 3 font, then a page and its content stream for each page.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
  std::string kids;
  for (int p = 1; p <= pages; ++p) {
    const int pageObject = static_cast<int>(objects.size()) + 1;
    kids += (kids.empty() ? "" : " ") + std::to_string(pageObject) + " 0 R";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " +
                      std::to_string(pageObject + 1) + " 0 R >>");
    const std::string content = pageContent(title, p, pages);
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";

  std::string out = "%PDF-1.4\n";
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

}  // namespace kestrova::test
