/*
 * Proves that a file on disk is a Kestrova program of an expected version, and builds into this
 * program the record that such a proof looks for. The record is laid out at compile time as
 * name=value fields between an opening and an end; recordField later finds it in the raw bytes of
 * a file. ValidateExe ties the parts together: digest, native image format, module and marker,
 * then product and version. CopyNew enforces no size limit itself, so a copy must go through Hash
 * or ValidateExe before it is used.
 */
#include "updater/program_file.h"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "kestrova/build_info.h"
#include "updater/versions.h"

namespace kestrova::updater {

namespace {

// The record's opening and closing bytes are stored here scrambled, so that the only place
// where they appear in plain form in a build is the record itself.
constexpr char kScramble = 0x5a;
// Used only in compile-time evaluation, so that the plain bytes are never emitted on their own.
#define KS_RECORD_START "\x7f" "KS-BUILD-RECORD\x01"
#define KS_RECORD_END "\x01" "KS-BUILD-END\x7f"
// Ends each field, so a value that contained this byte would be cut short when read back.
constexpr char kFieldEnd = '\x1f';

// XOR with the same byte undoes itself: 'K' (0x4b) is stored as 0x11, and plain() turns 0x11 back
// into 0x4b. The consteval constructor keeps the scrambling out of run time.
template <std::size_t N>
struct scrambled {
  std::array<char, N> bytes{};
  consteval explicit scrambled(std::string_view s) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<char>(s[i] ^ kScramble);
  }
  std::string plain() const {
    std::string out(N, '\0');
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<char>(bytes[i] ^ kScramble);
    return out;
  }
};

// The -1 drops the literal's terminating zero, which is not part of the record.
const scrambled<sizeof(KS_RECORD_START) - 1> kRecordStart{KS_RECORD_START};
const scrambled<sizeof(KS_RECORD_END) - 1> kRecordEnd{KS_RECORD_END};

constexpr std::size_t kRecordCapacity = 256;

// The unused tail stays zero, which OwnBuildRecord relies on to find the end. A module path or
// version too long for the capacity writes outside the array during constant evaluation, so the
// build fails instead of cutting the record.
consteval std::array<char, kRecordCapacity> makeOwnRecord() {
  std::array<char, kRecordCapacity> out{};
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) out[n++] = c;
  };
  put(KS_RECORD_START);
  put("module=");
  put(kModulePath);
  put(std::string_view(&kFieldEnd, 1));
  put("product=");
  put(kProductName);
  put(std::string_view(&kFieldEnd, 1));
  put("version=");
  put(std::string_view(build::kVersion));
  put(std::string_view(&kFieldEnd, 1));
  put(KS_RECORD_END);
  return out;
}

}  // namespace

// Kept in every build even though nothing reads it at run time through this name.
extern const std::array<char, kRecordCapacity> kestrovaBuildRecord;
// A namespace-scope const has internal linkage by default; the extern declaration before it gives
// this one an external symbol.
[[gnu::used]] const std::array<char, kRecordCapacity> kestrovaBuildRecord = makeOwnRecord();

// ReadBuildFacts looks for these exact bytes, so changing one character makes builds with the old
// and the new text refuse each other.
std::string_view UpdateProtocolMarker() {
  // One fixed ASCII string; every build that can be updated safely carries it.
  static constexpr std::string_view kMarker = "KESTROVA-SAFE-UPDATE-PROTOCOL-V1:9f3c1e7a52b84d06";
  return kMarker;
}

// Cuts the zero padding. A record that filled the whole array would have no zero, and find's npos
// then keeps all of it.
std::string OwnBuildRecord() {
  const std::string_view all(kestrovaBuildRecord.data(), kestrovaBuildRecord.size());
  return std::string(all.substr(0, all.find('\0')));
}

// Must keep the layout of makeOwnRecord. Unlike OwnBuildRecord it appends the marker, so
// ReadBuildFacts finds both facts in the result. The length is not checked here: recordField finds
// no record whose end lies beyond its search window.
std::string MakeBuildRecord(std::string_view module, std::string_view version) {
  std::string r = kRecordStart.plain();
  r += "module=" + std::string(module) + kFieldEnd;
  r += "product=" + std::string(kProductName) + kFieldEnd;
  r += "version=" + std::string(version) + kFieldEnd;
  r += kRecordEnd.plain();
  return r + std::string(UpdateProtocolMarker());
}

