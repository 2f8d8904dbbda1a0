/*
 * Decides how to answer a request for seekable content: a status, headers and a byte window,
 * without reading the content. AnswerSeekable first settles the conditional headers, where a
 * failed condition returns at once, and only then the range, so a 304 or 412 carries neither
 * Accept-Ranges nor Content-Length. The window starts as the whole content and is narrowed when
 * parseRanges leaves exactly one range. sendBody is set on the last path alone.
 */
#include "core/http_range.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace kestrova::core {
namespace {


char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}


// Digits only: a sign, a blank or trailing text gives nothing, and so does a value above 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct byteRange {
  std::uint64_t start = 0, length = 0;
};

enum class rangeParse { ok, invalid, unsatisfiable, otherUnit };

// "bytes=a-b, c-, -n" against `size`; ranges that start beyond the end are dropped. A range of
// another unit is not ours to answer.
rangeParse parseRanges(std::string_view header, std::uint64_t size, std::vector<byteRange>& out) {
  const auto equals = header.find('=');
  if (equals == std::string_view::npos) return rangeParse::invalid;
  if (!equalFold(trim(header.substr(0, equals)), "bytes")) return rangeParse::otherUnit;
  header.remove_prefix(equals + 1);
  // Remembers a well-formed range that selects nothing, which tells unsatisfiable from invalid at
  // the end.
  bool noOverlap = false;
  while (true) {
    const auto comma = header.find(',');
    const std::string_view part = trim(header.substr(0, comma));
    if (!part.empty()) {
      const auto dash = part.find('-');
      if (dash == std::string_view::npos) return rangeParse::invalid;
      const std::string_view first = trim(part.substr(0, dash)), last = trim(part.substr(dash + 1));
      byteRange r;
      // A suffix: "-500" of 1200 bytes starts at 700 with length 500; one longer than the content
      // takes it whole.
      if (first.empty()) {
        auto n = number(last);
        if (!n) return rangeParse::invalid;
        if (*n == 0) {
          noOverlap = true;
        } else {
          if (*n > size) *n = size;
          r.start = size - *n;
          r.length = *n;
          if (r.length == 0) noOverlap = true; else out.push_back(r);
        }
      } else {
        auto a = number(first);
        if (!a) return rangeParse::invalid;
        // Catches size 0 as well, so size - 1 below cannot wrap.
        if (*a >= size) {
          noOverlap = true;
        } else {
          std::uint64_t end = size - 1;
          if (!last.empty()) {
            auto b = number(last);
            if (!b || *b < *a) return rangeParse::invalid;
            // The last position is inclusive and clipped: "0-999" of 100 bytes gives 0 to 99,
            // length 100.
            if (*b < end) end = *b;
          }
          out.push_back({*a, end - *a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (out.empty() && noOverlap) return rangeParse::unsatisfiable;
  if (out.empty()) return rangeParse::invalid;
  return rangeParse::ok;
}

bool isEntityTag(std::string_view v) { return v.starts_with('"') || v.starts_with("W/"); }

}  // namespace

// The view points into `headers` and lasts only while that entry stays unchanged.
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return std::string_view(v);
  return std::nullopt;
}



SeekableAnswer AnswerSeekable(std::string_view method, const HeaderList& headers, std::uint64_t size,
                              std::int64_t modified) {
  SeekableAnswer a;
  const bool readOnly = method == "GET" || method == "HEAD";
  // A time of 0 or less counts as unknown: no Last-Modified, and the date conditions are skipped.
  const bool hasTime = modified > 0;
  if (hasTime) a.headers.emplace_back("Last-Modified", HTTPDate(modified));

  // Preconditions: without entity tags only "*" matches.
  if (auto im = FindHeader(headers, "If-Match")) {
    if (trim(*im) != "*") {
      a.status = 412;
      return a;
    }
  } else if (auto ius = FindHeader(headers, "If-Unmodified-Since"); ius && hasTime) {
    // A date that does not parse leaves the condition unapplied.
    if (auto t = ParseHTTPDate(trim(*ius)); t && modified > *t) {
      a.status = 412;
      return a;
    }
  }
  if (auto inm = FindHeader(headers, "If-None-Match")) {
    if (trim(*inm) == "*") {
      a.status = readOnly ? 304 : 412;
      return a;
    }
  } else if (auto ims = FindHeader(headers, "If-Modified-Since"); ims && readOnly && hasTime) {
    if (auto t = ParseHTTPDate(trim(*ims)); t && modified <= *t) {
      a.status = 304;
      return a;
    }
  }

  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.offset = 0;
  a.length = size;
  auto range = FindHeader(headers, "Range");
  if (range) {
    if (auto ir = FindHeader(headers, "If-Range")) {
      const std::string_view v = trim(*ir);
      const auto t = isEntityTag(v) ? std::nullopt : ParseHTTPDate(v);
      // If-Range needs the exact time; with an entity tag, another date or an unreadable one the
      // whole content is sent.
      if (!t || !hasTime || *t != modified) range.reset();
    }
  }
  if (range) {
    std::vector<byteRange> ranges;
    switch (parseRanges(*range, size, ranges)) {
      case rangeParse::invalid:
      case rangeParse::unsatisfiable:
        a.status = 416;
        a.length = 0;
        a.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return a;
      case rangeParse::otherUnit:
      case rangeParse::ok:
        break;
    }
    // With another unit or several ranges the status stays 200 and the window whole.
    if (ranges.size() == 1) {
      a.status = 206;
      a.offset = ranges.front().start;
      a.length = ranges.front().length;
      // The end is inclusive, and a kept range has at least one byte, so the subtraction cannot
      // wrap.
      a.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", a.offset, a.offset + a.length - 1, size));
    }
  }
  a.headers.emplace_back("Content-Length", std::to_string(a.length));
  // HEAD gets the same headers as GET, length included, without the bytes.
  a.sendBody = method != "HEAD";
  return a;
}

}  // namespace kestrova::core
