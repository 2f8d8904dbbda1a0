#pragma once
// The one owner of library.json and of the live library. Everyone else reads a deep copy
// (Snapshot) and changes it only through a transaction (Update) that is on the disk when it
// returns, or else leaves memory and file as they were.
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/file_system.h"
#include "core/model.h"

namespace kestrova::core {

inline constexpr const char* kLibraryDamagedText =
    "Индекс библиотеки повреждён. Файлы исследований сохранены. Нужна проверка library.json и library.json.bak: ";
inline constexpr const char* kLibrarySchemaText = "Неподдерживаемая версия библиотеки. Обновите Kestrova";

class Store {
 public:
  using Change = std::function<Status(Library&)>;
  // A change that may find nothing to do: true when it changed the library.
  using MaybeChange = std::function<Result<bool>(Library&)>;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A deep copy of the live library; changing it never touches the store.
  Library Snapshot() const;
  // Runs `look` on the live library under the store's lock, for a reader that keeps only what
  // changed since its last look instead of a whole copy. `look` must not call the store, keep
  // no reference past its return and should do no slow work.
  void Read(const std::function<void(const Library&)>& look) const;
  // Runs `change` on the live library under the store's lock and saves. The error of `change`,
  // or else of the save, is returned unchanged, and the library is then put back to what the
  // last save encoded (exactly as before the call).
  // `change` must not call the store (the lock is not re-entrant) and should do no slow work.
  Status Update(const Change& change);
  // The same for a change that may find nothing to do: when it says it changed nothing, nothing
  // is written (the file already holds the library). It must then have left the library exactly
  // as it was; a check of that holds in builds with assertions.
  Status UpdateIfChanged(const MaybeChange& change);
  // Saves: how many times the store wrote library.json since it was opened, its open's save
  // included; for the tests and benchmarks that count what a pass over a library writes.
  std::uint64_t Saves() const;

  // library.json.
  const std::filesystem::path& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path,
                                                  const std::string& defaultDataDir);
  Store(std::filesystem::path path, Library data, std::optional<std::string> onDisk,
        std::optional<FileStatus> onDiskStatus);

  // The save; with mu_ held, or before the store is shared.
  Status saveLocked();
  // Takes `bytes` as what the last save encoded and library.json holds.
  void keepLocked(std::string bytes);
  // Keeps `text`'s memory for the next encoding where the library is large enough to gain by it.
  void keepSpareLocked(std::string text);
  // Puts the live library back to the state of the last save, decoded from its encoding.
  void restoreLocked();
  // Makes library.json.bak hold the current content of library.json when it is valid JSON: a
  // second name of the same file where the file system allows, a copy otherwise. `replaced` is
  // then set to a name still held by the previous backup, for the caller to remove.
  Status backUpLocked(std::filesystem::path& replaced);
  // The backup as a hard link of the current file; false where that cannot be made.
  bool linkBackup(const std::filesystem::path& backup, std::filesystem::path& replaced) const;

  mutable std::mutex mu_;  // innermost lock of the program
  std::filesystem::path path_;
  Library data_;
  // The encoding of the live library as the last save made it: the copy a failed Update goes
  // back to, without keeping a second Library.
  std::shared_ptr<std::string> encoded_;  // never changed once made, only replaced
  // The bytes known to stand in library.json as valid JSON (what the last save wrote, or the
  // backup the open put back), so that a save need not read and parse the file again; null
  // when unknown or known by onDiskStatus_ only.
  std::shared_ptr<const std::string> onDisk_;
  // library.json's size and time when it was last known to hold valid JSON (onDisk_, where that
  // is set): while the file still shows them, it is not read again to be compared.
  std::optional<FileStatus> onDiskStatus_;
  // The text of the encoding before the last, emptied, for the next one to be made in: a large
  // library's text then goes into memory in use already, where new memory would cost the save
  // about as much as its write. Empty below a size where that gain is not worth the memory.
  std::string spare_;
  std::uint64_t saves_ = 0;  // mu_
  // The library the open decoded the file over (a new one's defaults and device id).
  Library start_;
};

// Opens library.json at `path` (falling back to library.json.bak when it does not decode),
// refuses a schema other than 1, normalises and saves at once, unless the file read as it is
// (nothing normalised, its own device id): it is then left as it stands. A new library takes
// `defaultDataDir` as its data folder.
Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path, const std::string& defaultDataDir);

// The library a first start begins with (before normalisation): a new device id, the given data
// folder, remembered sign-in.
Library NewLibrary(const std::string& defaultDataDir);

}  // namespace kestrova::core
