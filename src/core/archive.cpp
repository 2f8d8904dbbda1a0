/*
 * Unpacks a ZIP under strict limits on names and sizes, then finds in an unpacked tree the scan or
 * the viewer the program needs. Extract takes entries one at a time: the name is decoded by
 * ArchiveName, checked by SafeArchiveName and tested for duplicates and size before its data is
 * copied through a contextReader, so a bad entry is refused before its own file is created. findCT
 * and ViewerHome work afterwards on a sorted listing from walkFiles. No state is kept between
 * calls, and most refusals carry a reason string beside the user's message.
 */
#include "core/archive.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text_encoding.h"

namespace kestrova::core {
namespace fs = std::filesystem;
namespace {

std::string asciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool foldEqual(std::string_view a, std::string_view b) { return a == b || FoldCase(a) == FoldCase(b); }

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit an
// int. Bytes 78 56 34 12 give 0x12345678.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

// The name from an Info-ZIP Unicode Path record that belongs to `raw`, if any.
std::optional<std::string> unicodePath(std::string_view raw, std::string_view extra) {
  // The extra field is a run of records: a two-byte id, a two-byte size, both little-endian, then
  // that many bytes of data.
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  std::size_t left = extra.size();
  while (left >= 4) {
    const unsigned id = p[0] | p[1] << 8;
    const std::size_t size = p[2] | p[3] << 8;
    // A record claiming more than remains ends the walk. This check also keeps the subtraction
    // from `left` below from wrapping.
    if (size > left - 4) break;
    const unsigned char* d = p + 4;
    // The data is a version byte, the CRC-32 of the raw name and the UTF-8 name, so a size of 15
    // leaves a name of 10 bytes. A CRC that does not match means the entry was renamed without
    // updating the record, and the record is passed over.
    if (id == 0x7075 && size >= 5 && d[0] == 1 && le32(d + 1) == Crc32(raw)) {
      std::string_view name(reinterpret_cast<const char*>(d + 5), size - 5);
      if (IsValidUtf8(name)) return std::string(name);
    }
    p += 4 + size;
    left -= 4 + size;
  }
  return std::nullopt;
}

// con, prn, aux, nul, com1-9, lpt1-9 (and the superscript digits), alone or before a dot.
bool reservedDeviceName(std::string_view segment) {
  const std::string s = asciiLower(segment.substr(0, std::min<std::size_t>(segment.size(), 8)));
  // Callers have already shown that the segment holds at least n bytes, so segment[n] is read only
  // when it exists. "con.txt" and "COM1" are reserved; "console" and "com10" are not.
  auto endsAt = [&](std::size_t n) { return segment.size() == n || segment[n] == '.'; };
  const std::string_view head = std::string_view(s).substr(0, 3);
  if (head == "con" || head == "prn" || head == "aux" || head == "nul") return endsAt(3);
  if (head != "com" && head != "lpt") return false;
  if (segment.size() >= 4 && segment[3] >= '1' && segment[3] <= '9') return endsAt(4);
  // Each superscript digit takes two bytes in UTF-8, hence the two-byte comparison and the end at
  // 5 instead of 4.
  for (std::string_view sup : {"\u00b9", "\u00b2", "\u00b3"})
    if (segment.substr(3, 2) == sup) return endsAt(5);
  return false;
}

bool unsafeSegment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return true;
  if (reservedDeviceName(seg)) return true;
  // Windows drops trailing spaces and dots, so "a." would land on the file "a" and slip past the
  // duplicate check in Extract.
  if (seg.back() == ' ' || seg.back() == '.') return true;
  return seg.find_first_of("<>\"|?*") != std::string_view::npos;
}

bool hasExtension(const fs::path& p, std::string_view ext) {
  return LowerExtension(Utf8Of(p.filename())) == ext;
}

// Files under `root` in lexical order, folders descended where they stand; links not followed.
Status walkFiles(const fs::path& root, std::vector<fs::path>& files) {
  auto names = Fs().List(root);
  if (!names)
    return Fail(Error::System(names.error(), "Не удалось просмотреть папку: " + Utf8Of(root)));
  // The fixed order makes findCT choose the same files on each run, whatever order the file system
  // lists them in.
  std::ranges::sort(*names, {}, [](const fs::path& name) { return Utf8Of(name); });
  for (const auto& name : *names) {
    const fs::path path = root / name;
    const auto st = Fs().EntryStatus(path);
    if (!st) return Fail(Error::System(st.error(), "Не удалось просмотреть папку: " + Utf8Of(root)));
    if (st->isDir) {
      if (auto r = walkFiles(path, files); !r) return r;
    } else {
      files.push_back(path);
    }
  }
  return Ok();
}

// `ok` tells only whether the file opened. A file shorter than n bytes gives a shorter string, not
// a failure.
std::string readPrefix(const fs::path& p, std::size_t n, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  std::string buf(n, '\0');
  if (!ok) return {};
  in.read(buf.data(), static_cast<std::streamsize>(n));
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return buf;
}

bool nonEmptyFile(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

// The folder stays in the result and only the last extension goes: "a/scan.v1.dcm" gives
// "a/scan.v1".
std::string withoutExtension(const fs::path& p) {
  fs::path q = p;
  return Utf8Of(q.replace_extension());
}

// The macOS build and its resource forks, which a Windows viewer package does not need.
bool macTree(std::string_view clean) {
  // The added slashes make the bundle name match as a whole path segment at any depth, including
  // the first or last. The __MACOSX folder is matched only at the top.
  return ("/" + std::string(clean) + "/").find("/Romexis_Viewer_OS_X.app/") != std::string::npos ||
         clean.starts_with("__MACOSX/") || clean == "__MACOSX";
}

// The bundled Java runtime's programs. Windows needs no permission to run them; where the file
// system has one, they get it, or the viewer could never start.
bool runtimeProgram(std::string_view clean) {
  const fs::path parent = PathFromUtf8(clean).parent_path();
  return FoldCase(Utf8Of(parent.filename())) == "bin" &&
         FoldCase(Utf8Of(parent.parent_path().filename())) == "jre_x64";
}

Error sizeMismatch() { return Error::Invalid("Размер файла не совпадает с ZIP").WithReason("zip_size"); }

constexpr std::size_t kCopyBuffer = 256 * 1024;

}  // namespace

// `expectedSize` must equal the sum of the declared sizes of the entries that are not skipped.
// After a failure the files already written are left in `destination`; this function does not
// remove them. The result counts the bytes written.
Result<std::uint64_t> Extract(const Context& ctx, const fs::path& archive, const fs::path& destination,
                              std::uint64_t expectedSize, bool viewerPackage, const ProgressFunc& progress) {
  if (expectedSize < 1 || expectedSize > kMaxUnpackedSize)
    return Fail(Error::Invalid("Недопустимый размер распаковки").WithReason("zip_expected_size"));
  if (auto st = NoLinks(destination); !st) return Fail(st.error());
  if (auto st = Fs().CreateFolder(destination, 0700); !st) return Fail(st.error());
  auto zip = ZipReader::OpenFile(archive);
  if (!zip) return Fail(zip.error());
  if (zip->EntryCount() > kMaxArchiveEntries)
    return Fail(Error::Invalid("В ZIP слишком много файлов").WithReason("zip_entries"));

  std::uint64_t declared = 0, written = 0;
  std::set<std::string> seen;
  std::vector<std::byte> buf(kCopyBuffer);
  while (true) {
    auto next = zip->Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    const ZipEntry& entry = **next;
    auto name = ArchiveName(entry);
    if (!name) return Fail(name.error());
    auto clean = SafeArchiveName(*name);
    if (!clean) return Fail(clean.error());
    // Skipping here, before the link, duplicate and size checks, keeps these entries out of
    // `declared`, so the expected size must leave them out too. Their names have still had to pass
    // SafeArchiveName.
    if (viewerPackage && macTree(*clean)) continue;
    if (entry.Symlink() || entry.Encrypted())
      return Fail(Error::Invalid("Ссылки и зашифрованные элементы ZIP запрещены").WithReason("zip_link"));
    // Names are compared case-folded because "A.txt" and "a.txt" are one file on Windows. A folder
    // "x/" and a file "x" also collide, since the cleaned name has no trailing slash.
    if (!seen.insert(FoldCase(*clean)).second)
      return Fail(Error::Invalid("Повторяющиеся имена в ZIP").WithReason("zip_duplicate"));
    // `declared` never exceeds `expectedSize`, so the subtraction cannot wrap, while adding a huge
    // entry size could. With 100 expected and 70 declared, an entry of 30 passes and one of 31 is
    // refused.
    if (entry.uncompressedSize > kMaxUnpackedSize || entry.uncompressedSize > expectedSize - declared)
      return Fail(Error::Invalid("ZIP превышает ожидаемый размер").WithReason("zip_too_large"));
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    declared += entry.uncompressedSize;
    const fs::path target = destination / PathFromUtf8(*clean);
    if (!Within(destination, target)) return Fail(Error::Invalid("Небезопасный путь").WithReason("unsafe_path"));
    // The decoded name is tested, not the cleaned one, which has already lost the slash that marks
    // a folder.
    if (name->ends_with('/') || name->ends_with('\\')) {
      if (auto st = Fs().CreateFolders(target, 0700); !st) return Fail(st.error());
      continue;
    }
    // An archive may list a file without an entry for its folder.
    if (auto st = Fs().CreateFolders(target.parent_path(), 0700); !st) return Fail(st.error());
    auto data = zip->OpenEntry(entry);
    if (!data) return Fail(data.error());
    auto out = Fs().CreateNew(target, viewerPackage && runtimeProgram(*clean) ? 0700 : 0600);
    if (!out) return Fail(out.error());
    // One byte past the declared size is enough to tell an entry that holds more.
    std::uint64_t left = entry.uncompressedSize + 1, copied = 0;
    // The reader checks the context before each chunk, so a cancelled unpacking stops within one
    // buffer. If an entry declares 10 bytes but holds 50, `left` starts at 11, the copy ends at 11
    // bytes and the size comparison below fails.
    contextReader reader(ctx, [&](std::span<std::byte> span) -> Result<std::size_t> {
      if (left == 0) return std::size_t{0};
      auto n = (*data)->Read(span.first(std::min<std::uint64_t>(span.size(), left)));
      if (n) left -= *n;
      return n;
    });
    Status copy = Ok();
    while (true) {
      auto n = reader.Read(buf);
      if (!n) {
        copy = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      if (auto st = (*out)->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n)); !st) {
        copy = st;
        break;
      }
      copied += *n;
      if (progress) progress(written + copied);
    }
    // The file is closed before either result is looked at, so a failed copy releases it too. The
    // copy's error is reported ahead of the closing error.
    Status closed = (*out)->Close();
    if (!copy) return Fail(copy.error());
    if (!closed) return Fail(closed.error());
    if (copied != entry.uncompressedSize) return Fail(sizeMismatch());
    written += copied;
    // An empty file never reports from inside the loop, so it is reported here.
    if (progress) progress(written);
  }
  // Too large a total was refused entry by entry; this catches a total that falls short.
  if (declared != expectedSize)
    return Fail(Error::Invalid(fmt::format("Размер распаковки изменился: {} вместо {}", declared, expectedSize))
                    .WithReason("zip_size_changed"));
  return written;
}