namespace detail {

// Gives nullopt both when there is no record and when the record lacks the field; a field present
// without a value gives an empty string.
std::optional<std::string> recordField(std::string_view bytes, std::string_view name) {
  const std::string start = kRecordStart.plain();
  const std::string end = kRecordEnd.plain();
  // The opening bytes may also stand alone elsewhere in a build (a constant the compiler kept);
  // the record is the first opening followed by its end within the record's size.
  std::string_view body;
  bool found = false;
  for (auto at = bytes.find(start); at != std::string_view::npos; at = bytes.find(start, at + 1)) {
    const std::string_view rest = bytes.substr(at + start.size(), kRecordCapacity);
    const auto stop = rest.find(end);
    if (stop == std::string_view::npos) continue;
    body = rest.substr(0, stop);
    // An opening and an end can also lie close together without a record between them; requiring a
    // module field skips such a pair.
    if (body.find("module=") == std::string_view::npos) continue;
    found = true;
    break;
  }
  if (!found) return std::nullopt;
  // The '=' is part of the key, so asking for "mod" does not match "module=".
  const std::string key = std::string(name) + "=";
  while (!body.empty()) {
    const auto cut = body.find(kFieldEnd);
    const std::string_view field = body.substr(0, cut);
    if (field.starts_with(key)) return std::string(field.substr(key.size()));
    // The last field may lack its separator: it has been compared by now, and nothing follows it.
    if (cut == std::string_view::npos) break;
    body.remove_prefix(cut + 1);
  }
  return std::nullopt;
}

}  // namespace detail

// The marker is searched for in the whole file, independently of the record.
BuildFacts ReadBuildFacts(std::string_view bytes) {
  BuildFacts f;
  f.module = detail::recordField(bytes, "module");
  f.marker = bytes.find(UpdateProtocolMarker()) != std::string_view::npos;
  return f;
}

namespace {

// Little-endian: bytes 64 86 give 0x8664. The unsigned char casts stop bytes from 0x80 up from
// being sign-extended. Nothing is bounds-checked here, so callers check the size first.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) { return u16(b, at) | (std::uint32_t{u16(b, at + 2)} << 16); }
std::uint64_t u64(std::string_view b, std::size_t at) { return u32(b, at) | (std::uint64_t{u32(b, at + 4)} << 32); }

Error notX64() { return Error::Invalid("Нужна программа Kestrova для Windows x64"); }

}  // namespace

Status CheckPEImage(std::string_view b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return Fail(notX64());
  const std::uint32_t pe = u32(b, 0x3c);
  // Signature, file header (20 bytes) and the optional header up to its subsystem field.
  if (pe > b.size() || b.size() - pe < 24 + 70) return Fail(notX64());
  // The explicit length is needed because the signature contains zeros; without it the view would
  // end after "PE".
  if (b.substr(pe, 4) != std::string_view("PE\0\0", 4)) return Fail(notX64());
  const std::uint16_t machine = u16(b, pe + 4);
  const std::uint16_t characteristics = u16(b, pe + 22);
  const std::uint16_t magic = u16(b, pe + 24);
  const std::uint16_t subsystem = u16(b, pe + 24 + 68);
  // Accepts only x64 (0x8664), PE32+ (0x20b) and the GUI subsystem (2), and refuses DLLs (flag
  // 0x2000).
  if (machine != 0x8664 || magic != 0x20b || subsystem != 2 || (characteristics & 0x2000) != 0) return Fail(notX64());
  return {};
}

// Accepts 64-bit little-endian x86-64 files. Type 2 is a fixed-address executable and passes at
// once; type 3 is shared by position-independent programs and shared libraries, so it must also
// name an interpreter.
Status CheckELFImage(std::string_view b) {
  if (b.size() < 64 || b.substr(0, 4) != "\x7f" "ELF" || b[4] != 2 || b[5] != 1) return Fail(notX64());
  const std::uint16_t type = u16(b, 16);
  const std::uint16_t machine = u16(b, 18);
  if (machine != 62 || (type != 2 && type != 3)) return Fail(notX64());
  if (type == 2) return {};
  const std::uint64_t phoff = u64(b, 32);
  const std::uint16_t phentsize = u16(b, 54);
  const std::uint16_t phnum = u16(b, 56);
  if (phentsize < 56) return Fail(notX64());
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::uint64_t at = phoff + std::uint64_t{i} * phentsize;
    // Comparing before subtracting keeps the unsigned difference from wrapping when the header
    // offset points past the end.
    if (at > b.size() || b.size() - at < 4) return Fail(notX64());
    if (u32(b, at) == 3) return {};  // PT_INTERP
  }
  return Fail(notX64());
}

