#include "core/store.h"

#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"

namespace kestrova::core {

namespace {

std::filesystem::path withSuffix(const std::filesystem::path& path, const std::string& suffix) {
  std::filesystem::path p = path;
  p += PathFromUtf8(suffix);
  return p;
}

// The file's status where it is a plain file, for telling later whether it was changed.
std::optional<FileStatus> statusOf(const std::filesystem::path& path) {
  auto st = Fs().EntryStatus(path);
  if (!st || !st->exists || !st->isRegular) return std::nullopt;
  return *st;
}

bool unchanged(const std::optional<FileStatus>& now, const std::optional<FileStatus>& known) {
  return now && known && now->size == known->size && now->modified == known->modified;
}

// How much of a large library's text is written at a time while the rest is encoded.
constexpr std::size_t kSavePiece = 1 << 20;

// Takes the pieces of a save to the file on a thread of its own, so that the encoder goes on
// while a piece is copied into the file. A piece is copied first, as the encoder's text may move
// when it grows; a few pieces at most wait, so that a slow disk holds the encoder back.
class pieceWriter {
 public:
  explicit pieceWriter(const PutPiece& put) : put_(put) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread the pieces are written as they come.
    }
  }
  ~pieceWriter() { Finish(); }

  void Hand(std::string_view piece) {
    if (!thread_.joinable()) return put_(piece);
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return queued_.size() < kWaiting; });
    std::string copy;
    if (!free_.empty()) {
      copy = std::move(free_.back());
      free_.pop_back();
    }
    copy.assign(piece);
    queued_.push_back(std::move(copy));
    changed_.notify_all();
  }
  // Returns once every piece handed is in the file (or failed, which `put` keeps).
  void Finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  static constexpr std::size_t kWaiting = 3;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return done_ || !queued_.empty(); });
      if (queued_.empty()) return;
      std::string piece = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      put_(piece);
      lock.lock();
      free_.push_back(std::move(piece));
      changed_.notify_all();
    }
  }

  const PutPiece& put_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::vector<std::string> free_;
  bool done_ = false;
  std::thread thread_;
};

// True when that changed the library.
bool normalise(Library& l) {
  bool changed = false;
  auto& s = l.settings;
  if (s.theme != "light" && s.theme != "dark" && s.theme != "kestrova") {
    s.theme = "light";
    changed = true;
  }
  if (s.fontSize < 12 || s.fontSize > 18) {
    s.fontSize = 14;
    changed = true;
  }
  // No job runs at start until the user resumes it.
  for (auto& job : l.jobs)
    if (job.status == "queued" || job.status == "downloading" || job.status == "extracting") {
      job.status = "paused";
      changed = true;
    }
  return changed;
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

Store::Store(std::filesystem::path path, Library data, std::optional<std::string> onDisk,
             std::optional<FileStatus> onDiskStatus)
    : path_(std::move(path)), data_(std::move(data)), onDiskStatus_(onDiskStatus) {
  if (onDisk) onDisk_ = std::make_shared<const std::string>(std::move(*onDisk));
}

Library Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return data_;  // the records are plain values: a copy shares nothing
}

void Store::Read(const std::function<void(const Library&)>& look) const {
  std::lock_guard lock(mu_);
  look(data_);
}

Status Store::Update(const Change& change) {
  return UpdateIfChanged([&](Library& l) -> Result<bool> {
    if (auto st = change(l); !st) return Fail(std::move(st).error());
    return true;
  });
}

Status Store::UpdateIfChanged(const MaybeChange& change) {
  std::lock_guard lock(mu_);
  // The state to go back to is the last save's encoding: a copy of a large library would cost
  // as much as the save, on every Update, for the rare one that fails.
  Status result;
  try {
    Result<bool> changed = change(data_);
    if (!changed)
      result = Fail(std::move(changed).error());
    else if (*changed)
      result = saveLocked();
    else
      assert(encoded_ && DecodeLibrary(*encoded_, start_) == data_);
  } catch (...) {
    restoreLocked();
    throw;
  }
  if (!result) restoreLocked();
  return result;
}

std::uint64_t Store::Saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

