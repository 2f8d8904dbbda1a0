/*
 * Reads a ZIP archive from memory or a file without loading a whole file. Open finds the end
 * record in the tail, checks that the central directory fits, and sets a buffered cursor on it.
 * Next then takes the entries from that cursor in order, while OpenEntry goes to an entry's local
 * header by offset and returns a reader that copies or inflates its data. These readers refer to
 * the source that the ZipReader owns, so they must not outlive it. The checksum is judged at an
 * entry's end, so its data is confirmed only once it has been read through.
 */
#include "core/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/file_system.h"

namespace kestrova::core {
namespace {

// Signatures as le32 gives them: the file's bytes 50 4B 03 04 read as 0x04034b50.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// Sizes of the fixed parts of the records; names, extra fields and comments follow them and are
// counted apart.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kInputBuffer = 256 * 1024;

Error corrupt() { return Error::Invalid("ZIP повреждён или имеет неверный формат").WithReason("zip_corrupt"); }

// Put together byte by byte, so `p` needs no alignment and the machine's byte order doesn't
// matter: 50 4B gives 0x4B50. The caller makes sure that the bytes are there.
std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | std::to_integer<unsigned>(p[1]) << 8);
}
std::uint32_t le32(const std::byte* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const std::byte* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

class memorySource final : public ZipSource {
 public:
  explicit memorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  // A read over the end gives the bytes there are, and one from the end on gives 0; neither is an
  // error here. readExact is what turns a short count into one.
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;
};

class fileSource final : public ZipSource {
 public:
  fileSource(std::unique_ptr<ReadableFile> in, std::uint64_t size) : in_(std::move(in)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    if (offset >= size_) return 0;
    // Clipped to the size taken at opening, so a file that grows meanwhile shows no more bytes,
    // and a count below `want` can only mean a failed read.
    const std::size_t want = std::min<std::uint64_t>(out.size(), size_ - offset);
    auto got = in_->ReadAt(offset, out.first(want));
    if (!got) return Fail(Error::System(got.error(), "Не удалось прочитать ZIP"));
    // The file was cut after it was opened.
    if (*got != want) return Fail(Error("Не удалось прочитать ZIP", ErrorKind::System));
    return *got;
  }

 private:
  std::unique_ptr<ReadableFile> in_;
  std::uint64_t size_;
};

// For reads whose length the archive itself promises: fewer bytes mean a corrupt archive, while a
// failed read keeps its own error.
Status readExact(ZipSource& src, std::uint64_t offset, std::span<std::byte> out) {
  auto n = src.ReadAt(offset, out);
  if (!n) return Fail(n.error());
  if (*n != out.size()) return Fail(corrupt());
  return Ok();
}

}  // namespace

// Named, not anonymous: the reader's Impl, declared in the header, holds one.
namespace zipdetail {

// Sequential reads from a source through a buffer, for the central directory.
class bufferedCursor {
 public:
  // `offset` must not be past `end`: Read subtracts them unsigned. It then keeps pos_ <= end_, as
  // it moves on only by bytes it has checked for.
  bufferedCursor(ZipSource& src, std::uint64_t offset, std::uint64_t end) : src_(src), pos_(offset), end_(end) {}
  std::uint64_t Position() const { return pos_; }
  Status Read(std::span<std::byte> out) {
    // Checked before anything is copied, so a length field that points past the directory fails at
    // once.
    if (end_ - pos_ < out.size()) return Fail(corrupt());
    std::size_t done = 0;
    while (done < out.size()) {
      // With the buffer used up, pos_ is also the source offset of the next byte to fetch. `want`
      // is not 0 here, as the check above left bytes to read, so the loop moves on.
      if (bufPos_ == buf_.size()) {
        const std::size_t want = std::min<std::uint64_t>(kInputBuffer, end_ - pos_);
        buf_.resize(want);
        if (auto st = readExact(src_, pos_, buf_); !st) return st;
        bufPos_ = 0;
      }
      const std::size_t n = std::min(out.size() - done, buf_.size() - bufPos_);
      std::memcpy(out.data() + done, buf_.data() + bufPos_, n);
      done += n;
      bufPos_ += n;
      pos_ += n;
    }
    return Ok();
  }
  Result<std::string> ReadString(std::size_t n) {
    std::string s(n, '\0');
    if (auto st = Read(std::as_writable_bytes(std::span(s))); !st) return Fail(st.error());
    return s;
  }
  // Goes through Read, so skipped bytes meet the same end check and the buffer stays in step with
  // pos_.
  Status Skip(std::size_t n) {
    std::byte tmp[4096];
    while (n > 0) {
      const std::size_t k = std::min(n, sizeof tmp);
      if (auto st = Read(std::span(tmp, k)); !st) return st;
      n -= k;
    }
    return Ok();
  }

