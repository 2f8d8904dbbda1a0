#pragma once
// Whole files as text in tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrova::test {

// The file's bytes; empty when it cannot be read.
inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `text` as the whole file, its folders made first.
inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace kestrova::test