// Uppercase hex digits are refused, so a hash has to be in lowercase before it gets here.
bool ValidPackageHash(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The order matters: valid UTF-8, which includes plain ASCII, is taken as it stands, then a
// matching Unicode Path record, and only then is the name read as the DOS Cyrillic code page. A
// lone byte 0x8F, "П" in that page, is not valid UTF-8 and so gets past the first step.
Result<std::string> ArchiveName(const ZipEntry& entry) {
  if (IsValidUtf8(entry.rawName)) return entry.rawName;
  if (auto name = unicodePath(entry.rawName, entry.extra)) return *name;
  return ToUtf8(entry.rawName, "IBM866");
}

Result<std::string> SafeArchiveName(std::string_view input) {
  std::string name(input);
  // Backslashes are turned first so that "..\x" is split into segments and refused just like
  // "../x".
  std::ranges::replace(name, '\\', '/');
  // The colon test covers both drive letters and NTFS stream names such as "a.txt:b". Refusing an
  // empty name here is also what allows back() below.
  if (!IsValidUtf8(name) || name.empty() || name.front() == '/' || name.find(':') != std::string::npos ||
      name.find('\0') != std::string::npos || name.size() > kMaxArchiveName)
    return Fail(Error::Invalid("Небезопасное имя в ZIP").WithReason("unsafe_name"));
  std::string_view clean = name;
  // Only one slash is removed: "a/b/" becomes "a/b", while "a//" keeps an empty last segment and
  // is refused.
  if (clean.back() == '/') clean.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = clean.find('/', start);
    const std::string_view seg = clean.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (unsafeSegment(seg)) return Fail(Error::Invalid("Небезопасный путь в ZIP: " + name).WithReason("unsafe_path"));
    // Without the unsigned cast, the bytes of non-ASCII letters would be negative where char is
    // signed and would count as control characters.
    if (std::ranges::any_of(seg, [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return Fail(Error::Invalid("Управляющий символ в ZIP").WithReason("unsafe_name"));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(clean);
}

// Once the context has ended the source is not called at all. The callback also runs after a
// failed read, with 0.
Result<std::size_t> contextReader::Read(std::span<std::byte> out) {
  if (auto st = ctx_.Err(); !st) return Fail(st.error());
  auto n = source_(out);
  if (onRead_) onRead_(n ? *n : 0);
  return n;
}

bool DICOMHeader(std::span<const std::byte> first) {
  const auto b = [&](std::size_t i) { return std::to_integer<unsigned>(first[i]); };
  // A standard DICOM file has a 128-byte preamble followed by "DICM". Files without it are judged
  // below by their first data element.
  if (first.size() >= 132 && b(128) == 'D' && b(129) == 'I' && b(130) == 'C' && b(131) == 'M') return true;
  if (first.size() < 8) return false;
  // The first four bytes are the group and element numbers, read in both byte orders since the
  // order is not yet known.
  const unsigned gLE = b(0) | b(1) << 8, eLE = b(2) | b(3) << 8;
  const unsigned gBE = b(0) << 8 | b(1), eBE = b(2) << 8 | b(3);
  auto plausible = [](unsigned g, unsigned e) { return (g == 0x0002 || g == 0x0008) && e <= 0x0200; };
  static constexpr std::array<std::string_view, 31> kVRs = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD",
                                                            "FL", "IS", "LO", "LT", "OB", "OD", "OF", "OL",
                                                            "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "TM",
                                                            "UC", "UI", "UL", "UN", "UR", "US", "UT"};
  // With explicit value representation, two letters follow the tag: 08 00 05 00 43 53 is group 8,
  // element 5, "CS", and is accepted.
  const char vr[2] = {static_cast<char>(b(4)), static_cast<char>(b(5))};
  if (std::ranges::find(kVRs, std::string_view(vr, 2)) != kVRs.end() && (plausible(gLE, eLE) || plausible(gBE, eBE)))
    return true;
  // With implicit representation a 32-bit length takes that place. Only little-endian is
  // considered, and the length must be even, as DICOM pads values: 08 00 00 00 04 00 00 00 passes
  // with length 4.
  const std::uint32_t length = b(4) | b(5) << 8 | b(6) << 16 | static_cast<std::uint32_t>(b(7)) << 24;
  return plausible(gLE, eLE) && length >= 1 && length <= 65536 && length % 2 == 0;
}

// With `pairRequired`, any number of DCM files may be present and the first one with a usable text
// file beside it wins. Without it there must be exactly one DCM file, and the text is optional.
Result<CTFiles> findCT(const fs::path& root, bool pairRequired) {
  std::vector<fs::path> files;
  if (auto st = walkFiles(root, files); !st) return Fail(st.error());
  std::vector<fs::path> dicoms, texts;
  for (const auto& f : files) {
    if (hasExtension(f, ".dcm")) dicoms.push_back(f);
    if (hasExtension(f, ".txt") && FoldCase(Utf8Of(f.filename())).find("readme") == std::string::npos)
      texts.push_back(f);
  }
  if (!pairRequired && dicoms.size() != 1)
    return Fail(Error::Invalid("Нужен один файл DCM для одного импортируемого КТ").WithReason("ct_not_found"));
  for (const auto& dcm : dicoms) {
    bool opened = false;
    // The probe has to cover at least 132 bytes, or the "DICM" mark after the preamble would go
    // unseen.
    const std::string head = readPrefix(dcm, kDICOMProbeBytes, opened);
    if (!opened || !DICOMHeader(std::as_bytes(std::span(head)))) continue;
    std::vector<fs::path> here;
    for (const auto& t : texts)
      if (t.parent_path() == dcm.parent_path()) here.push_back(t);
    const std::string stem = withoutExtension(dcm);
    // A text file with the scan's own name is preferred over the others in the folder.
    for (const auto& t : here)
      if (foldEqual(withoutExtension(t), stem) && nonEmptyFile(t)) return CTFiles{dcm, t};
    // For scan.dcm beside non-empty a.txt and b.txt, a required pair takes a.txt, the first in
    // order. Otherwise neither is taken, because nothing tells which one belongs to the scan.
    if (pairRequired || here.size() == 1)
      for (const auto& t : here)
        if (nonEmptyFile(t)) return CTFiles{dcm, t};
    if (!pairRequired) return CTFiles{dcm, {}};
  }
  if (pairRequired)
    return Fail(Error::Invalid("Это не КТ снимок для Planmeca Romexis Viewer: не найдена корректная пара DCM/TXT")
                    .WithReason("ct_not_found"));
  return Fail(Error::Invalid("Не найден корректный файл DCM снимка").WithReason("ct_not_found"));
}

Result<fs::path> ViewerHome(const fs::path& root) {
  std::vector<fs::path> files;
  if (auto st = walkFiles(root, files); !st) return Fail(st.error());
  std::vector<fs::path> homes;
  for (const auto& f : files) {
    if (!foldEqual(Utf8Of(f.filename()), "RomexisViewer.jar")) continue;
    // A jar without the bundled Java beside it is not counted, and neither is one whose Java
    // cannot be examined.
    if (auto st = Fs().EntryStatus(f.parent_path() / core::PathFromUtf8("jre_x64") / core::PathFromUtf8("bin") /
                                   core::PathFromUtf8("javaw.exe"));
        st && st->exists)
      homes.push_back(f.parent_path());
  }
  // Two complete viewers are refused just as none is, since the choice between them would be
  // arbitrary.
  if (homes.size() != 1)
    return Fail(Error::Invalid("Пакет не содержит единственный поддерживаемый Windows Viewer со встроенной Java")
                    .WithReason("viewer_home"));
  return homes.front();
}

}  // namespace kestrova::core