 private:
  ZipSource& src_;
  std::uint64_t pos_;
  std::uint64_t end_;
  std::vector<std::byte> buf_;
  std::size_t bufPos_ = 0;
};

}  // namespace zipdetail

namespace {

// Takes the 64-bit values that the 32-bit fields mark as 0xFFFFFFFF from the ZIP64 record.
Status applyZip64(ZipEntry& e, bool bigUncompressed, bool bigCompressed, bool bigOffset) {
  // Without a marked field the extra data is not looked at, so a malformed one does no harm to an
  // ordinary entry.
  if (!bigUncompressed && !bigCompressed && !bigOffset) return Ok();
  const auto* p = reinterpret_cast<const std::byte*>(e.extra.data());
  std::size_t left = e.extra.size();
  // The extra data is a row of records: a 2-byte id, a 2-byte size, then that many bytes. A record
  // longer than what is left ends the search, which then fails, as a marked value has nowhere else
  // to come from.
  while (left >= 4) {
    const std::uint16_t id = le16(p);
    const std::uint16_t size = le16(p + 2);
    if (size > left - 4) break;
    if (id == 0x0001) {
      const std::byte* d = p + 4;
      std::size_t dl = size;
      // The record holds only the marked values, in a fixed order, so the three calls below must
      // keep theirs. With just the offset marked, its first 8 bytes are the offset; with both
      // sizes marked too, the offset is at byte 16.
      auto take = [&](std::uint64_t& v) {
        if (dl < 8) return false;
        v = le64(d);
        d += 8;
        dl -= 8;
        return true;
      };
      if (bigUncompressed && !take(e.uncompressedSize)) return Fail(corrupt());
      if (bigCompressed && !take(e.compressedSize)) return Fail(corrupt());
      if (bigOffset && !take(e.localHeaderOffset)) return Fail(corrupt());
      return Ok();
    }
    p += 4 + size;
    left -= 4 + size;
  }
  return Fail(corrupt());
}

// An entry kept without compression: bytes go straight from the source into the caller's buffer.
class storedReader final : public ZipEntryReader {
 public:
  storedReader(ZipSource& src, std::uint64_t offset, const ZipEntry& e)
      : src_(src), pos_(offset), left_(e.compressedSize), declared_(e.uncompressedSize), crcWant_(e.crc32) {}
  Result<std::size_t> Read(std::span<std::byte> out) override {
    // The checksum is compared on the call after the last bytes, the one that returns 0, so a
    // caller that stops once it has the declared size never learns of a mismatch.
    if (left_ == 0 || out.empty()) return finish(0);
    const std::size_t want = std::min<std::uint64_t>(out.size(), left_);
    if (auto st = readExact(src_, pos_, out.first(want)); !st) return Fail(st.error());
    pos_ += want;
    left_ -= want;
    count_ += want;
    crc_ = Crc32(out.first(want), crc_);
    return want;
  }

