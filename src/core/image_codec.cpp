/*
 * Recognises pictures by their first bytes, reads their size and orientation from the headers,
 * decodes them to RGBA, and fits, resamples and encodes the result. The sniffed type picks the
 * path: BMP is decoded here, while PNG, JPEG and TIFF go to the detail::system functions. Callers
 * see sizes and pictures upright, so for JPEG and TIFF the wanted box is turned into the stored
 * axes before decoding and the picture is turned afterwards. A RowShrinker is built for one
 * picture, takes its rows in any order, each pixel once, and is then finished once.
 */
#include "core/image_codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include <zlib.h>

namespace kestrova::core {
namespace {

using detail::pixelsAllowed;
using detail::tooLarge;
using detail::unreadable;

// The casts to uint8_t come first because a signed char above 0x7F would spread its sign over the
// higher bytes. None of these four readers checks bounds; the caller makes sure that the bytes
// from `at` exist.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
std::uint16_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 16) | (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(std::uint8_t(b[at]) | (std::uint8_t(b[at + 1]) << 8));
}


// ---- sniffing ----

struct pattern {
  // Must hold zero wherever the mask does, because only the input is masked before the comparison.
  std::string_view bytes;
  std::string_view mask;  // empty: all 0xFF
  std::string_view type;
};

bool matches(std::string_view head, const pattern& p) {
  if (head.size() < p.bytes.size()) return false;
  for (std::size_t i = 0; i < p.bytes.size(); ++i) {
    const auto m = p.mask.empty() ? std::uint8_t(0xFF) : std::uint8_t(p.mask[i]);
    if ((std::uint8_t(head[i]) & m) != std::uint8_t(p.bytes[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Kept in upper case, since htmlStart raises only the input's letters.
constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",     "<!--"};

// The first match wins. The sv suffix keeps embedded zero bytes, at which a plain C string would
// end. The two RIFF entries mask out bytes 4 to 7, the chunk length, which differs from file to
// file.
const pattern kPlainPatterns[] = {
    {"<?xml"sv, {}, "text/xml"sv},
    {"%PDF-"sv, {}, "application/pdf"sv},
    {"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    {"BM"sv, {}, "image/bmp"sv},
    {"GIF87a"sv, {}, "image/gif"sv},
    {"GIF89a"sv, {}, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"sv},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    {"OggS\x00"sv, {}, "application/ogg"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
    {"ID3"sv, {}, "audio/mpeg"sv},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    {"PK\x03\x04"sv, {}, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
};

bool whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool htmlStart(std::string_view head) {
  std::size_t i = 0;
  while (i < head.size() && whitespace(head[i])) ++i;
  const std::string_view rest = head.substr(i);
  for (std::string_view tag : kHTMLTags) {
    // One more byte than the tag is needed, because the tag must be closed by a space or ">". That
    // keeps "<BODY>" from matching "<B": its next byte is "O", and the search goes on to "<BODY".
    if (rest.size() <= tag.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) {
      const char c = rest[k];
      const char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      same = up == tag[k];
    }
    const char end = rest[tag.size()];
    if (same && (end == ' ' || end == '>')) return true;
  }
  return false;
}

// The control bytes that text does not hold; tab, line feed, form feed, carriage return and escape
// are let through.
bool binaryByte(std::uint8_t b) { return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F); }

// ---- headers ----

Result<ImageSize> pngHeaderSize(std::string_view b) {
  // 33 bytes are the signature (8), the chunk's length (4) and type (4), its 13 bytes of data and
  // the checksum (4). IHDR must come first and have exactly that length.
  if (b.size() < 33 || b.substr(0, 8) != "\x89PNG\r\n\x1A\n"sv || be32(b, 8) != 13 || b.substr(12, 4) != "IHDR")
    return Fail(unreadable("PNG"));
  // The checksum covers the type and the data, 4 + 13 = 17 bytes from offset 12, and is stored
  // right after them at 29.
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.data() + 12), 17));
  if (crc != be32(b, 29)) return Fail(unreadable("PNG"));
  return ImageSize{be32(b, 16), be32(b, 20)};
}

// The segments of a JPEG before its first scan, each given to `visit` as its marker, its place
// and its length (the bytes after the marker, the length field included), until `visit`
// answers true. False when it never did; an error when the markers do not follow each other.
template <typename Visit>
Result<bool> walkJPEGSegments(const ByteSource& src, Visit visit) {
  auto start = src.ReadAt(0, 2);
  if (!start) return Fail(std::move(start.error()));
  if (*start != "\xFF\xD8"sv) return Fail(unreadable("JPEG"));
  std::uint64_t at = 2;
  const std::uint64_t size = src.Size();
  // A marker and its length field take 4 bytes; a shorter rest ends the walk without an error.
  while (at + 4 <= size) {
    auto m = src.ReadAt(at, 4);
    if (!m) return Fail(std::move(m.error()));
    if (m->size() < 4 || std::uint8_t((*m)[0]) != 0xFF) return Fail(unreadable("JPEG"));
    const std::uint8_t marker = std::uint8_t((*m)[1]);
    // Moves by one byte only, so the next read starts at the following 0xFF, which may be the real
    // marker's.
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    // What follows a scan header is compressed data and not a chain of segments, so the walk
    // cannot go on.
    if (marker == 0xD9 || marker == 0xDA) return false;  // end or scan
    const std::uint16_t length = be16(*m, 2);
    // The length counts its own two bytes, so a smaller value is corrupt.
    if (length < 2) return Fail(unreadable("JPEG"));
    Result<bool> done = visit(marker, at, length);
    // Passes on both the visitor's error and its "found" answer.
    if (!done || *done) return done;
    // The two marker bytes are not in the length: a segment at 2 with length 16 is followed by one
    // at 20.
    at += 2 + length;
  }
  return false;
}

Result<ImageSize> jpegHeaderSize(const ByteSource& src) {
  ImageSize size;
  auto found = walkJPEGSegments(src, [&](std::uint8_t marker, std::uint64_t at, std::uint16_t length) -> Result<bool> {
    // 0xC0 to 0xCF start a frame, except 0xC4 (Huffman tables), 0xC8 (reserved) and 0xCC
    // (arithmetic coding conditions), which carry no size.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (!frame) return false;
    // After the marker and length come one precision byte, the height and then the width, hence
    // offsets 1 and 3. The 5 bytes and the length field make the minimum of 7.
    auto f = src.ReadAt(at + 4, 5);
    if (!f) return Fail(std::move(f.error()));
    if (f->size() < 5 || length < 7) return Fail(unreadable("JPEG"));
    size = ImageSize{be16(*f, 3), be16(*f, 1)};
    return true;
  });
  if (!found) return Fail(std::move(found.error()));
  if (!*found) return Fail(unreadable("JPEG"));  // a scan before any frame header
  return size;
}

// ---- orientation ----

constexpr std::uint16_t kTagOrientation = 274;

// The orientation (1 to 8) in the first directory of the TIFF structure that fills `length`
// bytes of `source` from `base`: a TIFF file, or the body of a JPEG's Exif segment. 1 when it
// has none, or none that is valid. Every offset in it is the file's word, so each is checked
// against the structure's own bounds before it is followed.
std::uint16_t tiffOrientationAt(const ByteSource& source, std::uint64_t base, std::uint64_t length) {
  if (length < 8) return 1;
  auto head = source.ReadAt(base, 8);
  if (!head || head->size() < 8) return 1;
  const std::string_view mark = std::string_view(*head).substr(0, 4);
  if (mark != "II*\0"sv && mark != "MM\0*"sv) return 1;
  // "MM" means big-endian and "II" little-endian; both readers below follow this for the whole
  // structure.
  const bool be = mark[0] == 'M';
  const auto u16 = [be](std::string_view b, std::size_t at) { return be ? be16(b, at) : le16(b, at); };
  const auto u32 = [be](std::string_view b, std::size_t at) { return be ? be32(b, at) : le32(b, at); };
  const std::uint64_t ifd = u32(*head, 4);
  // The order matters: ifd is compared first, so that the unsigned subtraction cannot wrap.
  if (ifd > length || length - ifd < 2) return 1;
  auto count = source.ReadAt(base + ifd, 2);
  if (!count || count->size() < 2) return 1;
  const std::uint64_t entries = u16(*count, 0);
  // Bounds the read as well: the 16-bit count allows at most 65535 * 12 bytes, and only when the
  // structure is that long.
  if (entries > (length - ifd - 2) / 12) return 1;  // a directory that runs past the structure
  auto table = source.ReadAt(base + ifd + 2, static_cast<std::size_t>(entries * 12));
  if (!table || table->size() < entries * 12) return 1;
  for (std::size_t at = 0; at < table->size(); at += 12) {
    if (u16(*table, at) != kTagOrientation) continue;
    // One SHORT, kept in the entry itself.
    if (u16(*table, at + 2) != 3 || u32(*table, at + 4) < 1) return 1;
    // A SHORT sits in the first two bytes of the four-byte value field in either byte order.
    // Reading all four would give 6 << 16 for a big-endian 6.
    const std::uint16_t o = u16(*table, at + 8);
    return o >= 1 && o <= 8 ? o : 1;
  }
  return 1;
}

// The orientation of a JPEG's first Exif segment; 1 without one.
std::uint16_t jpegOrientation(const ByteSource& src) {
  std::uint16_t orientation = 1;
  (void)walkJPEGSegments(src, [&](std::uint8_t marker, std::uint64_t at, std::uint16_t length) -> Result<bool> {
    // APP1: "Exif", two zero bytes, then a TIFF structure.
    if (marker != 0xE1 || length < 2 + 6) return false;
    auto id = src.ReadAt(at + 4, 6);
    if (!id) return Fail(std::move(id.error()));
    // APP1 is used for other data too, so a different identifier only moves the walk on.
    if (*id != "Exif\0\0"sv) return false;
    // The structure starts after marker (2), length (2) and identifier (6). The length excludes
    // the marker, so 8 of its bytes are used up.
    orientation = tiffOrientationAt(src, at + 10, length - 8u);
    return true;
  });  // a picture whose segments cannot be walked fails in its decoder; it has no orientation here
  return orientation;
}

// Where the pixel (x, y) of the picture shown upright comes from in the stored w × h picture:
// 2 to 4 mirror or turn it half round, 5 to 8 swap its axes as well.
std::pair<std::uint32_t, std::uint32_t> storedPlace(std::uint16_t o, std::uint32_t x, std::uint32_t y,
                                                    std::uint32_t w, std::uint32_t h) {
  // For o = 6 and a stored 4 × 2 picture, shown as 2 × 4, the shown corner (0, 0) comes from (0,
  // 1), the stored lower left.
  switch (o) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
  }
}

// The stored picture as it is to be shown. It costs a second picture while it is redrawn; a
// thumbnail's is already shrunk by then.
Picture upright(Picture stored, std::uint16_t o) {
  // Nothing to turn: the picture is handed on without a second buffer.
  if (o < 2 || o > 8) return stored;
  const bool swap = o >= 5;
  Picture out{swap ? stored.height : stored.width, swap ? stored.width : stored.height,
              std::vector<std::uint8_t>(stored.rgba.size())};
  // Walks the target and looks up the source, so each target pixel is written exactly once.
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const auto [sx, sy] = storedPlace(o, x, y, stored.width, stored.height);
      std::memcpy(&out.rgba[(std::size_t(y) * out.width + x) * 4],
                  &stored.rgba[(std::size_t(sy) * stored.width + sx) * 4], 4);
    }
  return out;
}

// Swapping is its own inverse, so this serves both from stored to shown and from shown to stored.
ImageSize turned(ImageSize size, std::uint16_t o) { return o >= 5 ? ImageSize{size.height, size.width} : size; }

struct bmpHeader {
  std::uint32_t dataOffset = 0;
  std::uint32_t headerSize = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows top to bottom
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t colors = 0;
};

Result<bmpHeader> bmpReadHeader(std::string_view b) {
  // 26 bytes are the file header (14) and the smallest picture header (12).
  if (b.size() < 26 || b.substr(0, 2) != "BM") return Fail(unreadable("BMP"));
  bmpHeader h;
  h.dataOffset = le32(b, 10);
  h.headerSize = le32(b, 14);
  // The 12-byte header has unsigned 16-bit sides and no compression field. Its height cannot be
  // negative, so its rows run bottom to top.
  if (h.headerSize == 12) {
    h.width = le16(b, 18);
    h.height = le16(b, 20);
    if (b.size() < 26) return Fail(unreadable("BMP"));
    h.bits = le16(b, 24);
    return h;
  }
  if (h.headerSize < 40 || b.size() < 54) return Fail(unreadable("BMP"));
  // The cast through int32_t keeps the sign, which in the height gives the row order.
  h.width = static_cast<std::int32_t>(le32(b, 18));
  h.height = static_cast<std::int32_t>(le32(b, 22));
  h.bits = le16(b, 28);
  h.compression = le32(b, 30);
  h.colors = le32(b, 46);
  // INT32_MIN is refused because it has no positive 32-bit counterpart.
  if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN) return Fail(unreadable("BMP"));
  return h;
}

// Only uncompressed rows and bit fields are read: RLE, and JPEG or PNG inside a BMP, are not.
Status bmpCompressionReadable(const bmpHeader& h) {
  const bool core = h.headerSize == 12;
  if (!core && h.compression != 0 && h.compression != 3 && h.compression != 6)
    return Fail(Error("Сжатые изображения BMP не поддерживаются"));
  return {};
}

// Wants 8 bytes, the mark and the directory offset, before it calls the data a TIFF.
bool tiffMark(std::string_view head) {
  return head.size() >= 8 && (head.substr(0, 4) == "II*\0"sv || head.substr(0, 4) == "MM\0*"sv);
}

// ---- decoders ----

// Our own small BMP reader: uncompressed 1, 4, 8, 16, 24 and 32 bits, bit fields, both row orders.
std::uint8_t maskedChannel(std::uint32_t v, std::uint32_t mask) {
  // A missing mask must leave here, as the loop below would never find a set bit.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  // The highest value the channel can have, scaled to 255: mask 0x7C00 shifts by 10 and gives 31,
  // so 31 becomes 255 and 16 becomes 131.
  const std::uint32_t m = mask >> shift;
  // 64 bits, because a wide mask times 255 would overflow 32.
  const std::uint64_t x = (v & mask) >> shift;
  return static_cast<std::uint8_t>(x * 255 / m);
}

// The header, the bit masks and the palette lie in the file's first bytes; 64 KiB holds them for
// any header the format has.
constexpr std::size_t kBMPHead = 64 * 1024;
// Rows are read about this many bytes at a time.
constexpr std::size_t kBMPBand = 1024 * 1024;

Error bmpChanged() { return Error("Файл изображения изменился при чтении"); }

Result<Picture> decodeBMP(const ByteSource& source, ImageSize atLeast) {
  auto head = source.ReadAt(0, kBMPHead);
  if (!head) return Fail(std::move(head.error()));
  const std::string_view b = *head;
  auto hr = bmpReadHeader(b);
  if (!hr) return Fail(std::move(hr.error()));
  const bmpHeader& h = *hr;
  const bool topDown = h.height < 0;
  const std::uint64_t w = static_cast<std::uint64_t>(h.width);
  const std::uint64_t ht = static_cast<std::uint64_t>(topDown ? -h.height : h.height);
  // On a refusal, a side of 0 is reported as unreadable and other sizes as too large.
  if (!pixelsAllowed(w, ht)) return Fail(h.width > 0 && ht > 0 ? tooLarge() : unreadable("BMP"));
  const bool core = h.headerSize == 12;
  std::uint32_t rMask = 0, gMask = 0, bMask = 0, aMask = 0;
  if (auto readable = bmpCompressionReadable(h); !readable) return Fail(readable.error());
  const bool bitfields = !core && (h.compression == 3 || h.compression == 6);
  if (bitfields) {
    if (h.bits != 16 && h.bits != 32) return Fail(unreadable("BMP"));
    // The masks start at byte 54 in both layouts: right after a 40-byte header, or as the next
    // fields inside a longer one.
    const std::size_t at = 14 + 40;
    if (b.size() < at + 12) return Fail(unreadable("BMP"));
    rMask = le32(b, at);
    gMask = le32(b, at + 4);
    bMask = le32(b, at + 8);
    // The alpha mask is read only where the compression or the header's length says it exists;
    // otherwise these bytes may be palette or pixels.
    if ((h.compression == 6 || h.headerSize >= 56) && b.size() >= at + 16) aMask = le32(b, at + 12);
  } else if (h.bits == 16) {
    // Without masks of its own a 16-bit pixel has 5 bits a channel, and the top bit is ignored.
    rMask = 0x7C00, gMask = 0x03E0, bMask = 0x001F;
  } else if (h.bits == 32) {
    // The top byte is not taken as alpha: aMask stays 0, and the pixels come out opaque.
    rMask = 0x00FF0000, gMask = 0x0000FF00, bMask = 0x000000FF;
  }
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (h.bits <= 8) {
    if (h.bits != 1 && h.bits != 4 && h.bits != 8) return Fail(unreadable("BMP"));
    // The old header's palette entries have three bytes, the later ones a fourth that is not used.
    const std::size_t entry = core ? 3 : 4;
    const std::size_t at = 14 + std::size_t(h.headerSize);
    // Writers that leave out unused entries say so through the place of the pixel data.
    const std::size_t room = h.dataOffset > at ? (h.dataOffset - at) / entry : 0;
    std::size_t count = h.colors != 0 ? h.colors : (std::size_t{1} << h.bits);
    // Never more entries than an 8-bit index can reach or than fit before the pixel data.
    count = std::min<std::size_t>({count, 256, room});
    if (b.size() < at + count * entry) return Fail(unreadable("BMP"));
    // Entries are stored blue, green, red and are turned round here.
    for (std::size_t i = 0; i < count; ++i)
      palette.push_back({std::uint8_t(b[at + i * entry + 2]), std::uint8_t(b[at + i * entry + 1]),
                         std::uint8_t(b[at + i * entry])});
  } else if (h.bits != 16 && h.bits != 24 && h.bits != 32) {
    return Fail(unreadable("BMP"));
  }
  // Rows are padded to 4 bytes: 5 pixels of 24 bits take 15 bytes and a stride of (120 + 31) / 32
  // * 4 = 16.
  const std::uint64_t stride = (w * h.bits + 31) / 32 * 4;
  const std::uint64_t size = source.Size();
  // Divides instead of multiplying the file's numbers, and runs before the output is allocated, so
  // a short file cannot claim a huge picture.
  if (h.dataOffset > size || (size - h.dataOffset) / stride < ht) return Fail(unreadable("BMP"));
  // Rows are read in the order they are stored, a band at a time, and go straight to the
  // shrinker: the stored picture is never held whole.
  const ImageSize whole{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(ht)};
  detail::RowShrinker out(whole, detail::shrinkFactor(whole, atLeast));
  // At least one row, for rows longer than a band.
  const std::uint64_t bandRows = std::max<std::uint64_t>(1, kBMPBand / stride);
  std::vector<std::uint8_t> rgba(w * 4);
  for (std::uint64_t first = 0; first < ht; first += bandRows) {
    const std::uint64_t rows = std::min(bandRows, ht - first);
    auto band = source.ReadAt(h.dataOffset + first * stride, static_cast<std::size_t>(rows * stride));
    if (!band) return Fail(std::move(band.error()));
    // The rows were found to fit the source's size above, so a short read means that the content
    // changed meanwhile.
    if (band->size() != rows * stride) return Fail(bmpChanged());
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::string_view row = std::string_view(*band).substr(r * stride, stride);
      std::uint8_t* px = rgba.data();
      for (std::uint64_t x = 0; x < w; ++x, px += 4) {
        std::uint8_t red = 0, g = 0, bl = 0, a = 255;
        if (h.bits <= 8) {
          const std::uint64_t bit = x * h.bits;
          const std::uint8_t byte = std::uint8_t(row[bit / 8]);
          // The leftmost pixel is in the highest bits: with 4 bits, pixel 0 shifts by 4 and pixel
          // 1 by 0.
          const unsigned index = (byte >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
          // An index beyond a shortened palette stays opaque black.
          if (index < palette.size()) red = palette[index][0], g = palette[index][1], bl = palette[index][2];
        } else if (h.bits == 24) {
          bl = std::uint8_t(row[x * 3]), g = std::uint8_t(row[x * 3 + 1]), red = std::uint8_t(row[x * 3 + 2]);
        } else {
          const std::uint32_t v = h.bits == 16 ? le16(row, x * 2) : le32(row, x * 4);
          red = maskedChannel(v, rMask), g = maskedChannel(v, gMask), bl = maskedChannel(v, bMask);
          if (aMask != 0) a = maskedChannel(v, aMask);
        }
        px[0] = red, px[1] = g, px[2] = bl, px[3] = a;
      }
      const std::uint64_t stored = first + r;
      // Rows stored bottom to top are numbered from the end: of 10 rows the first stored is row 9.
      out.AddRow(static_cast<std::uint32_t>(topDown ? stored : ht - 1 - stored), rgba.data());
    }
  }
  return out.Finish();
}

}  // namespace

Result<std::string> StringSource::ReadAt(std::uint64_t offset, std::size_t n) const {
  // Reading at or past the end gives an empty string and no error, and a read across it comes back
  // short, so callers compare sizes.
  if (offset >= bytes_.size()) return std::string();
  return std::string(bytes_.substr(static_cast<std::size_t>(offset), n));
}

std::string SniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  // HTML goes first because it may follow white space; the table's patterns must match from byte
  // 0.
  if (htmlStart(head)) return "text/html; charset=utf-8";
  for (const auto& p : kPlainPatterns)
    if (matches(head, p)) return std::string(p.type);
  // No pattern matched, so one binary byte decides. Empty input has none and counts as text.
  if (std::ranges::any_of(head, [](char c) { return binaryByte(std::uint8_t(c)); })) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string SniffImageType(std::string_view head) {
  // Asked first because the pattern table has no TIFF entry: the zero byte in its mark would make
  // it application/octet-stream.
  if (tiffMark(head)) return "image/tiff";
  return SniffContentType(head);
}

namespace {

// The orientation a JPEG's Exif segment or a TIFF's directory gives; 1 for the other formats.
std::uint16_t orientationOf(const ByteSource& source, const std::string& type) {
  if (type == "image/jpeg") return jpegOrientation(source);
  if (type == "image/tiff") return tiffOrientationAt(source, 0, source.Size());
  return 1;
}

// PNG and BMP are answered from `head`, which must hold their headers; JPEG and TIFF keep the size
// further in and read the source again.
Result<ImageSize> headerSize(const ByteSource& source, std::string_view head, const std::string& type) {
  if (type == "image/png") return pngHeaderSize(head);
  if (type == "image/bmp") {
    auto h = bmpReadHeader(head);
    if (!h) return Fail(std::move(h.error()));
    const std::int64_t height = h->height < 0 ? -h->height : h->height;
    return ImageSize{static_cast<std::uint32_t>(h->width), static_cast<std::uint32_t>(height)};
  }
  if (type == "image/jpeg") return jpegHeaderSize(source);
  if (type == "image/tiff") return detail::systemTIFFSize(source);
  return Fail(Error("Неизвестный формат изображения"));
}

}  // namespace

Result<ImageSize> ReadImageSize(const ByteSource& source) {
  // 64 bytes cover the 33 that a PNG header needs and the 54 of a BMP.
  auto head = source.ReadAt(0, 64);
  if (!head) return Fail(std::move(head.error()));
  const std::string type = SniffImageType(*head);
  auto size = headerSize(source, *head, type);
  // An orientation that cannot be read counts as 1 and leaves the size as stored.
  if (size) *size = turned(*size, orientationOf(source, type));
  // A side of 0 is no picture (a JPEG's height left to a later DNL marker included, which the
  // decoder cannot read either); the fit rule needs both sides.
  if (size && (size->width == 0 || size->height == 0)) {
    std::string format = type.substr(type.find('/') + 1);  // "image/jpeg" -> "JPEG"
    // A size was read only for png, bmp, jpeg and tiff, so each character is a lower-case letter.
    for (char& c : format) c = static_cast<char>(c - 'a' + 'A');
    return Fail(unreadable(format));
  }
  return size;
}

Result<ImageSize> ReadPNGSize(std::string_view bytes) { return pngHeaderSize(bytes); }

// Finds a BMP whose compression decodeBMP would refuse from the header alone; other types pass
// without a look at their compression.
Status CheckImageCompression(const ByteSource& source) {
  auto head = source.ReadAt(0, 64);
  if (!head) return Fail(std::move(head.error()));
  if (SniffImageType(*head) != "image/bmp") return {};
  auto h = bmpReadHeader(*head);
  if (!h) return Fail(std::move(h.error()));
  return bmpCompressionReadable(*h);
}

namespace {

Result<Picture> decodeSource(const ByteSource& source, ImageSize atLeast) {
  // The full length that sniffing looks at; it also holds the PNG header checked below.
  auto head = source.ReadAt(0, 512);
  if (!head) return Fail(std::move(head.error()));
  const std::string type = SniffImageType(*head);
  if (type == "image/jpeg" || type == "image/tiff") {
    // The system decoders hand the picture over as stored; the box is turned to match it.
    const std::uint16_t o = orientationOf(source, type);
    auto stored = type == "image/jpeg" ? detail::systemDecodeJPEG(source, turned(atLeast, o))
                                       : detail::systemDecodeTIFF(source, turned(atLeast, o));
    if (!stored) return Fail(std::move(stored.error()));
    return upright(std::move(*stored), o);
  }
  if (type == "image/bmp") return decodeBMP(source, atLeast);
  if (type != "image/png") return Fail(Error("Неизвестный формат изображения"));
  // The header and its checksum must hold before the system decoder gets the data.
  if (auto size = pngHeaderSize(*head); !size) return Fail(std::move(size.error()));
  return detail::systemDecodePNG(source, atLeast);
}

}  // namespace

// An empty box asks for the full size.
Result<Picture> DecodeImage(const ByteSource& source) { return decodeSource(source, {}); }
Result<Picture> DecodeImage(std::string_view bytes) { return decodeSource(StringSource(bytes), {}); }

// Skips the sniffing: data of another format fails at the PNG signature.
Result<Picture> DecodePNG(std::string_view bytes) {
  if (auto size = pngHeaderSize(bytes); !size) return Fail(std::move(size.error()));
  return detail::systemDecodePNG(StringSource(bytes), {});
}

Result<Picture> DecodeImageAtLeast(const ByteSource& source, ImageSize atLeast) {
  return decodeSource(source, atLeast);
}
Result<Picture> DecodeImageAtLeast(std::string_view bytes, ImageSize atLeast) {
  return decodeSource(StringSource(bytes), atLeast);
}

// Shrinks to the limits with the proportions kept and never enlarges; a limit of 0 turns fitting
// off. 4000 × 3000 into 800 × 500 first becomes 800 × 600, then 666 × 500.
ImageSize FitSize(ImageSize size, std::uint32_t maxW, std::uint32_t maxH) {
  std::uint64_t w = size.width, h = size.height;
  if (maxW == 0 || maxH == 0) return size;
  if (w > maxW) {
    // Uses the old width, so it must come before w is replaced; 64 bits hold the product.
    h = h * maxW / w;
    w = maxW;
  }
  if (h > maxH) {
    w = w * maxH / h;
    h = maxH;
  }
  // A very flat picture would round to 0: 5000 × 1 into a width of 100 keeps a height of 1.
  return ImageSize{static_cast<std::uint32_t>(std::max<std::uint64_t>(w, 1)),
                   static_cast<std::uint32_t>(std::max<std::uint64_t>(h, 1))};
}

// Bilinear: each target pixel blends at most four source pixels, first along x and then along y.
Picture Resample(const Picture& src, ImageSize size) {
  Picture out{size.width, size.height, std::vector<std::uint8_t>(std::size_t(size.width) * size.height * 4)};
  // Without source pixels the result is all zero, that is, transparent.
  if (src.width == 0 || src.height == 0) return out;
  const double sx = double(src.width) / size.width;
  const double sy = double(src.height) / size.height;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    // Maps pixel centres, not corners, or the picture would shift. Halving 4 rows to 2 puts row 0
    // at 0.5 * 2 - 0.5 = 0.5, midway between rows 0 and 1. The clamp keeps the edges inside.
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(src.height - 1));
    const auto y0 = static_cast<std::uint32_t>(fy);
    // At the last row the neighbour is the row itself.
    const std::uint32_t y1 = std::min(y0 + 1, src.height - 1);
    const double dy = fy - y0;
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(src.width - 1));
      const auto x0 = static_cast<std::uint32_t>(fx);
      const std::uint32_t x1 = std::min(x0 + 1, src.width - 1);
      const double dx = fx - x0;
      const auto at = [&](std::uint32_t px, std::uint32_t py, int c) {
        return double(src.rgba[(std::size_t(py) * src.width + px) * 4 + c]);
      };
      for (int c = 0; c < 4; ++c) {
        const double top = at(x0, y0, c) * (1 - dx) + at(x1, y0, c) * dx;
        const double bottom = at(x0, y1, c) * (1 - dx) + at(x1, y1, c) * dx;
        // The 0.5 rounds to the nearest value, as the cast alone would cut down.
        out.rgba[(std::size_t(y) * size.width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(top * (1 - dy) + bottom * dy + 0.5, 0.0, 255.0));
      }
    }
  }
  return out;
}

