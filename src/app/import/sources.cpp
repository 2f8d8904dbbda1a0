/*
 * Judges an import source by its names and sizes before reading any content. inspectImportSource
 * checks the paths and hands a folder or a ZIP to its own walker; both walkers clean each name and
 * pass it, with its size and a function that opens it, to one `inspection`. That object refuses
 * what is wrong with a single name at once and gathers the rest, so finish must come last: it
 * judges the set as a whole, then opens the single DCM and checks its header and its volume. The
 * first refusal ends everything.
 */
#include "app/import/sources.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "core/dicom.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/same_path.h"
#include "core/text_encoding.h"
#include "core/zip_reader.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBadPaths = "Некорректный путь к источнику или хранилищу";
constexpr const char* kInsideStorage = "Выберите исходную папку КТ вне хранилища Kestrova";
constexpr const char* kNotZipOrFolder = "Выберите ZIP-архив или папку с КТ";
constexpr const char* kTooManyMembers = "Слишком много файлов в ZIP";
constexpr const char* kLinkOrEncrypted = "Ссылки и зашифрованные элементы ZIP запрещены";
constexpr const char* kMemberTooLarge = "Слишком большой архив";
constexpr const char* kSpecialFile = "Импорт ссылок и специальных файлов запрещён";
constexpr const char* kDuplicateNames = "Повторяющиеся имена файлов";
constexpr const char* kTooLargeSet = "Слишком большой набор файлов";
constexpr const char* kFileFolderConflict = "Файл и папка имеют конфликтующие пути";
constexpr const char* kEmpty = "Папка или архив пусты";

// What a Mac's Finder adds to what it copies or packs: "__MACOSX/" in an archive and an
// AppleDouble "._" file beside each file. The download's unpack passes them by too.
bool macMetadata(std::string_view clean) {
  // The archive folder is matched at the start of the whole name, the "._" prefix on the last
  // element alone: "scan/._ct.dcm" has the base "._ct.dcm" and counts as metadata, "scan/ct.dcm"
  // does not.
  const std::size_t slash = clean.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? clean : clean.substr(slash + 1);
  return clean.starts_with("__MACOSX/") || base.starts_with("._");
}

constexpr const char* kManyDCM = "Нужен один КТ с одним DCM; наборы DICOM-срезов пока не поддерживаются";
constexpr const char* kNoDCM = "Не подходит для импорта: не найден файл DCM снимка";
constexpr const char* kBadHeader = "Файл DCM не содержит корректный заголовок DICOM";

// A DCM read once from its start, as a ZIP member can only be, with what was read kept for the
// volume check's positioned reads. That check reads headers below 16 MiB and values of at most
// 4 KiB, so nothing past this limit is ever asked for; a volume's pixel data is never read.
class streamedDICOM final : public core::DICOMSource {
 public:
  // 16 MiB plus 8 KiB, 16785408 bytes: a header just below the 16 MiB mark still has room for a 4
  // KiB value behind it.
  static constexpr std::size_t kLimit = (std::size_t{16} << 20) + (std::size_t{8} << 10);

  // The head was already taken from the reader and cannot be read from it again, so it becomes the
  // start of the kept bytes. The reader must stand right behind it and must outlive this object,
  // which holds a reference.
  streamedDICOM(importReader& reader, std::span<const std::byte> head)
      : reader_(reader), kept_(head.begin(), head.end()) {}