 private:
  Result<std::size_t> finish(std::size_t n) {
    // Compared only when as many bytes came out as declared; a different count is not reported
    // here.
    if (count_ == declared_ && crc_ != crcWant_)
      return Fail(Error::Invalid("Контрольная сумма файла в ZIP не совпала").WithReason("zip_crc"));
    return n;
  }
  ZipSource& src_;
  std::uint64_t pos_;
  std::uint64_t left_;
  std::uint64_t declared_;
  std::uint32_t crcWant_;
  std::uint64_t count_ = 0;
  std::uint32_t crc_ = 0;
};

// Inflates an entry through an input buffer of its own. Init must succeed before the first Read.
class deflateReader final : public ZipEntryReader {
 public:
  deflateReader(ZipSource& src, std::uint64_t offset, const ZipEntry& e)
      : src_(src), pos_(offset), left_(e.compressedSize), declared_(e.uncompressedSize), crcWant_(e.crc32) {}
  ~deflateReader() override {
    if (init_) inflateEnd(&zs_);
  }
  Status Init() {
    // Negative window bits mean raw deflate: ZIP data has no zlib header or trailer, and inflate
    // would refuse it otherwise.
    if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return Fail(Error("Не удалось начать распаковку ZIP"));
    init_ = true;
    // A small entry gets a small buffer: 1000 compressed bytes take 1000, not 256 KiB. At least 1
    // byte is kept for an empty entry.
    in_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kInputBuffer, std::max<std::uint64_t>(left_, 1))));
    return Ok();
  }
  Result<std::size_t> Read(std::span<std::byte> out) override {
    if (ended_ || out.empty()) return std::size_t{0};
    // zlib counts output in a 32-bit uInt, so one call gives at most 1 GiB; a larger buffer is
    // filled over several calls.
    const std::size_t cap = std::min<std::size_t>(out.size(), 1u << 30);
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(cap);
    // Goes on until at least one byte comes out or the stream ends, since inflate may take input
    // and give nothing yet. A 0 for a non-empty `out` thus means the end.
    while (zs_.avail_out == cap) {
      if (zs_.avail_in == 0) {
        if (left_ == 0) return Fail(corrupt());  // the stream needs more than the entry holds
        const std::size_t want = std::min<std::uint64_t>(in_.size(), left_);
        if (auto st = readExact(src_, pos_, std::span(in_).first(want)); !st) return Fail(st.error());
        pos_ += want;
        left_ -= want;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(want);
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible; the next turn brings more input, or
      // fails when the entry has none left.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(corrupt());
    }
    const std::size_t n = cap - zs_.avail_out;
    count_ += n;
    crc_ = Crc32(out.first(n), crc_);
    // Unlike the stored reader, this fails on the very call that reaches the stream's end, so the
    // bytes just written to `out` are not reported.
    if (ended_ && count_ == declared_ && crc_ != crcWant_)
      return Fail(Error::Invalid("Контрольная сумма файла в ZIP не совпала").WithReason("zip_crc"));
    return n;
  }

 private:
  ZipSource& src_;
  std::uint64_t pos_;
  std::uint64_t left_;
  std::uint64_t declared_;
  std::uint32_t crcWant_;
  z_stream zs_{};
  bool init_ = false;
  bool ended_ = false;
  std::vector<std::byte> in_;
  std::uint64_t count_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace

bool ZipEntry::Symlink() const {
  // The high byte names the system that wrote the entry; only for those below do the upper 16 bits
  // of the attributes hold a Unix mode. A link with mode 0xA1FF has attributes 0xA1FF0000, and the
  // mask leaves 0xA000.
  const unsigned host = madeBy >> 8;
  if (host != 3 && host != 19) return false;  // Unix, macOS
  return ((externalAttrs >> 16) & 0xF000u) == 0xA000u;
}

// `crc` is the result so far, so pieces checked one after another give the same value as the
// whole, and empty data returns it unchanged. The data is split because zlib takes a 32-bit
// length.
std::uint32_t Crc32(std::span<const std::byte> data, std::uint32_t crc) {
  uLong c = crc;
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t Crc32(std::string_view data, std::uint32_t crc) { return Crc32(std::as_bytes(std::span(data)), crc); }

std::unique_ptr<ZipSource> MemoryZipSource(std::string bytes) { return std::make_unique<memorySource>(std::move(bytes)); }

Result<std::unique_ptr<ZipSource>> FileZipSource(const std::filesystem::path& path) {
  auto in = Fs().OpenForRead(path);
  if (!in) return Fail(Error::System(in.error(), "Не удалось открыть ZIP"));
  auto size = (*in)->Size();
  if (!size) return Fail(Error::System(size.error(), "Не удалось открыть ZIP"));
  return std::unique_ptr<ZipSource>(std::make_unique<fileSource>(std::move(*in), *size));
}

// The cursor holds a reference to *src. Being on the heap, both stay put when the ZipReader is
// moved, and `src` is declared first so that it goes last.
struct ZipReader::Impl {
  std::unique_ptr<ZipSource> src;
  std::uint64_t count = 0;
  std::uint64_t read = 0;
  std::uint64_t dirEnd = 0;  // where the central directory ends: entry data lies before it
  std::optional<zipdetail::bufferedCursor> cursor;
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::OpenFile(const std::filesystem::path& path) {
  auto src = FileZipSource(path);
  if (!src) return Fail(src.error());
  return Open(std::move(*src));
}

Result<ZipReader> ZipReader::Open(std::unique_ptr<ZipSource> source) {
  const std::uint64_t size = source->Size();
  if (size < kEndSize) return Fail(corrupt());
  // The end record sits in the last 22 + 65535 bytes: the last signature whose comment fits
  // in what follows it (some tools append bytes after the archive).
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + 0xFFFF));
  std::vector<std::byte> buf(tail);
  if (auto st = readExact(*source, size - tail, buf); !st) return Fail(st.error());
  std::optional<std::size_t> at;
  // Backwards from the last place where a whole record fits: a tail of 100 bytes is tried from 78
  // down to 0. The test before the decrement lets the unsigned index reach 0 without wrapping.
  for (std::size_t i = tail - kEndSize + 1; i-- > 0;) {
    if (le32(&buf[i]) == kEndSig && i + kEndSize + le16(&buf[i + 20]) <= tail) {
      at = i;
      break;
    }
  }
  if (!at) return Fail(corrupt());
  const std::byte* e = &buf[*at];
  const std::uint64_t endOffset = size - tail + *at;
  std::uint64_t count = le16(e + 10);
  std::uint64_t dirSize = le32(e + 12);
  std::uint64_t dirOffset = le32(e + 16);
  if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != count) return Fail(corrupt());  // multi-disk
  std::uint64_t dirEnd = endOffset;
  // A field at its maximum may mean that the real value is in the ZIP64 record, found through a
  // locator right before the end record. Without the locator's signature the values stand as they
  // are, so an archive of exactly 65535 entries still opens.
  if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) {
    if (endOffset < kEnd64LocatorSize) return Fail(corrupt());
    std::byte loc[kEnd64LocatorSize];
    if (auto st = readExact(*source, endOffset - kEnd64LocatorSize, loc); !st) return Fail(st.error());
    if (le32(loc) == kEnd64LocatorSig) {
      const std::uint64_t off64 = le64(loc + 8);
      std::byte rec[kEnd64Size];
      // The record must fit whole before the locator. Subtracting after the first comparison
      // avoids the overflow that adding to an off64 taken from the file could cause.
      if (off64 > endOffset - kEnd64LocatorSize || endOffset - kEnd64LocatorSize - off64 < kEnd64Size)
        return Fail(corrupt());
      if (auto st = readExact(*source, off64, rec); !st) return Fail(st.error());
      if (le32(rec) != kEnd64Sig) return Fail(corrupt());
      count = le64(rec + 32);
      if (le64(rec + 24) != count) return Fail(corrupt());
      dirSize = le64(rec + 40);
      dirOffset = le64(rec + 48);
      // The directory must now end before the ZIP64 record, not merely before the end record.
      dirEnd = off64;
    }
  }
  // Once this holds, dirOffset + dirSize is at most dirEnd, so the sum given to the cursor can't
  // overflow.
  if (dirOffset > dirEnd || dirEnd - dirOffset < dirSize) return Fail(corrupt());
  // An entry takes at least 46 bytes of the directory, so 460 bytes hold 10 at most. A made-up
  // count is refused before a caller can rely on EntryCount.
  if (count > dirSize / kCentralSize) return Fail(corrupt());
  auto impl = std::make_unique<Impl>();
  impl->src = std::move(source);
  impl->count = count;
  // Local headers and entry data must lie before the directory, so the limit OpenEntry uses is the
  // offset where it starts.
  impl->dirEnd = dirOffset;
  impl->cursor.emplace(*impl->src, dirOffset, dirOffset + dirSize);
  return ZipReader(std::move(impl));
}

