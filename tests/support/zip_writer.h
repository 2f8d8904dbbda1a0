#pragma once
// A byte-exact ZIP writer for fixtures: every header field can be set, including lies (sizes,
// CRC-32), flags (encryption, UTF-8), Unix modes (links), extra fields and ZIP64 records.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {

struct ZipFixtureEntry {
  std::string name;  // stored bytes, as they are
  std::string data;  // the uncompressed content
  bool deflate = false;
  std::uint16_t flags = 0;
  std::uint16_t madeBy = 0x031E;        // Unix, version 3.0
  std::uint32_t unixMode = 0100644;     // high half of the external attributes
  std::optional<std::uint32_t> externalAttrs;  // overrides unixMode when set
  std::string extra;                    // extra field, written in both headers
  std::optional<std::uint32_t> crc;     // default: the content's CRC-32
  std::optional<std::uint64_t> declaredSize;  // default: data.size()
  std::optional<std::uint16_t> method;  // default: 8 when deflate, else 0
  bool zip64 = false;                   // sizes and offset in a ZIP64 extra record

  static ZipFixtureEntry File(std::string name, std::string data, bool deflate = false) {
    ZipFixtureEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.deflate = deflate;
    return e;
  }
  static ZipFixtureEntry Folder(std::string name) {
    ZipFixtureEntry e;
    e.name = std::move(name);
    e.unixMode = 040755;
    return e;
  }
  static ZipFixtureEntry Symlink(std::string name, std::string target) {
    ZipFixtureEntry e;
    e.name = std::move(name);
    e.data = std::move(target);
    e.unixMode = 0120777;
    return e;
  }
};

// Streams entries into a file (or memory) one at a time.
class ZipFixtureWriter {
 public:
  ZipFixtureWriter() = default;  // into memory: Bytes()
  explicit ZipFixtureWriter(const std::filesystem::path& path);
  void Add(const ZipFixtureEntry& e);
  // Writes the central directory and end records; `zip64` forces the ZIP64 end records.
  void Finish(bool zip64 = false);
  const std::string& Bytes() const { return mem_; }

 private:
  void put(std::string_view bytes);
  struct central {
    ZipFixtureEntry e;
    std::uint32_t crc;
    std::uint64_t csize, usize, offset;
    std::uint16_t method;
  };
  std::ofstream out_;
  bool toFile_ = false;
  std::string mem_;
  std::uint64_t offset_ = 0;
  std::vector<central> dir_;
};

std::string ZipBytes(const std::vector<ZipFixtureEntry>& entries, bool zip64 = false);
void WriteZip(const std::filesystem::path& path, const std::vector<ZipFixtureEntry>& entries, bool zip64 = false);

// An Info-ZIP Unicode Path record (0x7075) for `rawName`; `crc` overrides the name's CRC-32.
std::string UnicodePathExtra(std::string_view rawName, std::string_view utf8,
                             std::optional<std::uint32_t> crc = std::nullopt, std::uint8_t version = 1);

}  // namespace kestrova::test