  // Reads forward until the kept bytes cover the request, the limit is reached or the source ends,
  // then copies from what is kept. A request for an earlier offset is served from memory without
  // touching the reader.
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    const std::uint64_t want = std::min<std::uint64_t>(offset + out.size(), kLimit);
    while (kept_.size() < want && !ended_) {
      const std::size_t before = kept_.size();
      // Asks for at least 64 KiB more, so that many small requests do not each become a read. With
      // 132 bytes kept and 8 wanted at offset 132, `want` is 140 but the buffer grows to 65668.
      const std::uint64_t step = std::max<std::uint64_t>(want, before + (std::size_t{64} << 10));
      kept_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(step, kLimit)));
      auto n = reader_.Read(std::span(kept_).subspan(before));
      // Cut back to what really arrived before the error is looked at; otherwise the zero filling
      // of the resize would pass for file content in a later call.
      kept_.resize(before + (n ? *n : 0));
      if (!n) return Fail(std::move(n.error()));
      ended_ = *n == 0;
    }
    // Zero bytes tells the caller that the offset lies past the end or past the limit; it is no
    // error. The test also keeps the subtraction below from wrapping.
    if (offset >= kept_.size()) return std::size_t{0};
    const std::size_t n = std::min(out.size(), kept_.size() - static_cast<std::size_t>(offset));
    std::copy_n(kept_.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }

 private:
  importReader& reader_;
  std::vector<std::byte> kept_;
  bool ended_ = false;
};

using openFunc = std::function<Result<importReader::Source>()>;

// Opening is put off until finish knows that there is exactly one candidate, so a source with many
// DCM files is refused without opening any.
struct candidate {
  std::string name;
  std::int64_t size = 0;
  openFunc open;
};

Result<core::FileStatus> entryInfo(const fs::path& p) {
  auto st = core::Fs().EntryStatus(p);
  if (!st)
    return Fail(Error::System(st.error(), "Не удалось прочитать источник: " + core::Utf8Of(p)));
  // A missing entry is a successful status with `exists` false, turned into an error here so that
  // callers can go straight on to its kind and size.
  if (!st->exists) return Fail(Error::NotFound("Источник не найден: " + core::Utf8Of(p)));
  return st;
}

// A file opened for reading as a source of bytes.
Result<importReader::Source> openFile(const fs::path& p) {
  auto opened = core::Fs().OpenForRead(p);
  if (!opened)
    return Fail(Error::System(opened.error(), "Не удалось открыть файл: " + core::Utf8Of(p)));
  // The file and its offset are both shared, so a copy of the function below goes on from the same
  // place and the file stays open as long as one copy lives.
  std::shared_ptr<core::ReadableFile> in = std::move(*opened);
  auto offset = std::make_shared<std::uint64_t>(0);
  return importReader::Source([in, offset, p](std::span<std::byte> out) -> Result<std::size_t> {
    auto n = in->ReadAt(*offset, out);
    if (!n) return Fail(Error::System(n.error(), "Не удалось прочитать файл: " + core::Utf8Of(p)));
    *offset += *n;
    return *n;
  });
}

class inspection {
 public:
  inspection(const Context& ctx) : ctx_(ctx) {}