std::uint64_t ZipReader::EntryCount() const { return impl_->count; }

// Gives an empty optional once all the counted entries are read. After an error the cursor may
// stand in the middle of a record, so the call can't be repeated to get the next entry.
Result<std::optional<ZipEntry>> ZipReader::Next() {
  if (impl_->read == impl_->count) return std::optional<ZipEntry>();
  std::byte h[kCentralSize];
  if (auto st = impl_->cursor->Read(h); !st) return Fail(st.error());
  if (le32(h) != kCentralSig) return Fail(corrupt());
  ZipEntry e;
  e.madeBy = le16(h + 4);
  e.flags = le16(h + 8);
  e.method = le16(h + 10);
  e.crc32 = le32(h + 16);
  e.compressedSize = le32(h + 20);
  e.uncompressedSize = le32(h + 24);
  const std::size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
  e.externalAttrs = le32(h + 38);
  e.localHeaderOffset = le32(h + 42);
  // Name, extra data and comment follow the header in this order. The comment is not kept, but
  // must be passed for the cursor to reach the next header.
  auto name = impl_->cursor->ReadString(nameLen);
  if (!name) return Fail(name.error());
  e.rawName = std::move(*name);
  auto extra = impl_->cursor->ReadString(extraLen);
  if (!extra) return Fail(extra.error());
  e.extra = std::move(*extra);
  if (auto st = impl_->cursor->Skip(commentLen); !st) return Fail(st.error());
  // Needs e.extra already filled. The marks are worked out from the 32-bit values before the call
  // replaces them.
  if (auto st = applyZip64(e, e.uncompressedSize == 0xFFFFFFFF, e.compressedSize == 0xFFFFFFFF,
                           e.localHeaderOffset == 0xFFFFFFFF);
      !st)
    return Fail(st.error());
  ++impl_->read;
  return std::optional<ZipEntry>(std::move(e));
}