Result<std::string> EncodePNG(const Picture& picture) {
  // The codecs read width × height pixels from the buffer: never past its end.
  if (picture.rgba.size() != std::size_t(picture.width) * picture.height * 4) return Fail(detail::notWritten());
  return detail::systemEncodePNG(picture);
}

Error detail::unreadable(const std::string& format) { return Error("Не удалось прочитать изображение " + format); }
Error detail::tooLarge() { return Error("Изображение слишком большое для обработки"); }
Error detail::notWritten() { return Error("Не удалось записать изображение PNG"); }

// The smallest n/8 scale that still covers the box: 4000 × 3000 for 800 × 600 fails at 1/8 (500 ×
// 375) and stops at 2/8 (1000 × 750).
ImageSize detail::jpegScaledSize(ImageSize whole, ImageSize atLeast) {
  if (atLeast.width == 0 || atLeast.height == 0) return whole;
  for (std::uint32_t eighths = 1; eighths < 8; ++eighths) {
    // A side scaled by n/8, rounded up, as the DCT scaling gives it.
    const auto side = [&](std::uint32_t v) { return static_cast<std::uint32_t>((std::uint64_t(v) * eighths + 7) / 8); };
    const ImageSize scaled{side(whole.width), side(whole.height)};
    if (scaled.width >= atLeast.width && scaled.height >= atLeast.height) return scaled;
  }
  // No smaller scale covers the box, which includes a box larger than the picture.
  return whole;
}

