/*
 * Keeps registry-style values in JSON files, one for the current user and one for the machine.
 * Each file is an object whose members are full key paths, each holding an object of value names
 * with strings or 32-bit numbers. Reads load the whole file and look up key, then name; writes
 * touch only the user's file and load, change and rewrite it under a mutex and a file lock.
 * SystemRegistry supplies the paths.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/json.h"
#include "platform/folders.h"
#include "platform/registry.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadFailed = kRegistryReadFailedText;
constexpr std::string_view kWriteFailed = kRegistryWriteFailedText;

// Folds only A to Z, whatever the locale, so the bytes of non-ASCII UTF-8 characters compare
// exactly.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The 32-bit view of the machine's Software key lives under WOW6432Node; the user's Software
// key is shared by both views.
std::string viewKey(Hive hive, std::string_view key, RegistryView view) {
  constexpr std::string_view software = "Software\\";
  // The prefix matches in any case but comes out in fixed spelling: SOFTWARE\Acme becomes
  // Software\WOW6432Node\Acme. A bare Software without the backslash is returned unchanged.
  if (hive == Hive::LocalMachine && view == RegistryView::Bits32 && key.size() >= software.size() &&
      sameName(key.substr(0, software.size()), software)) {
    return std::string(software) + "WOW6432Node\\" + std::string(key.substr(software.size()));
  }
  return std::string(key);
}

// A missing file counts as an empty store, so reads find no value and a first write can start from
// nothing. An empty path, unparsable text or a root that is not an object is an error, which also
// keeps write from replacing a file it could not understand.
Result<Json> load(const fs::path& file) {
  if (file.empty()) return Fail(Error(std::string(kReadFailed)));
  auto text = core::ReadFile(file);
  if (!text) {
    if (text.error().Kind() == ErrorKind::NotFound) return Json::object();
    return Fail(Error::Wrap(std::string(kReadFailed) + ": ", text.error()));
  }
  try {
    Json j = Json::parse(*text);
    if (!j.is_object()) return Fail(Error::Invalid(std::string(kReadFailed)));
    return j;
  } catch (const std::exception&) {
    return Fail(Error::Invalid(std::string(kReadFailed)));
  }
}

// A linear search, since the object's own lookup is case-sensitive. If names differ only in case,
// the first in iteration order wins. The pointer aims into the object and must not outlive it.
Json* findMember(Json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (sameName(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// Writers of the same store (the program, its update helper, an installer) take turns.
class fileLock {
 public:
  explicit fileLock(const fs::path& path) {
    std::error_code ec;
    // An error here is dropped because the open below then fails as well, and held() reports that.
    fs::create_directories(path.parent_path(), ec);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      // A signal can interrupt the wait for another holder, so the call is repeated.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // Closing the descriptor releases the lock; the lock file itself stays on disk.
  ~fileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

Result<std::optional<Registry::value>> Registry::read(Hive hive, std::string_view key, std::string_view name,
                                                     RegistryView view) {
  auto j = load(hive == Hive::CurrentUser ? currentUser_ : localMachine_);
  if (!j) return Fail(j.error());
  Json* k = findMember(*j, viewKey(hive, key, view));
  // A missing key or name is an empty result, not an error.
  if (k == nullptr || !k->is_object()) return std::optional<value>();
  Json* v = findMember(*k, name);
  if (v == nullptr) return std::optional<value>();
  if (v->is_string()) return std::optional<value>(value{v->get<std::string>()});
  // 4294967295 is the largest number accepted; larger, negative or fractional numbers and other
  // JSON types end in the error below.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return std::optional<value>(value{static_cast<std::uint32_t>(v->get<std::uint64_t>())});
  }
  return Fail(Error::Invalid(std::string(kReadFailed)));
}

Status Registry::write(Hive hive, std::string_view key, std::string_view name, const std::optional<value>& v,
                       RegistryView view) {
  if (hive != Hive::CurrentUser || currentUser_.empty()) {
    return Fail(Error::System("open", EACCES, std::string(kWriteFailed)));
  }
  std::lock_guard guard(mu_);
  // The lock is taken on a sibling, registry.json.lock for registry.json, and before the load, so
  // that the change is applied to what the previous writer left.
  fileLock lock(fs::path(currentUser_) += ".lock");
  if (!lock.held()) return Fail(Error::System("open", errno, std::string(kWriteFailed)));
  auto j = load(currentUser_);
  if (!j) return Fail(Error::Wrap(std::string(kWriteFailed) + ": ", j.error()));
  const std::string k = viewKey(hive, key, view);
  Json* keyObj = findMember(*j, k);
  if (keyObj == nullptr || !keyObj->is_object()) {
    // Removing a value from a key that does not exist succeeds without rewriting the file.
    if (!v) return Ok();
    if (keyObj == nullptr) {
      (*j)[k] = Json::object();
      keyObj = &(*j)[k];
    } else {
      *keyObj = Json::object();
    }
  }
  // An existing name keeps its stored spelling when its value is replaced.
  Json* existing = findMember(*keyObj, name);
  if (!v) {
    if (existing == nullptr) return Ok();
    // Erasing needs an iterator, which findMember does not give. The loop must stop afterwards, as
    // the erase invalidates it.
    for (auto it = keyObj->begin(); it != keyObj->end(); ++it) {
      if (sameName(it.key(), name)) {
        keyObj->erase(it);
        break;
      }
    }
  } else {
    Json value = std::holds_alternative<std::string>(v->v) ? Json(std::get<std::string>(v->v))
                                                           : Json(std::get<std::uint32_t>(v->v));
    if (existing != nullptr) {
      *existing = std::move(value);
    } else {
      (*keyObj)[std::string(name)] = std::move(value);
    }
  }
  std::string text;
  // Serialising throws when a string is not valid UTF-8; the file has not been touched at that
  // point.
  try {
    text = j->dump(2) + "\n";
  } catch (const std::exception&) {
    return Fail(Error::Invalid(std::string(kWriteFailed)));
  }
  auto st = core::AtomicWrite(currentUser_, text, 0600);
  if (!st) return Fail(Error::Wrap(std::string(kWriteFailed) + ": ", st.error()));
  return Ok();
}

Registry& SystemRegistry() {
  // Built once, on first use. Without a configuration folder the user path is empty, which makes
  // user reads and writes fail while machine reads still work.
  static Registry registry = [] {
    auto dir = ConfigDir();
    return Registry(dir ? *dir / "registry.json" : fs::path(), "/etc/kestrova/registry.json");
  }();
  return registry;
}

}  // namespace kestrova::platform
