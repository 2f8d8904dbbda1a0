/*
 * Decides whether a path lies inside a folder, refuses paths that pass through links, and removes,
 * writes and moves files through Fs(). The containment tests work on text alone and never look at
 * the disk, so RemoveManaged adds the NoLinks walk before it deletes anything. Atomic writes go to
 * a temporary file in the target's folder, which is synced, closed and then renamed over the
 * target. The leftover functions recognise such temporary files by name, so the prefix must stay
 * the same in both places.
 */
#include "core/files.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/file_system.h"
#include "core/paths.h"
#include "core/text_encoding.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinkMessage = "Путь содержит ссылку или точку перенаправления: ";
constexpr std::string_view kOutsideMessage = "Удаление за пределами управляемой папки запрещено";

// Elements of a lexically normal absolute path, without empty ones (a trailing separator).
std::vector<fs::path> elementsOf(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& e : p)
    if (!e.empty()) out.push_back(e);
  return out;
}

std::optional<fs::path> absoluteNormal(const fs::path& p) {
  // An embedded NUL is refused because an OS call would read the path only up to it.
  if (p.empty() || p.native().find('\0') != fs::path::string_type::npos) return std::nullopt;
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return a.lexically_normal();
}

[[maybe_unused]] bool withinPosix(const fs::path& base, const fs::path& path) {
  const auto b = absoluteNormal(base);
  const auto p = absoluteNormal(path);
  if (!b || !p) return false;
  const auto be = elementsOf(*b);
  const auto pe = elementsOf(*p);
  // Strictly inside: the base itself does not count. Comparing whole elements keeps /data/ab out
  // of /data/a, which a plain text prefix would let in.
  if (pe.size() <= be.size()) return false;
  for (std::size_t i = 0; i < be.size(); ++i)
    if (be[i] != pe[i]) return false;
  return true;
}

// --- Windows path rules, on UTF-8 text ---

struct windowsPath {
  std::string volume;  // "C:" or "\\server\share"
  // Views into the storage strings passed to absoluteWindows, which must outlive this object
  // unchanged.
  std::vector<std::string_view> elements;
};

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Windows compares names by upper-casing each character on its own (the volume's upcase table),
// so simple upper-case mapping per code point, not full case folding.
bool equalNoCase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = NextCodePoint(a, i);
    const char32_t cb = NextCodePoint(b, j);
    // A malformed sequence matches only another malformed one, never a real character.
    if (ca == kBadUtf8 || cb == kBadUtf8) {
      if (ca != cb) return false;
      continue;
    }
    if (ca != cb && SimpleUpperCase(ca) != SimpleUpperCase(cb)) return false;
  }
  return i == a.size() && j == b.size();
}

// Appends to what `elements` already holds, so ".." can also climb out of the current folder: x, y
// followed by "..\z" gives x, z.
void splitInto(std::string_view rest, std::vector<std::string_view>& elements) {
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\\');
    const std::string_view e = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elements.empty()) elements.pop_back();  // ".." at the root stays at the root
      continue;
    }
    elements.push_back(e);
  }
}

struct parsedWindows {
  std::string volume;
  bool rooted = false;
  std::string_view rest;
};

std::optional<parsedWindows> parseWindows(std::string_view p) {
  parsedWindows out;
  // Long-path and device prefixes: \\?\C:\x (the UNC form is rewritten before).
  if (p.size() >= 4 && p.substr(0, 2) == "\\\\" && (p[2] == '?' || p[2] == '.') && p[3] == '\\') {
    p.remove_prefix(4);
    // After a device prefix only a drive letter is accepted; other device names yield no path, and
    // so count as outside.
    if (p.size() < 2 || !asciiLetter(p[0]) || p[1] != ':') return std::nullopt;
  }
  if (p.size() >= 2 && asciiLetter(p[0]) && p[1] == ':') {
    out.volume = std::string(p.substr(0, 2));
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // For "\\srv\share\dir" the volume is "\\srv\share" and the rest "\dir". An empty server or
    // share name is refused.
    const std::size_t serverEnd = p.find('\\', 2);
    if (serverEnd == std::string_view::npos || serverEnd == 2) return std::nullopt;
    const std::size_t shareEnd = p.find('\\', serverEnd + 1);
    const std::size_t end = shareEnd == std::string_view::npos ? p.size() : shareEnd;
    if (end == serverEnd + 1) return std::nullopt;
    out.volume = std::string(p.substr(0, end));
    p.remove_prefix(end);
    out.rooted = true;  // a share is always absolute
  }
  if (!p.empty() && p[0] == '\\') out.rooted = true;
  out.rest = p;
  return out;
}