  // The rule every cleaned name passes, for members and folder entries alike.
  Status name(const std::string& clean, std::int64_t size, bool file, const openFunc& open) {
    // Lower case leaves the separators alone, so the elements of the lower-case name are
    // the lower-case elements.
    const std::string key = core::FoldCase(clean);
    // Looks at the start of each path element, not just of the name: for "a/.ks-x" the first round
    // looks at 0, the second at 2 and refuses.
    for (std::size_t start = 0;;) {
      if (std::string_view(key).substr(start).starts_with(".ks-")) return Fail(Error::Invalid(kServiceCopyText));
      const std::size_t slash = key.find('/', start);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // Keyed by the folded name, so "Scan.dcm" and "scan.DCM" clash, as they would in one Windows
    // folder. A file and a folder with one name clash too.
    if (!seen_.emplace(key, file).second) return Fail(Error::Invalid(kDuplicateNames));
    // The size is held against the room left, not added first, so a huge value cannot overflow the
    // sum. With 100 GiB counted, 28 GiB are left and a 30 GiB file is refused. The total stays
    // within the limit, so the subtraction cannot wrap.
    if (seen_.size() > kMaxImportNames || size < 0 ||
        static_cast<std::uint64_t>(size) > kMaxImportSize - static_cast<std::uint64_t>(total_))
      return Fail(Error::Invalid(kTooLargeSet));
    total_ += size;
    // Mac metadata has already counted towards names and size, but is no candidate: "._ct.dcm"
    // beside "ct.dcm" would otherwise look like a second scan.
    if (file && core::LowerExtension(clean) == ".dcm" && !macMetadata(clean)) dcm_.push_back({clean, size, open});
    return Ok();
  }

  Result<importInspection> finish(bool folder, std::vector<importEntry> entries) {
    // Waits for the complete set, because a file "a" may be listed after "a/b/c.dcm". For that
    // name the loop looks up "a/b", then "a", and refuses if either was recorded as a file.
    // Parents that were not listed at all are no conflict.
    for (const auto& [key, file] : seen_) {
      const std::string_view name = key;
      for (std::size_t slash = name.rfind('/'); slash != std::string_view::npos && slash > 0;
           slash = name.rfind('/', slash - 1)) {
        const auto it = seen_.find(name.substr(0, slash));
        if (it != seen_.end() && it->second) return Fail(Error::Invalid(kFileFolderConflict));
      }
    }
    // Counts bytes, not names, so a source with nothing but folders and zero-length files is
    // refused as empty as well.
    if (total_ < 1) return Fail(Error::Invalid(kEmpty));
    if (dcm_.size() > 1) return Fail(Error::Invalid(kManyDCM));
    if (dcm_.empty()) return Fail(Error::Invalid(kNoDCM));
    auto source = dcm_.front().open();
    if (!source) return Fail(std::move(source.error()));
    importReader reader(ctx_, std::move(*source));
    std::array<std::byte, core::kDICOMProbeBytes> head{};
    std::size_t got = 0;
    // One read may bring less than was asked for, so this goes on until the head is full or the
    // source ends. A file that ends sooner fails the length test below.
    while (got < head.size()) {
      auto n = reader.Read(std::span(head).subspan(got));
      if (!n) return Fail(std::move(n.error()));
      if (*n == 0) break;
      got += *n;
    }
    if (got < head.size() || !core::DICOMHeader(std::span<const std::byte>(head.data(), got)))
      return Fail(Error::Invalid(kBadHeader));
    // A header is no CT: a photo, a slice or an MR has one too. The disc scan's check, here
    // before anything is copied.
    streamedDICOM dicom(reader, head);
    if (auto v = core::ReadDICOMVolume(dicom); !v) return Fail(std::move(v.error()));
    return importInspection{folder, std::move(entries), total_};
  }

 private:
  Context ctx_;
  std::map<std::string, bool, std::less<>> seen_;  // lower-case cleaned name -> is a file
  std::int64_t total_ = 0;
  std::vector<candidate> dcm_;
};

Result<importInspection> inspectZip(const Context& ctx, const fs::path& source) {
  auto opened = core::ZipReader::OpenFile(source);
  if (!opened) return Fail(std::move(opened.error()));
  // Shared with the open functions that `state` keeps, so the archive stays open until finish
  // reads its DCM.
  auto zip = std::make_shared<core::ZipReader>(std::move(*opened));
  if (zip->EntryCount() > kMaxImportMembers) return Fail(Error::Invalid(kTooManyMembers));
  inspection state(ctx);
  while (true) {
    auto next = zip->Next();
    if (!next) return Fail(std::move(next.error()));
    if (!*next) break;
    // Copied, because the open function needs this entry after the loop has moved on to the
    // others.
    const core::ZipEntry entry = **next;
    if (entry.Symlink() || entry.Encrypted()) return Fail(Error::Invalid(kLinkOrEncrypted));
    // Tested while the size is still unsigned: a value beyond the signed range would turn negative
    // in the cast further down.
    if (entry.uncompressedSize > kMaxImportSize) return Fail(Error::Invalid(kMemberTooLarge));
    // In the ZIP format 0 is a stored member and 8 a deflated one.
    if (entry.method != 0 && entry.method != 8) return Fail(core::UnsupportedZipMethod(entry.method));
    auto display = core::ArchiveName(entry);
    if (!display) return Fail(std::move(display.error()));
    if (auto st = ctx.Err(); !st) return Fail(std::move(st.error()));
    auto clean = core::SafeArchiveName(*display);
    if (!clean) return Fail(std::move(clean.error()));
    // Read from the name as it stood before cleaning; either separator at its end marks a folder.
    const bool folderMember = display->ends_with('/') || display->ends_with('\\');
    openFunc open = [zip, entry]() -> Result<importReader::Source> {
      auto data = zip->OpenEntry(entry);
      if (!data) return Fail(std::move(data.error()));
      std::shared_ptr<core::ZipEntryReader> reader = std::move(*data);
      return importReader::Source([reader](std::span<std::byte> out) { return reader->Read(out); });
    };
    if (auto st = state.name(*clean, static_cast<std::int64_t>(entry.uncompressedSize), !folderMember, open); !st)
      return Fail(std::move(st.error()));
  }
  return state.finish(false, {});
}

Result<importInspection> inspectFolder(const Context& ctx, const fs::path& source) {
  inspection state(ctx);
  std::vector<importEntry> entries;
  // Goes depth first and calls itself for folders, hence the std::function. A folder's own name is
  // checked before its contents; just files get an entry.
  std::function<Status(const fs::path&)> walk = [&](const fs::path& folder) -> Status {
    auto names = core::Fs().List(folder);
    if (!names) return Fail(std::move(names.error()));
    for (const auto& n : *names) {
      const fs::path p = folder / n;
      if (auto st = ctx.Err(); !st) return st;
      // Comes before the entry is examined or entered, so the walk cannot follow a link out of the
      // chosen folder or round in a circle.
      if (auto st = core::NoLinks(p); !st) return st;
      auto info = entryInfo(p);
      if (!info) return Fail(std::move(info.error()));
      const bool dir = info->isDir;
      if (!dir && !info->isRegular) return Fail(Error::Invalid(kSpecialFile));
      const std::int64_t size = dir ? 0 : static_cast<std::int64_t>(info->size);
      // Names are judged relative to the source, so the folders above it play no part:
      // "D:\ct\a\b.dcm" under "D:\ct" becomes "a\b.dcm".
      const fs::path relative = p.lexically_relative(source);
      if (auto st = ctx.Err(); !st) return st;
      auto clean = core::SafeArchiveName(core::Utf8Of(relative));
      if (!clean) return Fail(std::move(clean.error()));
      if (auto st = state.name(*clean, size, !dir, [p] { return openFile(p); }); !st) return st;
      if (dir) {
        if (auto st = walk(p); !st) return st;
      } else {
        entries.push_back({p, core::PathFromUtf8(*clean), size});
      }
    }
    return Ok();
  };
  if (auto st = walk(source); !st) return Fail(std::move(st.error()));
  return state.finish(true, std::move(entries));
}

}  // namespace

Result<importInspection> inspectImportSource(const Context& ctx, const fs::path& source, const fs::path& dataDir) {
  if (!source.is_absolute() || !dataDir.is_absolute() || core::Utf8Of(source).find('\0') != std::string::npos)
    return Fail(Error::Invalid(kBadPaths));
  if (auto st = ctx.Err(); !st) return Fail(std::move(st.error()));
  if (auto st = core::NoLinks(source); !st) return Fail(std::move(st.error()));
  if (auto st = core::NoLinks(dataDir); !st) return Fail(std::move(st.error()));
  auto info = entryInfo(source);
  if (!info) return Fail(std::move(info.error()));
  if (info->isDir) {
    // Both directions matter: a source inside the storage would import the program's own copies,
    // and a source around it would take the whole storage in as part of the import.
    if (core::SamePath(source, dataDir) || core::Within(source, dataDir) || core::Within(dataDir, source))
      return Fail(Error::Invalid(kInsideStorage));
    return inspectFolder(ctx, source);
  }
  if (!info->isRegular || core::LowerExtension(core::Utf8Of(source.filename())) != ".zip")
    return Fail(Error::Invalid(kNotZipOrFolder));
  return inspectZip(ctx, source);
}

}  // namespace kestrova
