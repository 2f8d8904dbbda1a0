#include "core/store.h"

#include <future>
#include <system_error>
#include <utility>

#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"

namespace kestrova::core {

namespace {

std::filesystem::path withSuffix(const std::filesystem::path& path, const std::string& suffix) {
  std::filesystem::path p = path;
  p += suffix;
  return p;
}

bool validJson(std::string_view bytes) { return Json::accept(bytes); }

void normalise(Library& l) {
  auto& s = l.settings;
  if (s.theme != "light" && s.theme != "dark" && s.theme != "kestrova") s.theme = "light";
  if (s.fontSize < 12 || s.fontSize > 18) s.fontSize = 14;
  // No job runs at start until the user resumes it.
  for (auto& job : l.jobs)
    if (job.status == "queued" || job.status == "downloading" || job.status == "extracting") job.status = "paused";
}

}  // namespace

Library NewLibrary(const std::string& defaultDataDir) {
  Library l;
  l.schema = 1;
  l.settings.theme = "light";
  l.settings.fontSize = 0;
  l.settings.dataDir = defaultDataDir;
  l.settings.remember = true;
  l.device = RandomID();
  return l;
}

Store::Store(std::filesystem::path path, Library data, std::optional<std::string> onDisk)
    : path_(std::move(path)), data_(std::move(data)), onDisk_(std::move(onDisk)) {}

Library Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return data_;  // the records are plain values: a copy shares nothing
}

Status Store::Update(const Change& change) {
  std::lock_guard lock(mu_);
  Library kept = data_;
  Status result;
  try {
    result = change(data_);
    if (result) result = saveLocked();
  } catch (...) {
    data_ = std::move(kept);
    throw;
  }
  if (!result) data_ = std::move(kept);
  return result;
}

Status Store::backUpLocked() {
  auto current = ReadFile(path_);
  // A file that is missing, unreadable or not JSON must not replace a good backup.
  if (!onDisk_ && current && validJson(*current)) onDisk_ = *current;
  if (!onDisk_) return Ok();
  const auto backup = withSuffix(path_, ".bak");
  // The file on disk is what was saved last: the backup is a second name for it, and the new
  // library then replaces only the first name. Where the file system has no links, a copy.
  if (current && *current == *onDisk_ && linkBackup(backup)) return Ok();
  return AtomicWrite(backup, *onDisk_, 0600);
}

bool Store::linkBackup(const std::filesystem::path& backup) const {
  const auto folder = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
  // A new name first, then renamed over the backup: the backup is always whole.
  const auto link = folder / (".ks-write-" + RandomID());
  if (!Fs().Link(path_, link)) return false;
  if (!Fs().Replace(link, backup)) {
    (void)Fs().Remove(link);
    return false;
  }
  return true;
}

Status Store::saveLocked() {
  // The backup and the encoding of the new content are independent, and on a large library
  // each costs about as much as the final write: do them at the same time.
  std::future<Status> backup;
  try {
    backup = std::async(std::launch::async, [this] { return backUpLocked(); });
  } catch (const std::system_error&) {
    backup = std::async(std::launch::deferred, [this] { return backUpLocked(); });
  }
  std::string bytes = EncodeLibrary(data_);
  if (auto st = backup.get(); !st) {
    onDisk_.reset();
    return st;
  }
  if (auto st = AtomicWrite(path_, bytes, 0600); !st) {
    // A failure after the rename (the folder could not be flushed) leaves the new content in
    // place: memory keeps the change, so that it never differs from the file.
    if (auto now = ReadFile(path_); now && *now == bytes) {
      onDisk_ = std::move(bytes);
      return Ok();
    }
    onDisk_.reset();
    return st;
  }
  onDisk_ = std::move(bytes);
  return Ok();
}

Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path, const std::string& defaultDataDir) {
  Library library = NewLibrary(defaultDataDir);
  std::optional<std::string> onDisk;

  auto bytes = ReadFile(path);
  if (!bytes) {
    if (bytes.error().Kind() != ErrorKind::NotFound) return Fail(std::move(bytes).error());
  } else if (auto decoded = DecodeLibrary(*bytes, library)) {
    library = std::move(*decoded);
    onDisk = std::move(*bytes);
  } else {
    // Decode the backup into a fresh library, never into what the failed decoding left.
    auto backup = ReadFile(withSuffix(path, ".bak"));
    Result<Library> restored = backup ? DecodeLibrary(*backup, NewLibrary(defaultDataDir)) : Fail(backup.error());
    if (!restored) return Fail(Error::Wrap(kLibraryDamagedText, std::move(decoded).error()));
    if (auto st = AtomicWrite(withSuffix(path, ".damaged-" + RandomID()), *bytes, 0600); !st) return Fail(st.error());
    if (auto st = AtomicWrite(path, *backup, 0600); !st) return Fail(st.error());
    library = std::move(*restored);
    onDisk = std::move(*backup);
  }

  if (library.schema != 1) return Fail(Error(kLibrarySchemaText));
  normalise(library);

  std::unique_ptr<Store> store(new Store(path, std::move(library), std::move(onDisk)));
  if (auto st = store->saveLocked(); !st) return Fail(st.error());
  return store;
}

}  // namespace kestrova::core