void Store::restoreLocked() {
  auto kept = DecodeLibrary(*encoded_, start_);
  // The store's own encoding always decodes; anything else would leave the change in memory.
  if (!kept) std::abort();
  data_ = std::move(*kept);
}

Status Store::backUpLocked(std::filesystem::path& replaced) {
  const auto backup = withSuffix(path_, ".bak");
  // Reading a large file back costs a good part of the save: a file whose size and time are
  // still those of the bytes known to be in it holds them.
  if (unchanged(statusOf(path_), onDiskStatus_)) {
    if (linkBackup(backup, replaced)) return Ok();
    if (!onDisk_) {
      // Known by its status only (as after the open): a copy needs its bytes.
      auto current = ReadFile(path_);
      if (!current) return Ok();
      onDisk_ = std::make_shared<const std::string>(std::move(*current));
    }
    return AtomicWrite(backup, *onDisk_, 0600);
  }
  auto current = ReadFile(path_);
  // A file that is missing, unreadable or not JSON must not replace a good backup.
  if (!onDisk_ && current && IsJson(*current)) onDisk_ = std::make_shared<const std::string>(*current);
  if (!onDisk_) return Ok();
  // The file on disk is what was saved last: the backup is a second name for it, and the new
  // library then replaces only the first name. Where the file system has no links, a copy.
  if (current && *current == *onDisk_ && linkBackup(backup, replaced)) return Ok();
  return AtomicWrite(backup, *onDisk_, 0600);
}

bool Store::linkBackup(const std::filesystem::path& backup, std::filesystem::path& replaced) const {
  const auto folder = path_.parent_path().empty() ? PathFromUtf8(".") : path_.parent_path();
  // A new name first, then renamed over the backup: the backup is always whole.
  const auto link = folder / PathFromUtf8(".ks-write-" + RandomID());
  if (!Fs().Link(path_, link)) return false;
  // The previous backup keeps a name of its own through the rename: a rename that drops a large
  // file's last name frees its blocks first, which the save need not wait for.
  auto kept = folder / PathFromUtf8(".ks-write-" + RandomID());
  if (!Fs().Link(backup, kept)) kept.clear();
  if (!Fs().Replace(link, backup)) {
    // The failed replace is what is reported; names that stay are swept at the next start.
    (void)Fs().Remove(link);
    if (!kept.empty()) (void)Fs().Remove(kept);
    return false;
  }
  replaced = std::move(kept);
  // After a failed save the backup may already be this very file, and a rename between two
  // names of one file leaves both: the new name must not stay behind.
  (void)Fs().Remove(link);
  return true;
}

Status Store::saveLocked() {
  ++saves_;
  // The backup and the encoding of the new content are independent, and on a large library
  // each costs about as much as the final write: do them at the same time. The previous backup
  // is let go of while the new file is flushed.
  std::promise<Status> made;
  std::future<Status> backup = made.get_future();
  const auto backUp = [this, &made] {
    std::filesystem::path replaced;
    try {
      made.set_value(backUpLocked(replaced));
    } catch (...) {
      made.set_exception(std::current_exception());
    }
    // Only the old backup's extra name; a leftover is swept at the next start.
    if (!replaced.empty()) (void)Fs().Remove(replaced);
  };
  std::future<void> backingUp;
  try {
    backingUp = std::async(std::launch::async, backUp);
  } catch (const std::system_error&) {
    backUp();
  }
  // A large library goes to its new file while it is encoded; the last piece waits for the
  // backup, and library.json is replaced only once the backup is made.
  std::string bytes;
  bool backupFailed = false;
  auto st = AtomicWriteInPieces(path_, [&](const PutPiece& put) -> Status {
    std::size_t handed = 0;
    pieceWriter writer(put);
    // Room for about the last encoding, or the file's size at the open: a text that grows by
    // doubling holds up to three times its size for a moment.
    const std::size_t expected = encoded_ ? encoded_->size() : onDiskStatus_ ? std::size_t(onDiskStatus_->size) : 0;
    bytes = EncodeLibrary(
        data_, expected, kSavePiece,
        [&](std::string_view piece) {
          writer.Hand(piece);
          handed += piece.size();
        },
        std::move(spare_));
    writer.Finish();
    if (auto b = backup.get(); !b) {
      backupFailed = true;
      return b;
    }
    put(std::string_view(bytes).substr(handed));
    return Ok();
  });
  if (!st) {
    // The backup may not have been waited for; it reads onDisk_.
    if (backingUp.valid()) backingUp.wait();
    // A failure after the rename (the folder could not be flushed) leaves the new content in
    // place: memory keeps the change, so that it never differs from the file.
    if (!backupFailed && !bytes.empty())
      if (auto now = ReadFile(path_); now && *now == bytes) {
        keepLocked(std::move(bytes));
        return Ok();
      }
    keepSpareLocked(std::move(bytes));
    onDisk_.reset();
    onDiskStatus_.reset();
    return st;
  }
  keepLocked(std::move(bytes));
  return Ok();
}

