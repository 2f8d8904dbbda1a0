/*
 * Builds minimal PE and ELF executable headers in memory and writes bytes to disk. The builders
 * fill a zeroed string of fixed size through the little-endian put helpers, which overwrite in
 * place and never grow it, so each offset must already lie inside.
 */
#pragma once
// Synthetic program files for the update tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace kestrova::updater::test {

using kestrova::test::TempDir;

inline void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v & 0xffff));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

inline std::string PEHeader(std::uint16_t machine, std::uint16_t magic, std::uint16_t subsystem,
                            std::uint16_t characteristics) {
  std::string b(0x200, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  const std::uint32_t pe = 0x80;
  put32(b, 0x3c, pe);
  // The length is given because a plain literal would end at its first zero byte.
  b.replace(pe, 4, std::string("PE\0\0", 4));
  put16(b, pe + 4, machine);
  put16(b, pe + 22, characteristics);
  put16(b, pe + 24, magic);
  put16(b, pe + 24 + 68, subsystem);
  return b;
}

inline std::string ELFHeader(std::uint16_t type, std::uint16_t machine, bool interpreter = false) {
  std::string b(64 + 56, '\0');
  // The literal is split because the hex escape would otherwise take in the E.
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = 2;
  b[5] = 1;
  b[6] = 1;
  put16(b, 16, type);
  put16(b, 18, machine);
  put32(b, 32, 64);  // program headers right after the file header
  put16(b, 54, 56);
  put16(b, 56, 1);
  // Type 3 is PT_INTERP, 1 is PT_LOAD.
  put32(b, 64, interpreter ? 3 : 1);
  return b;
}

inline void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace kestrova::updater::test