std::optional<windowsPath> absoluteWindows(std::string_view text, std::string_view current, std::string& storage,
                                           std::string& currentStorage) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  storage.assign(text);
  for (char& c : storage)
    if (c == '/') c = '\\';
  // \\?\UNC\server\share is \\server\share.
  std::string_view p = storage;
  if (p.size() >= 8 && p.substr(0, 2) == "\\\\" && (p[2] == '?' || p[2] == '.') && p[3] == '\\' &&
      equalNoCase(p.substr(4, 3), "UNC") && p[7] == '\\') {
    // Erases the six characters "?\UNC\" after the two leading backslashes, so "\\?\UNC\srv\share"
    // becomes "\\srv\share". The view is taken again because the string changed.
    storage.erase(2, 6);
    p = storage;
  }
  const auto parsed = parseWindows(p);
  if (!parsed) return std::nullopt;
  windowsPath out;
  const bool driveRelative = !parsed->volume.empty() && !parsed->rooted;  // "C:x"
  if (parsed->volume.empty() || driveRelative) {
    if (current.empty()) return std::nullopt;
    // The current folder is resolved with no current folder of its own, so it must be absolute and
    // the recursion ends after one step.
    const auto cur = absoluteWindows(current, {}, currentStorage, currentStorage);
    if (!cur) return std::nullopt;
    // "C:x" is relative to the current folder of drive C:, known only when it is the current drive.
    if (driveRelative && !equalNoCase(cur->volume, parsed->volume)) return std::nullopt;
    out.volume = cur->volume;
    // A path such as "\x" takes only the volume of the current folder, while "x" takes its
    // elements too.
    if (!parsed->rooted) out.elements = cur->elements;
  } else {
    out.volume = parsed->volume;
  }
  splitInto(parsed->rest, out.elements);
  return out;
}

}  // namespace

bool WithinWindows(std::string_view base, std::string_view path, std::string_view currentFolder) {
  // One buffer per path and per current folder, because the parsed elements point into them until
  // the comparison ends.
  std::string bs, ps, cur1, cur2;
  const auto b = absoluteWindows(base, currentFolder, bs, cur1);
  const auto p = absoluteWindows(path, currentFolder, ps, cur2);
  if (!b || !p) return false;
  if (!equalNoCase(b->volume, p->volume)) return false;
  if (p->elements.size() <= b->elements.size()) return false;
  for (std::size_t i = 0; i < b->elements.size(); ++i)
    if (!equalNoCase(b->elements[i], p->elements[i])) return false;
  return true;
}

bool Within(const fs::path& base, const fs::path& path) {
#ifdef _WIN32
  std::error_code ec;
  const fs::path cur = fs::current_path(ec);
  // If the current folder cannot be read, an empty one is passed and relative paths count as
  // outside.
  return WithinWindows(Utf8Of(base), Utf8Of(path), ec ? std::string{} : Utf8Of(cur));
#else
  // Linux names are case-sensitive: /data/patients is another folder than /data/Patients.
  return withinPosix(base, path);
#endif
}

Error LinkError(const fs::path& path) { return Error(std::string(kLinkMessage) + Utf8Of(path)); }

Status NoLinks(const fs::path& path) {
  if (path.empty()) return Fail(Error::Invalid("Путь не задан"));
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return Fail(Error::System("getcwd", ec.value(), "Не удалось определить полный путь: " + Utf8Of(path)));
  // The path is walked as written, ".." elements included: "/a/link/../b" reaches through the link,
  // so every prefix the OS resolves is examined, not only the lexically cleaned path.
  for (;;) {
    // Entries that do not exist pass, so a path can be checked before its folders are created.
    auto st = Fs().EntryStatus(p);
    if (!st) return Fail(std::move(st.error()));
    if ((st->exists && st->isSymlink) || st->isReparse)
      return Fail(LinkError(p.lexically_normal()));
    const fs::path parent = p.parent_path();
    // The root is its own parent, which ends the walk after the root itself has been examined.
    if (parent == p || parent.empty()) break;
    p = parent;
  }
  return Ok();
}

namespace {

Status removeTree(const fs::path& path) {
  auto st = Fs().EntryStatus(path);
  if (!st) return Fail(std::move(st.error()));
  if (!st->exists) return Ok();
  // Only real folders are entered; a link is removed as an entry and its target's content stays.
  // Children go first because Remove takes only an empty folder, and the first failure leaves the
  // rest in place.
  if (st->isDir && !st->isSymlink) {
    auto names = Fs().List(path);
    if (!names) return Fail(std::move(names.error()));
    for (const auto& name : *names)
      if (auto r = removeTree(path / name); !r) return r;
  }
  auto r = Fs().Remove(path);
  // Gone meanwhile is as good as removed.
  if (!r && r.error().Errno() == ENOENT) return Ok();
  return r;
}

}  // namespace

