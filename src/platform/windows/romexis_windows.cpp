/*
 * Finds the Java processes of the caller's own session that match Romexis under the given folders,
 * and answers small questions about free memory and windows. A process passes cheap tests first:
 * session, then image name, then command line. The command line comes from a direct system query
 * or, failing that, from the process's own memory. A process that cannot be opened or read is left
 * out and does not fail the listing.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/windows/wide.h"
#include "platform/process.h"
#include "platform/romexis.h"
#include "platform/windows/window_handle.h"

namespace kestrova::platform {
namespace {

// Owns one process handle and closes it on scope exit. Opening can fail, so get() must be checked
// for null before use. Copies are forbidden because two owners would close the same handle twice.
class processHandle {
 public:
  explicit processHandle(DWORD pid) : h_(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
  ~processHandle() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  processHandle(const processHandle&) = delete;
  processHandle& operator=(const processHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};


// Returns an empty string on failure. The buffer has room for the longest path Windows accepts, so
// no retry with a larger one is needed; on return size holds the length without the closing NUL.
std::wstring imagePath(HANDLE process) {
  std::vector<wchar_t> buf(32768);
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process, 0, buf.data(), &size)) return {};
  return std::wstring(buf.data(), size);
}

using queryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

queryFn queryProcess() {
  // Looked up once, on the first call, and a null result is kept as well; both callers test for
  // it.
  static const auto query = reinterpret_cast<queryFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

// ProcessCommandLineInformation (Windows 8.1 and later): a UNICODE_STRING followed by its text.
std::optional<std::wstring> askedCommandLine(HANDLE process) {
  const auto query = queryProcess();
  if (query == nullptr) return std::nullopt;
  constexpr auto kCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
  ULONG size = 0;
  // Not an error: the first call only asks for the size, and fails by design.
  (void)query(process, kCommandLineInformation, nullptr, 0, &size);
  // The size comes from the system, so it is bounded before anything is allocated: at least the
  // header, at most 1 MiB.
  if (size < sizeof(UNICODE_STRING) || size > (1u << 20)) return std::nullopt;
  // Whole 64-bit words keep the UNICODE_STRING at the front aligned. The size is rounded up: 50
  // bytes take (50 + 7) / 8 = 7 words, or 56 bytes.
  std::vector<std::uint64_t> buf((size + 7) / 8);
  if (query(process, kCommandLineInformation, buf.data(), size, &size) < 0) return std::nullopt;
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buf.data());
  if (text->Buffer == nullptr) return std::nullopt;
  // Length counts bytes, not characters, and the text need not end in NUL. The copy is made while
  // buf, which Buffer points into, is still alive.
  return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

// Copies one T out of another process. A partial read counts as failure, so out may be used only
// after true.
template <typename T>
bool readFrom(HANDLE process, const void* at, T& out) {
  SIZE_T got = 0;
  return ::ReadProcessMemory(process, at, &out, sizeof out, &got) && got == sizeof out;
}

// Where the system does not answer that (older Windows, Wine): from the process's parameters.
std::optional<std::wstring> storedCommandLine(DWORD pid) {
  const auto query = queryProcess();
  if (query == nullptr) return std::nullopt;
  // Reading memory needs more rights than processHandle asks for, so the process is opened a
  // second time by its id.
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  std::optional<std::wstring> out;
  PROCESS_BASIC_INFORMATION basic{};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  // The order matters: each read supplies the address for the next, from basic information to PEB
  // to parameters to text, and the chain stops at the first failure or null. The length limit of
  // 65536 bytes allows 32768 characters.
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) >= 0 && basic.PebBaseAddress != nullptr &&
      readFrom(process, basic.PebBaseAddress, peb) && peb.ProcessParameters != nullptr &&
      readFrom(process, peb.ProcessParameters, parameters) && parameters.CommandLine.Buffer != nullptr &&
      parameters.CommandLine.Length <= (1u << 16)) {
    std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    SIZE_T got = 0;
    if (::ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(), parameters.CommandLine.Length, &got) &&
        got == parameters.CommandLine.Length) {
      out = std::move(text);
    }
  }
  ::CloseHandle(process);
  return out;
}

// The command line the process was started with.
std::wstring commandLine(HANDLE process, DWORD pid) {
  // An empty answer still counts as an answer; the memory route is tried only when there was none.
  if (auto line = askedCommandLine(process)) return *line;
  return storedCommandLine(pid).value_or(std::wstring());
}

bool javaImage(const std::wstring& image) {
  std::wstring name = std::filesystem::path(image).filename().native();
  // Folds ASCII letters only, independent of locale: "JavaW.EXE" becomes "javaw.exe".
  std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  });
  return name == L"javaw.exe" || name == L"java.exe";
}

}  // namespace

std::optional<std::uint64_t> AvailablePhysicalMemory() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
  return static_cast<std::uint64_t>(status.ullAvailPhys);
}

// Only a failed process listing is an error. When the caller's own session cannot be determined,
// the result is an empty list.
Result<std::vector<ViewerProcess>> RomexisProcesses(const std::vector<std::string>& folders) {
  auto all = ListProcesses();
  if (!all) return Fail(all.error());
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return std::vector<ViewerProcess>{};
  std::vector<ViewerProcess> out;
  for (const auto& e : *all) {
    DWORD theirs = 0;
    if (!::ProcessIdToSessionId(e.pid, &theirs) || theirs != session) continue;
    processHandle h(e.pid);
    if (h.get() == nullptr) continue;
    const std::wstring image = imagePath(h.get());
    if (image.empty() || !javaImage(image)) continue;
    const std::wstring line = commandLine(h.get(), e.pid);
    if (line.empty()) continue;
    // Checked after the handle is open: an open handle keeps the id from being reused, so a match
    // on creation time here covers the path and command line read above.
    if (!Alive(e.pid, e.created)) continue;
    if (matchesRomexis(core::Utf8FromWide(image), SplitCommandLine(core::Utf8FromWide(line)), folders)) {
      out.push_back({e.pid, e.created});
    }
  }
  return out;
}

// A window that no longer exists gives the default traits.
ViewerWindowTraits WindowTraits(WindowHandle window) {
  const HWND w = hwndOf(window);
  ViewerWindowTraits t;
  if (!::IsWindow(w)) return t;
  t.enabled = ::IsWindowEnabled(w) != FALSE;
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(w, GWL_STYLE));
  // WS_CAPTION is two bits, one of them shared with WS_BORDER, so the whole mask is compared; a
  // plain border would pass a nonzero test.
  t.framed = (style & WS_CAPTION) == WS_CAPTION && (style & WS_THICKFRAME) != 0;
  return t;
}

// The limit is raised to at least 1 ms, so zero or negative values still make a real attempt.
bool WindowAnswers(WindowHandle window, std::chrono::milliseconds limit) {
  DWORD_PTR result = 0;
  // A hung window is given up at once; one that answers WM_NULL within the limit is alive.
  return ::SendMessageTimeoutW(hwndOf(window), WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                               static_cast<UINT>(std::max<std::int64_t>(1, limit.count())), &result) != 0;
}

}  // namespace kestrova::platform
