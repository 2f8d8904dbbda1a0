#pragma once
// Small real PDF documents for tests and the demo.
#include <string>
#include <string_view>

namespace kestrova::test {

// A PDF of `pages` A4 pages (0 allowed), each with `title` (Latin-1 text), its page number and
// a few ruled lines standing for a report's text, with a correct cross-reference table.
std::string MakePDF(std::string_view title, int pages);

}  // namespace kestrova::test
