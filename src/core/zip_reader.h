#pragma once
// The one ZIP reader of the program: the central directory as stored (raw name bytes, raw
// extra field, flags, modes, 64-bit sizes) and a streaming reader of one entry's data.
// Names are not decoded here; the archive rules decide them. The entry reader inflates until
// the deflate stream (or the stored data) ends, so an entry holding more than its declared
// size shows itself to a caller that reads past that size, and the CRC-32 is checked when the
// data ends at exactly the declared size.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace kestrova::core {

// Random-access bytes of an archive.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to out.size() bytes at `offset`; fewer only at the end of the source.
  virtual Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) = 0;
};

std::unique_ptr<ZipSource> MemoryZipSource(std::string bytes);
Result<std::unique_ptr<ZipSource>> FileZipSource(const std::filesystem::path& path);

struct ZipEntry {
  std::string rawName;  // the stored name's bytes
  std::string extra;    // the central directory's extra field
  std::uint16_t madeBy = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t externalAttrs = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;

  bool Encrypted() const { return (flags & 1u) != 0; }
  // The Unix file type bits say symbolic link (only archives made on Unix or macOS carry
  // Unix modes in the high half of the external attributes).
  bool Symlink() const;
};

// Reads one entry's uncompressed data. Read returns 0 at the end of the data.
class ZipEntryReader {
 public:
  virtual ~ZipEntryReader() = default;
  virtual Result<std::size_t> Read(std::span<std::byte> out) = 0;
};

class ZipReader {
 public:
  // Checks the end records and locates the central directory; reads no entry yet.
  static Result<ZipReader> Open(std::unique_ptr<ZipSource> source);
  static Result<ZipReader> OpenFile(const std::filesystem::path& path);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The entry count the end record declares.
  std::uint64_t EntryCount() const;
  // The next central directory entry in stored order; nullopt after the last.
  Result<std::optional<ZipEntry>> Next();
  // The entry's data, valid while this reader lives.
  Result<std::unique_ptr<ZipEntryReader>> OpenEntry(const ZipEntry& entry);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The refusal of a compression method other than stored and Deflate, naming the method and
// what to do; the import and the unpack both answer it.
Error UnsupportedZipMethod(std::uint16_t method);

// CRC-32 (IEEE), as ZIP uses it.
std::uint32_t Crc32(std::span<const std::byte> data, std::uint32_t crc = 0);
std::uint32_t Crc32(std::string_view data, std::uint32_t crc = 0);

}  // namespace kestrova::core
