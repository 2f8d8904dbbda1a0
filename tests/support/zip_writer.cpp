/*
 * Builds ZIP archives byte by byte, to a file or in memory, including ones whose headers
 * contradict their data. Add writes a local header and body at once and remembers the entry with
 * its offset; Finish then replays the remembered entries as the central directory and ends the
 * archive, so it comes once, after the last Add. Both rely on the running offset that put
 * advances.
 */
#include "support/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

#include "core/paths.h"

namespace kestrova::test {
namespace {

// Low byte first, whatever the host's byte order: 0x0102 becomes 02 01. The wider writers build on
// this one.
void le16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void le32(std::string& s, std::uint32_t v) {
  le16(s, static_cast<std::uint16_t>(v));
  le16(s, static_cast<std::uint16_t>(v >> 16));
}
void le64(std::string& s, std::uint64_t v) {
  le32(s, static_cast<std::uint32_t>(v));
  le32(s, static_cast<std::uint32_t>(v >> 32));
}

std::uint32_t crcOf(std::string_view d) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

std::string rawDeflate(const std::string& data) {
  z_stream zs{};
  // Negative window bits give a bare deflate stream without zlib's header and checksum, as ZIP
  // stores it.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // With deflateBound's worst-case size, a single Z_FINISH call can complete the stream; the
  // excess is cut off below.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

}  // namespace

ZipFixtureWriter::ZipFixtureWriter(const std::filesystem::path& path)
    : out_(path, std::ios::binary | std::ios::trunc), toFile_(true) {
  if (!out_) throw std::runtime_error("cannot create " + core::Utf8Of(path));
}

void ZipFixtureWriter::put(std::string_view bytes) {
  if (toFile_)
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  else
    mem_.append(bytes);
  offset_ += bytes.size();
}

void ZipFixtureWriter::Add(const ZipFixtureEntry& e) {
  // The checksum and size describe the uncompressed data unless the entry overrides them, and
  // neither override nor `method` changes the body written. The offset is taken here, before put
  // moves it past the header.
  central c{e, e.crc.value_or(crcOf(e.data)), 0, e.declaredSize.value_or(e.data.size()), offset_,
            e.method.value_or(e.deflate ? 8 : 0)};
  const std::string body = e.deflate ? rawDeflate(e.data) : e.data;
  c.csize = body.size();
  std::string extra = e.extra;
  // The 32-bit size fields then hold only the marker kMax32, and the real sizes go here: two
  // 8-byte values, hence 16.
  if (e.zip64) {
    std::string z;
    le16(z, 0x0001);
    le16(z, 16);
    le64(z, c.usize);
    le64(z, c.csize);
    extra = z + extra;
  }
  std::string h;
  le32(h, 0x04034b50);
  le16(h, e.zip64 ? 45 : 20);
  le16(h, e.flags);
  le16(h, c.method);
  le16(h, 0);       // time
  le16(h, 0x5A21);  // date
  le32(h, c.crc);
  le32(h, e.zip64 ? kMax32 : static_cast<std::uint32_t>(c.csize));
  le32(h, e.zip64 ? kMax32 : static_cast<std::uint32_t>(c.usize));
  le16(h, static_cast<std::uint16_t>(e.name.size()));
  le16(h, static_cast<std::uint16_t>(extra.size()));
  h += e.name;
  h += extra;
  put(h);
  put(body);
  dir_.push_back(std::move(c));
}

void ZipFixtureWriter::Finish(bool zip64) {
  const std::uint64_t dirOffset = offset_;
  for (const auto& c : dir_) {
    const auto& e = c.e;
    std::string extra = e.extra;
    if (e.zip64) {
      std::string z;
      le16(z, 0x0001);
      // One value more than in the local header, the entry's offset: 3 * 8 = 24.
      le16(z, 24);
      le64(z, c.usize);
      le64(z, c.csize);
      le64(z, c.offset);
      extra = z + extra;
    }
    std::string h;
    le32(h, 0x02014b50);
    le16(h, e.madeBy);
    le16(h, e.zip64 ? 45 : 20);
    le16(h, e.flags);
    le16(h, c.method);
    le16(h, 0);
    le16(h, 0x5A21);
    le32(h, c.crc);
    le32(h, e.zip64 ? kMax32 : static_cast<std::uint32_t>(c.csize));
    le32(h, e.zip64 ? kMax32 : static_cast<std::uint32_t>(c.usize));
    le16(h, static_cast<std::uint16_t>(e.name.size()));
    le16(h, static_cast<std::uint16_t>(extra.size()));
    le16(h, 0);  // comment
    le16(h, 0);  // disk
    le16(h, 0);  // internal attributes
    // Unix mode bits sit in the upper half: octal 644 (0x1A4) becomes 0x01A40000.
    le32(h, e.externalAttrs.value_or(e.unixMode << 16));
    le32(h, e.zip64 ? kMax32 : static_cast<std::uint32_t>(c.offset));
    h += e.name;
    h += extra;
    put(h);
  }
  const std::uint64_t dirSize = offset_ - dirOffset;
  const std::uint64_t count = dir_.size();
  // Values that reach a field's maximum need the 64-bit records, since the maximum itself is the
  // marker: 65535 entries already switch, 65534 do not.
  zip64 = zip64 || count >= 0xFFFF || dirOffset >= kMax32 || dirSize >= kMax32;
  std::string t;
  if (zip64) {
    // The 64-bit end record comes first in `t`, so it will start at the current offset; the
    // locator after it points back here.
    const std::uint64_t rec = offset_;
    le32(t, 0x06064b50);
    // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    le64(t, 44);
    le16(t, 45);
    le16(t, 45);
    le32(t, 0);
    le32(t, 0);
    le64(t, count);
    le64(t, count);
    le64(t, dirSize);
    le64(t, dirOffset);
    le32(t, 0x07064b50);
    le32(t, 0);
    le64(t, rec);
    le32(t, 1);
  }
  le32(t, 0x06054b50);
  le16(t, 0);
  le16(t, 0);
  le16(t, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  le16(t, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  le32(t, zip64 ? kMax32 : static_cast<std::uint32_t>(dirSize));
  le32(t, zip64 ? kMax32 : static_cast<std::uint32_t>(dirOffset));
  le16(t, 0);
  put(t);
  if (toFile_) out_.close();
}

std::string ZipBytes(const std::vector<ZipFixtureEntry>& entries, bool zip64) {
  ZipFixtureWriter w;
  for (const auto& e : entries) w.Add(e);
  w.Finish(zip64);
  return w.Bytes();
}

void WriteZip(const std::filesystem::path& path, const std::vector<ZipFixtureEntry>& entries, bool zip64) {
  ZipFixtureWriter w(path);
  for (const auto& e : entries) w.Add(e);
  w.Finish(zip64);
}

// The checksum covers the raw header name, tying the UTF-8 name to it; passing another `crc` makes
// a field that does not match. The 5 is the version byte plus the checksum, so a 6-byte name gives
// a length of 11.
std::string UnicodePathExtra(std::string_view rawName, std::string_view utf8, std::optional<std::uint32_t> crc,
                             std::uint8_t version) {
  std::string s;
  le16(s, 0x7075);
  le16(s, static_cast<std::uint16_t>(5 + utf8.size()));
  s += static_cast<char>(version);
  le32(s, crc.value_or(crcOf(rawName)));
  s += utf8;
  return s;
}

}  // namespace kestrova::test