Result<std::string> Hash(const std::filesystem::path& path) {
  if (auto st = core::NoLinks(path); !st) return Fail(st.error());
  auto status = core::Fs().EntryStatus(path);
  if (!status)
    return Fail(Error::System(status.error(), "Не удалось открыть файл программы"));
  if (!status->exists) return Fail(Error::System("lstat", ENOENT, "Не удалось открыть файл программы"));
  if (!status->isRegular || status->isSymlink) return Fail(Error::Invalid("Некорректный файл программы"));
  if (status->size > static_cast<std::uint64_t>(kMaxProgramBytes)) return Fail(Error::Invalid("Некорректный файл программы"));
  // The extra byte lets the count exceed the limit, which the check after the read needs in order
  // to notice a file that grew.
  auto file =
      core::HashFile(Context::Background(), path, {.maxBytes = kMaxProgramBytes + 1, .what = "файл программы"});
  if (!file) return Fail(std::move(file.error()));
  // The file may grow between the size check and the read.
  if (file->bytes > kMaxProgramBytes) return Fail(Error::Invalid("Некорректный файл программы"));
  return std::move(file->sha256);
}

// Does not delete the target after a failed copy; that is left to the caller.
Status CopyNew(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (auto st = core::NoLinks(source); !st) return st;
  if (auto st = core::NoLinks(target); !st) return st;
  auto in = core::Fs().OpenForRead(source);
  if (!in) return Fail(Error::System(in.error(), "Не удалось открыть файл программы"));
  auto out = core::Fs().CreateNew(target, 0700);
  if (!out) return Fail(out.error());
  // One byte over the limit is copied so that the caller's Hash of the copy refuses it.
  std::uint64_t left = static_cast<std::uint64_t>(kMaxProgramBytes) + 1;
  std::uint64_t offset = 0;
  std::vector<char> buf(1 << 20);
  Status copied;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    auto got = (*in)->ReadAt(offset, std::as_writable_bytes(std::span(buf.data(), want)));
    if (!got) {
      copied = Fail(Error::System(got.error(), "Не удалось прочитать файл программы"));
      break;
    }
    if (*got == 0) break;
    left -= *got;
    offset += *got;
    if (copied = (*out)->Write(std::string_view(buf.data(), *got)); !copied) break;
  }
  // A failed copy is not synced, but the file is closed in every case. The earliest error is the
  // one returned: copy, then sync, then close.
  Status synced = copied ? (*out)->Sync() : Status{};
  Status closed = (*out)->Close();
  if (!copied) return copied;
  if (!synced) return synced;
  return closed;
}

// Hash comes first because it also refuses links and oversized files before ReadFile loads the
// whole program into memory. The digest is compared as text, so the expected one must be written
// exactly as Hash writes it.
Status ValidateExe(const std::filesystem::path& path, std::string_view expectedVersion,
                   std::string_view expectedSha256) {
  auto digest = Hash(path);
  if (!digest) return Fail(digest.error());
  if (*digest != expectedSha256) return Fail(Error::Invalid("Контрольная сумма обновления не совпала"));
  auto bytes = core::Fs().ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  if (auto st = detail::checkNativeImage(*bytes); !st) return st;
  const BuildFacts facts = ReadBuildFacts(*bytes);
  // A file without a record has no module, and an empty optional differs from any value, so it is
  // refused here too.
  if (facts.module != kModulePath)
    return Fail(Error::Invalid("Это не файл приложения Kestrova; установщик для автообновления не подходит"));
  if (!facts.marker) return Fail(Error::Invalid("Эта сборка не поддерживает безопасное обновление"));
  auto strings = detail::readVersionStrings(path, *bytes);
  if (!strings) return Fail(strings.error());
  // The expected version is brought to its Windows form before the comparison, as the Linux reader
  // does with the record's version.
  auto expected = WindowsVersion(expectedVersion);
  if (!expected) return Fail(expected.error());
  if (strings->productName != kProductName || strings->fileVersion != *expected)
    return Fail(Error::Invalid("Имя файла обновления не соответствует встроенной версии программы"));
  return {};
}

}  // namespace kestrova::updater