// The largest whole factor whose result, rounded up, still covers the box: 4000 × 3000 for 800 ×
// 600 gives 5, since 6 leaves a width of 667. The sides only fall as k grows, so the first miss
// ends the search.
std::uint32_t detail::shrinkFactor(ImageSize whole, ImageSize atLeast) {
  if (atLeast.width == 0 || atLeast.height == 0) return 1;
  const auto fits = [&](std::uint64_t k) {
    return (whole.width + k - 1) / k >= atLeast.width && (whole.height + k - 1) / k >= atLeast.height;
  };
  std::uint32_t k = 1;
  while (k < std::max(whole.width, whole.height) && fits(std::uint64_t(k) + 1)) ++k;
  return k;
}

// A factor of 0 becomes 1, as it divides below.
detail::RowShrinker::RowShrinker(ImageSize whole, std::uint32_t factor) : whole_(whole), factor_(std::max(factor, 1u)) {
  // Rounds up so that a partial block at the edge gets a pixel too: 10 columns by 4 make 3.
  out_.width = static_cast<std::uint32_t>((std::uint64_t(whole.width) + factor_ - 1) / factor_);
  out_.height = static_cast<std::uint32_t>((std::uint64_t(whole.height) + factor_ - 1) / factor_);
  out_.rgba.resize(std::size_t(out_.width) * out_.height * 4);
  // One 64-bit sum a channel, starting at 0; with factor 1 rows are copied and need none.
  if (factor_ > 1) sums_.resize(out_.rgba.size());
}