void Store::keepLocked(std::string bytes) {
  std::shared_ptr<std::string> previous = std::exchange(encoded_, std::make_shared<std::string>(std::move(bytes)));
  onDisk_ = encoded_;
  onDiskStatus_ = statusOf(path_);
  if (previous && previous.use_count() == 1) keepSpareLocked(std::move(*previous));
}

void Store::keepSpareLocked(std::string text) {
  // Measured with bench/store: a new text's first touch costs a save about a third more from
  // some 250 MB on, and nothing that stands out of the noise at 25 MB, where the spare would
  // only be held.
  constexpr std::size_t kSpareFrom = 64u << 20;
  if (text.capacity() >= kSpareFrom)
    spare_ = std::move(text);
  else
    spare_ = std::string();
}

Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path, const std::string& defaultDataDir) {
  // Also what the kept state is decoded over: a file the open did not save again may lack
  // fields, which then read as they did at the open.
  const Library start = NewLibrary(defaultDataDir);
  Library library = start;
  std::optional<std::string> onDisk;
  bool readAsItIs = false;
  std::string room;
  // Taken before the read: a change after it then shows as another status.
  std::optional<FileStatus> onDiskStatus = statusOf(path);

  auto bytes = ReadFile(path);
  if (!bytes) {
    if (bytes.error().Kind() != ErrorKind::NotFound) return Fail(std::move(bytes).error());
  } else if (auto decoded = DecodeLibraryText(*bytes, library)) {
    library = std::move(*decoded);
    // A library without its own device id takes the new one, which must reach the file.
    readAsItIs = library.device != start.device;
    // The first save is encoded in the text's memory, which is in use already: new memory
    // costs as much as the write. The file is then known by its status.
    room = std::move(*bytes);
  } else {
    // Decode the backup into a fresh library, never into what the failed decoding left.
    auto backup = ReadFile(withSuffix(path, ".bak"));
    Result<Library> restored = backup ? DecodeLibrary(*backup, NewLibrary(defaultDataDir)) : Fail(backup.error());
    if (!restored) return Fail(Error::Wrap(kLibraryDamagedText, std::move(decoded).error()));
    if (auto st = AtomicWrite(withSuffix(path, ".damaged-" + RandomID()), *bytes, 0600); !st) return Fail(st.error());
    if (auto st = AtomicWrite(path, *backup, 0600); !st) return Fail(st.error());
    library = std::move(*restored);
    onDisk = std::move(*backup);
    onDiskStatus = statusOf(path);
  }

  if (library.schema != 1) return Fail(Error(kLibrarySchemaText));
  if (normalise(library)) readAsItIs = false;

  std::unique_ptr<Store> store(new Store(path, std::move(library), std::move(onDisk), onDiskStatus));
  store->start_ = start;
  if (readAsItIs) {
    // Nothing to change: the file stays as it is, backup and all, and its text is the state a
    // failed Update goes back to. It is known by the status taken before it was read.
    store->encoded_ = std::make_shared<std::string>(std::move(room));
    store->onDisk_ = store->encoded_;
    return store;
  }
  store->spare_ = std::move(room);
  if (auto st = store->saveLocked(); !st) return Fail(st.error());
  return store;
}

}  // namespace kestrova::core
