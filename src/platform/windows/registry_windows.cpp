/*
 * Reads and writes single registry values as text or 32-bit numbers, in UTF-8 outside and UTF-16
 * towards the system. A read opens the key, asks for type and size, then fetches the data,
 * starting over if the value grew meanwhile. A write creates the key when needed, or deletes the
 * value when given none, and is limited to the current user's hive. Writes are serialized by a
 * mutex that reads do not take, so a read has to cope with changes at any point.
 */
#include <windows.h>

#include "core/windows/wide.h"
#include "platform/registry.h"
#include "core/windows/system_error.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

// Closes the key on every return path. out() is meant for one open on an empty handle; a second
// would overwrite the first key without closing it.
class keyHandle {
 public:
  keyHandle() = default;
  ~keyHandle() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  keyHandle(const keyHandle&) = delete;
  keyHandle& operator=(const keyHandle&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

HKEY root(Hive hive) { return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// With 0 the system picks the view that fits the process's own bitness.
REGSAM viewFlag(RegistryView view) { return view == RegistryView::Bits32 ? KEY_WOW64_32KEY : 0; }

bool missing(LSTATUS rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

}  // namespace

// An absent key or value is a normal answer, an empty optional; errors are kept for failed calls
// and for types other than number and text.
Result<std::optional<Registry::value>> Registry::read(Hive hive, std::string_view key, std::string_view name,
                                                     RegistryView view) {
  const std::string failure(kRegistryReadFailedText);
  keyHandle k;
  LSTATUS rc = ::RegOpenKeyExW(root(hive), core::WideFromUtf8(key).c_str(), 0, KEY_QUERY_VALUE | viewFlag(view), k.out());
  if (missing(rc)) return std::optional<value>();
  if (rc != ERROR_SUCCESS) return Fail(core::Win32Error("RegOpenKeyExW", static_cast<DWORD>(rc), failure));
  const std::wstring wname = core::WideFromUtf8(name);
  // The value may change between the size and the read; a bigger one is read again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    rc = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, nullptr, &size);
    if (missing(rc)) return std::optional<value>();
    if (rc != ERROR_SUCCESS) return Fail(core::Win32Error("RegQueryValueExW", static_cast<DWORD>(rc), failure));
    if (type == REG_DWORD) {
      DWORD number = 0;
      size = sizeof number;
      rc = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&number), &size);
      if (rc == ERROR_MORE_DATA) continue;
      // Type and size are checked again because the value may have been replaced since the first
      // query.
      if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof number) return Fail(Error::Invalid(failure));
      return std::optional<value>(value{static_cast<std::uint32_t>(number)});
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(Error::Invalid(failure));
    // The size is in bytes: "abc" with its NUL reports 8, which gives 4 + 1 characters. The spare
    // one keeps the buffer from being empty and takes a little growth. After the read, 8 bytes
    // become 4 characters, and the NUL is stripped to leave 3.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    rc = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return Fail(core::Win32Error("RegQueryValueExW", static_cast<DWORD>(rc), failure));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(Error::Invalid(failure));
    // A stored text may or may not carry its closing NUL.
    text.resize(got / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    // Variables in a REG_EXPAND_SZ text stay as written, such as %SystemRoot%.
    return std::optional<value>(value{core::Utf8FromWide(text)});
  }
  // Reached when the value outgrew its buffer in all four attempts.
  return Fail(Error::Invalid(failure));
}

Status Registry::write(Hive hive, std::string_view key, std::string_view name, const std::optional<value>& v,
                       RegistryView view) {
  const std::string failure(kRegistryWriteFailedText);
  // As on Linux, the machine's values are the installer's; the program only reads them.
  if (hive != Hive::CurrentUser) return Fail(Error::System("RegCreateKeyExW", EACCES, failure));
  std::lock_guard guard(mu_);
  const std::wstring wkey = core::WideFromUtf8(key);
  const std::wstring wname = core::WideFromUtf8(name);
  keyHandle k;
  // No value means delete. A key or value that is already absent counts as success, so deleting
  // twice is fine, and the key itself stays.
  if (!v) {
    LSTATUS rc = ::RegOpenKeyExW(root(hive), wkey.c_str(), 0, KEY_SET_VALUE | viewFlag(view), k.out());
    if (missing(rc)) return Ok();
    if (rc != ERROR_SUCCESS) return Fail(core::Win32Error("RegOpenKeyExW", static_cast<DWORD>(rc), failure));
    rc = ::RegDeleteValueW(k.get(), wname.c_str());
    if (rc != ERROR_SUCCESS && !missing(rc)) return Fail(core::Win32Error("RegDeleteValueW", static_cast<DWORD>(rc), failure));
    return Ok();
  }
  // Opens the key if it exists and otherwise creates it with any missing parents; only the right
  // to set values is asked for.
  LSTATUS rc = ::RegCreateKeyExW(root(hive), wkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | viewFlag(view), nullptr, k.out(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(core::Win32Error("RegCreateKeyExW", static_cast<DWORD>(rc), failure));
  if (const auto* text = std::get_if<std::string>(&v->v)) {
    const std::wstring wide = core::WideFromUtf8(*text);
    // The length is in bytes and must include the closing NUL: "abc" is stored as 8. Text is
    // written as REG_SZ, so an expandable value becomes a plain one when overwritten.
    rc = ::RegSetValueExW(k.get(), wname.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                          static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  } else {
    const DWORD number = std::get<std::uint32_t>(v->v);
    rc = ::RegSetValueExW(k.get(), wname.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  }
  if (rc != ERROR_SUCCESS) return Fail(core::Win32Error("RegSetValueExW", static_cast<DWORD>(rc), failure));
  return Ok();
}

// One instance for the process, so that all writers going through it share the same mutex.
Registry& SystemRegistry() {
  static Registry registry({}, {});
  return registry;
}

}  // namespace kestrova::platform