// Reads by offset and leaves the cursor alone, so entries may be opened between calls of Next and
// in any order.
Result<std::unique_ptr<ZipEntryReader>> ZipReader::OpenEntry(const ZipEntry& entry) {
  ZipSource& src = *impl_->src;
  const std::uint64_t limit = impl_->dirEnd;
  if (entry.localHeaderOffset > limit || limit - entry.localHeaderOffset < kLocalSize) return Fail(corrupt());
  std::byte h[kLocalSize];
  if (auto st = readExact(src, entry.localHeaderOffset, h); !st) return Fail(st.error());
  if (le32(h) != kLocalSig) return Fail(corrupt());
  // The name and extra lengths come from the local header, as its extra data may differ from the
  // directory's. A header at 100 with an 8-byte name and 4 extra bytes puts the data at 100 + 30 +
  // 8 + 4 = 142.
  const std::uint64_t data = entry.localHeaderOffset + kLocalSize + le16(h + 26) + le16(h + 28);
  // The sizes are the directory's; the local header's are not used. With this check, a reader's
  // offsets stay before the directory.
  if (data > limit || limit - data < entry.compressedSize) return Fail(corrupt());
  if (entry.Encrypted())
    return Fail(Error::Invalid("Зашифрованные элементы ZIP не поддерживаются").WithReason("zip_encrypted"));
  if (entry.method == 0) return std::unique_ptr<ZipEntryReader>(std::make_unique<storedReader>(src, data, entry));
  if (entry.method == 8) {
    auto r = std::make_unique<deflateReader>(src, data, entry);
    if (auto st = r->Init(); !st) return Fail(st.error());
    return std::unique_ptr<ZipEntryReader>(std::move(r));
  }
  return Fail(UnsupportedZipMethod(entry.method));
}

// A method without a name here is shown by number: 6 gives "№ 6".
Error UnsupportedZipMethod(std::uint16_t method) {
  std::string name;
  switch (method) {
    case 9: name = "Deflate64"; break;
    case 12: name = "bzip2"; break;
    case 14: name = "LZMA"; break;
    case 93: name = "Zstandard"; break;
    case 95: name = "XZ"; break;
    case 98: name = "PPMd"; break;
    default: name = "№ " + std::to_string(method); break;
  }
  return Error::Invalid("Архив сжат способом " + name +
                        ", который не поддерживается. Пересохраните архив в ZIP со сжатием Deflate")
      .WithReason("zip_method");
}

}  // namespace kestrova::core