void detail::RowShrinker::AddRow(std::uint32_t y, const std::uint8_t* rgba) {
  if (y >= whole_.height) return;
  if (factor_ == 1) {
    std::memcpy(out_.rgba.data() + std::size_t(y) * whole_.width * 4, rgba, std::size_t(whole_.width) * 4);
    return;
  }
  AddSpaced(y, 0, 1, rgba);
}

// Takes every stepX-th pixel from firstX, for rows that arrive in parts. `rgba` is laid out as a
// full row, with pixel x at x * 4 and not packed. A pixel given twice or left out spoils its
// block's average, because Finish divides by the block's area.
void detail::RowShrinker::AddSpaced(std::uint32_t y, std::uint32_t firstX, std::uint32_t stepX,
                                    const std::uint8_t* rgba) {
  // A step of 0 would never reach the end of the row.
  if (y >= whole_.height || stepX == 0) return;
  // x is 64 bits wide so that adding the step cannot wrap near the 32-bit limit.
  for (std::uint64_t x = firstX; x < whole_.width; x += stepX) {
    const std::uint8_t* px = rgba + std::size_t(x) * 4;
    if (factor_ == 1) {
      std::memcpy(out_.rgba.data() + (std::size_t(y) * whole_.width + x) * 4, px, 4);
      continue;
    }
    std::uint64_t* s = sums_.data() + (std::size_t(y / factor_) * out_.width + x / factor_) * 4;
    for (int c = 0; c < 4; ++c) s[c] += px[c];
  }
}

Picture detail::RowShrinker::Finish() {
  if (factor_ > 1) {
    for (std::uint32_t y = 0; y < out_.height; ++y) {
      // Blocks at the bottom and right edges hold fewer pixels: with 10 columns and factor 4 the
      // last covers 10 - 8 = 2, and the divisor n follows.
      const std::uint32_t rows = std::min(factor_, whole_.height - y * factor_);
      for (std::uint32_t x = 0; x < out_.width; ++x) {
        const std::uint32_t n = rows * std::min(factor_, whole_.width - x * factor_);
        const std::size_t at = (std::size_t(y) * out_.width + x) * 4;
        // Adding n / 2 rounds to the nearest value: a sum of 7 over 4 pixels gives 2, not 1.
        for (int c = 0; c < 4; ++c) out_.rgba[at + c] = static_cast<std::uint8_t>((sums_[at + c] + n / 2) / n);
      }
    }
    sums_ = {};
  }
  // Gives the picture away, so the shrinker must not be used again.
  return std::move(out_);
}

}  // namespace kestrova::core