Status RemoveManaged(const fs::path& base, const fs::path& path) {
  // Also refuses `base` itself, since Within demands at least one element more.
  if (!Within(base, path)) return Fail(Error(std::string(kOutsideMessage), ErrorKind::Invalid));
  if (auto r = NoLinks(path); !r) return r;
  return removeTree(path);
}

Status AtomicWrite(const fs::path& path, std::string_view bytes, unsigned permission) {
  return AtomicWriteInPieces(
      path,
      [&](const PutPiece& put) {
        // Ok() does not hide a failed write: put stores its error, and AtomicWriteInPieces reports
        // it after produce returns.
        put(bytes);
        return Ok();
      },
      permission);
}

Status AtomicWriteInPieces(const fs::path& path, const std::function<Status(const PutPiece&)>& produce,
                           unsigned permission) {
  // The temporary file shares the target's folder because Replace works only within one volume.
  const fs::path folder = path.parent_path().empty() ? core::PathFromUtf8(".") : path.parent_path();
  if (auto r = Fs().CreateFolders(folder, 0700); !r) return r;
  auto file = Fs().CreateUnique(folder, ".ks-write-");
  if (!file) return Fail(std::move(file.error()));
  WritableFile& out = **file;
  // A copy, since Path() returns a reference into the object that file->reset() destroys.
  const fs::path temp = out.Path();
  Status r = out.SetPermission(permission);
  Status written = Ok();
  const PutPiece put = [&](std::string_view piece) {
    // put returns nothing, so the first write error is kept aside and later pieces are dropped. An
    // error returned by produce takes precedence over it.
    if (!r || !written) return;
    written = out.Write(piece);
    if (written) out.StartSync();
  };
  try {
    if (r) r = produce(put);
  } catch (...) {
    file->reset();
    // The write's own exception is the one that matters.
    (void)Fs().Remove(temp);
    throw;
  }
  if (r) r = std::move(written);
  // Synced before the rename; otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (r) r = out.Sync();
  Status closed = out.Close();
  if (r) r = std::move(closed);
  file->reset();
  bool moved = false;
  if (r) {
    // On Windows this is MoveFileExW with replace-existing and write-through.
    r = Fs().Replace(temp, path);
    moved = r.has_value();
  }
  if (!moved) {
    (void)Fs().Remove(temp);  // the write's own error is the one that matters
    return r;
  }
  // An error from here comes after the rename, so the new content is already in place under
  // `path`.
  return Fs().SyncFolder(folder);
}

// ".ks-write-123" matches; ".ks-write-" and ".ks-write-12a" do not.
bool AtomicWriteLeftoverName(std::string_view name) {
  constexpr std::string_view prefix = ".ks-write-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::ranges::all_of(name.substr(prefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

// True means the leftover is gone, even if something else removed it first; false means the entry
// is missing or is not such a file, and nothing was touched.
Result<bool> RemoveAtomicWriteLeftover(const fs::path& path) {
  if (!AtomicWriteLeftoverName(Utf8Of(path.filename()))) return false;
  auto st = Fs().EntryStatus(path);
  if (!st) return Fail(std::move(st.error()));
  if (!st->exists || !st->isRegular || st->isSymlink || st->isReparse) return false;
  if (auto r = Fs().Remove(path); !r) {
    if (r.error().Errno() == ENOENT) return true;
    return Fail(std::move(r.error()));
  }
  return true;
}

Status MoveNew(const fs::path& from, const fs::path& to) {
  if (auto r = Fs().MoveNoReplace(from, to); !r) return r;
  const fs::path toFolder = to.parent_path().empty() ? core::PathFromUtf8(".") : to.parent_path();
  const fs::path fromFolder = from.parent_path().empty() ? core::PathFromUtf8(".") : from.parent_path();
  // The new name is flushed before the old folder. If a flush fails, the error is returned
  // although the move has already happened.
  if (auto r = Fs().SyncFolder(toFolder); !r) return r;
  // Normalised so that two spellings of one folder, such as "a/." and "a/", do not cause a second
  // flush.
  if (fromFolder.lexically_normal() != toFolder.lexically_normal()) return Fs().SyncFolder(fromFolder);
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) { return Fs().ReadFile(path); }

Result<bool> EntryExists(const fs::path& path) {
  auto st = Fs().EntryStatus(path);
  if (!st) return Fail(std::move(st.error()));
  return st->exists;
}

}  // namespace kestrova::core
