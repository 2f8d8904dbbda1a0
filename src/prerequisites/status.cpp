/*
 * Encodes the roles' reports as UTF-16 little-endian for the status file and for standard output.
 * writeStatus puts complete content with its own byte-order mark in place on each call.
 * utf16Output instead keeps a stream on which the mark is sent once, before the first text, and
 * nothing is written after Close.
 */
#include "prerequisites/status.h"

#include <fmt/format.h>

#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text_encoding.h"

namespace kestrova::prerequisites {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBOM = "\xFF\xFE";

void putUnit(std::string& out, char16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

std::string oneLine(std::string_view text) {
  std::string out(text);
  // A line break inside an error's text would otherwise split the text entry, and its rest would
  // stand in the file as a line of its own.
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

std::string utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t c = core::NextCodePoint(utf8, at);
    if (c == core::kBadUtf8) c = 0xFFFD;
    // Code points from 0x10000 up need a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D
    // and 0xDE00, written as the bytes 3D D8 00 DE.
    if (c >= 0x10000) {
      c -= 0x10000;
      putUnit(out, static_cast<char16_t>(0xD800 + (c >> 10)));
      putUnit(out, static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      putUnit(out, static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string statusFileBytes(std::string_view phase, std::string_view text, int percent) {
  return std::string(kBOM) +
         utf16le(fmt::format("[runtime]\r\nphase={}\r\ntext={}\r\npercent={}\r\n", phase, oneLine(text), percent));
}

Status writeStatus(const fs::path& path, std::string_view phase, std::string_view text, int percent) {
  const Error failed("Не удалось записать файл состояния установки");
  // The installer names a file in a folder of its own; one that is not there is not made here.
  const fs::path folder = path.parent_path().empty() ? core::PathFromUtf8(".") : path.parent_path();
  auto dir = core::Fs().EntryStatus(folder);
  if (!dir || !dir->isDir) return Fail(failed);
  if (auto st = core::AtomicWrite(path, statusFileBytes(phase, text, percent), 0600); !st)
    return Fail(Error(failed).WithCause(std::move(st.error())));
  return Ok();
}

void utf16Output::Write(std::string_view text) {
  if (closed_) return;
  if (!started_) {
    out_ << kBOM;
    started_ = true;
  }
  out_ << utf16le(text);
}

// The destructor calls this too, so a second call must do nothing.
void utf16Output::Close() {
  if (closed_) return;
  closed_ = true;
  out_.flush();
}

}  // namespace kestrova::prerequisites
