#pragma once
// Paths live in the model, in JSON, in messages and on the command line as UTF-8 text, and become
// std::filesystem::path only through these two. A narrow std::string given to std::filesystem is
// read in the system's narrow encoding, which on Windows is the ANSI code page, not UTF-8: a
// Cyrillic name would reach the disk garbled.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::core {

// The path `text` (UTF-8) names. Bytes that are not UTF-8 stay as they are where paths are bytes
// (Linux); where paths are UTF-16 (Windows) they become U+FFFD instead of throwing.
std::filesystem::path PathFromUtf8(std::string_view text);

// The UTF-8 text of `path`, byte for byte what PathFromUtf8 took. A name that is not valid Unicode
// on Windows (a lone surrogate) has that unit replaced by U+FFFD.
std::string Utf8Of(const std::filesystem::path& path);

// Utf8Of with '/' as the separator (the path's generic form), for names kept in files and JSON.
std::string GenericUtf8Of(const std::filesystem::path& path);

// The extension of the last element of `name` (UTF-8, elements parted by '/' or '\\'): from its
// last '.' to the end, ASCII letters in lower case ("CT.DCM" has ".dcm", and so has ".dcm"). Empty
// where the element has no '.', and for "." and "..", which name folders.
std::string LowerExtension(std::string_view name);

// A path with a NUL in it would be cut short by an OS call and name another file.
inline bool CutByNul(const std::filesystem::path& path) {
  return path.native().find(std::filesystem::path::value_type{}) != std::filesystem::path::string_type::npos;
}

}  // namespace kestrova::core
