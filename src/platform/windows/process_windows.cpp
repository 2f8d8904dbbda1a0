#include "platform/process.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/windows/system_error.h"
#include "core/windows/wide.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

// Exit codes: the code the child ended with (ExitProcess, the return of main). Kill ends it with
// TerminateProcess and kKilledExitCode, so both systems report a killed child alike.

namespace detail {
// The child's process handle: while it is open the system keeps the id from going to another
// process, and the exit code stays readable.
struct ChildState {
  HANDLE process = nullptr;
  ~ChildState() {
    if (process != nullptr) ::CloseHandle(process);
  }
};
}  // namespace detail

namespace {

constexpr DWORD kStillActive = 259;

DWORD lastError() { return ::GetLastError(); }

HANDLE handleOf(const PipeEnd& pipe) { return reinterpret_cast<HANDLE>(pipe.Get()); }
PipeEnd::Native nativeOf(HANDLE h) { return reinterpret_cast<PipeEnd::Native>(h); }

std::uint64_t fileTimeValue(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

struct ownedHandle {
  HANDLE h = nullptr;
  explicit ownedHandle(HANDLE v) : h(v) {}
  ~ownedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
};

// The creation time of the process behind `h`, when it still runs.
Result<std::uint64_t> identityOf(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    return Fail(core::Win32Error("GetProcessTimes", lastError(), std::string(kProcessInfoText)));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code)) {
    return Fail(core::Win32Error("GetExitCodeProcess", lastError(), std::string(kProcessInfoText)));
  }
  if (code != kStillActive) return Fail(Error(std::string(kProcessEndedText), ErrorKind::NotFound));
  return fileTimeValue(created);
}

Error startFailed(std::string_view call, DWORD err) { return core::Win32Error(call, err, std::string(kStartFailedText)); }

// The environment block of the child: the inherited one with the changes, names compared
// without case as the system does, each "name=value" ended by a zero and the block by another.
std::wstring buildEnvironment(const StartOptions& o) {
  std::vector<std::wstring> env;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) env.emplace_back(e);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : o.environment) {
    const std::wstring prefix = core::WideFromUtf8(name) + L"=";
    std::erase_if(env, [&](const std::wstring& v) {
      return v.size() >= prefix.size() &&
             ::CompareStringOrdinal(v.data(), static_cast<int>(prefix.size()), prefix.data(),
                                    static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
    });
    if (value) env.push_back(prefix + core::WideFromUtf8(*value));
  }
  std::wstring out;
  for (const auto& e : env) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// Inheritable handles exist only while a child is being started, and one start at a time makes
// them: a child started from another thread never inherits a pipe end of this one.
std::mutex& startLock() {
  static std::mutex mu;
  return mu;
}

struct attributeList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~attributeList() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

void PipeEnd::Reset(Native handle) {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = handle;
}

Result<std::string> ReadSome(const PipeEnd& pipe, std::size_t max) {
  std::string buf(std::min<std::size_t>(max, 1 << 30), '\0');
  DWORD n = 0;
  if (!::ReadFile(handleOf(pipe), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writer closed its end: the end of stream.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::string();
    return Fail(core::Win32Error("ReadFile", err, std::string(kProcessReadText)));
  }
  buf.resize(n);
  return buf;
}

Status WriteAll(const PipeEnd& pipe, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!::WriteFile(handleOf(pipe), data.data(), chunk, &n, nullptr)) {
      return Fail(core::Win32Error("WriteFile", lastError(), std::string(kProcessWriteText)));
    }
    data.remove_prefix(n);
  }
  return Ok();
}

// Anonymous pipes cannot be waited on; their filling is looked at every few milliseconds.
bool WaitReadable(const PipeEnd& pipe, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(handleOf(pipe), nullptr, 0, nullptr, &available, nullptr)) {
      // A closed writer is the end of stream, which a read reports at once; a handle that is
      // no pipe (a file) is always readable.
      return true;
    }
    if (available > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

const PipeEnd& StandardInput() {
  // Never destroyed: the standard handle belongs to the process, not to us.
  static const PipeEnd* in = new PipeEnd(nativeOf(::GetStdHandle(STD_INPUT_HANDLE)));
  return *in;
}

Result<std::uint64_t> Identity(std::uint32_t pid) {
  if (pid == 0) return Fail(Error(std::string(kProcessEndedText), ErrorKind::NotFound));
  ownedHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (h.h == nullptr) {
    const DWORD err = lastError();
    // No such process (any more): the id is free or was never given.
    if (err == ERROR_INVALID_PARAMETER) return Fail(Error(std::string(kProcessEndedText), ErrorKind::NotFound));
    return Fail(core::Win32Error("OpenProcess", err, std::string(kProcessEndedText)).WithKind(ErrorKind::NotFound));
  }
  return identityOf(h.h);
}

bool Alive(std::uint32_t pid, std::uint64_t created) {
  auto c = Identity(pid);
  return c && *c == created;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

Result<ProcessIdentity> CurrentProcess() {
  auto created = identityOf(::GetCurrentProcess());
  if (!created) return Fail(created.error());
  return ProcessIdentity{CurrentProcessId(), *created};
}

Result<fs::path> ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(core::Win32Error("GetModuleFileNameW", lastError(), std::string(kProgramPathText)));
    // A full buffer means the path was cut.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    if (buf.size() >= 32768) {
      return Fail(core::Win32Error("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER, std::string(kProgramPathText)));
    }
    buf.resize(buf.size() * 2);
  }
}

Process::~Process() = default;

std::optional<int> Process::ExitCode() const {
  if (!state_) return -1;
  if (::WaitForSingleObject(state_->process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process, &code)) return -1;
  return static_cast<int>(code);
}

Result<int> Process::Wait(const Context& ctx) const {
  if (!state_) return -1;
  for (;;) {
    if (auto code = ExitCode()) return *code;
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    // The context has no wake-up of its own; look at it every few milliseconds.
    ::WaitForSingleObject(state_->process, 20);
  }
}

int Process::Wait() const {
  if (!state_) return -1;
  ::WaitForSingleObject(state_->process, INFINITE);
  return ExitCode().value_or(-1);
}

void Process::Kill() const {
  if (!state_ || ExitCode()) return;
  // The handle keeps the id ours, so this never reaches another process.
  ::TerminateProcess(state_->process, static_cast<UINT>(kKilledExitCode));
}

Result<Process> Start(const StartOptions& o) {
  if (!o.program.is_absolute()) return Fail(Error::Invalid(std::string(kRelativeProgramText)));
  // The program's own path is read without escapes up to the next quote, and a path holds none.
  std::wstring commandLine = L"\"" + o.program.native() + L"\"";
  if (!o.args.empty()) commandLine += L" " + core::WideFromUtf8(QuoteArguments(o.args));
  std::wstring environment = buildEnvironment(o);

  std::lock_guard lock(startLock());
  // The child's ends of the pipes and the null device are inheritable; the parent's are not.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const StreamMode modes[3] = {o.input, o.output, o.errors};
  PipeEnd parentEnds[3], childEnds[3];
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StreamMode::Pipe) {
      HANDLE read = nullptr, write = nullptr;
      if (!::CreatePipe(&read, &write, &inherit, 0)) return Fail(startFailed("CreatePipe", lastError()));
      HANDLE parent = i == 0 ? write : read;
      parentEnds[i].Reset(nativeOf(parent));
      childEnds[i].Reset(nativeOf(i == 0 ? read : write));
      if (!::SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0)) {
        return Fail(startFailed("SetHandleInformation", lastError()));
      }
    } else {
      HANDLE nul = ::CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, 0, nullptr);
      if (nul == INVALID_HANDLE_VALUE) return Fail(startFailed("CreateFileW", lastError()));
      childEnds[i].Reset(nativeOf(nul));
    }
  }

  // Only the three standard handles go to the child (an inherited lock or socket would
  // otherwise outlive this process in the child).
  HANDLE inherited[3] = {handleOf(childEnds[0]), handleOf(childEnds[1]), handleOf(childEnds[2])};
  attributeList attrs;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs.storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return Fail(startFailed("InitializeProcThreadAttributeList", lastError()));
  }
  attrs.list = list;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    return Fail(startFailed("UpdateProcThreadAttribute", lastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (o.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = inherited[0];
  si.StartupInfo.hStdOutput = inherited[1];
  si.StartupInfo.hStdError = inherited[2];
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  const wchar_t* folder = o.workingFolder.empty() ? nullptr : o.workingFolder.c_str();
  if (!::CreateProcessW(o.program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                        folder, &si.StartupInfo, &pi)) {
    return Fail(startFailed("CreateProcessW", lastError()));
  }
  ::CloseHandle(pi.hThread);

  Process p;
  p.state_ = std::make_shared<detail::ChildState>();
  p.state_->process = pi.hProcess;
  // The times of a child stay readable after its end while the handle is open, so a child
  // that ended at once still has its identity.
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(pi.hProcess, &created, &exited, &kernel, &user)) {
    return Fail(core::Win32Error("GetProcessTimes", lastError(), std::string(kProcessInfoText)));
  }
  p.id_ = {static_cast<std::uint32_t>(pi.dwProcessId), fileTimeValue(created)};
  p.input_ = std::move(parentEnds[0]);
  p.output_ = std::move(parentEnds[1]);
  p.errors_ = std::move(parentEnds[2]);
  return p;
}

Result<std::vector<ProcessEntry>> ListProcesses() {
  ownedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.h == INVALID_HANDLE_VALUE) {
    return Fail(core::Win32Error("CreateToolhelp32Snapshot", lastError(), std::string(kProcessListText)));
  }
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snapshot.h, &e); more; more = ::Process32NextW(snapshot.h, &e)) {
    if (e.th32ProcessID == 0) continue;
    // Processes that ended meanwhile, and those we may not look at, are left out.
    auto created = Identity(e.th32ProcessID);
    if (!created) continue;
    out.push_back({e.th32ProcessID, e.th32ParentProcessID, *created});
  }
  return out;
}

Status EndProcessTree(std::uint32_t pid, std::uint64_t created) {
  if (!Alive(pid, created) || pid == CurrentProcessId()) return Ok();
  // A parent id may be stale: it counts only when that parent was created before the child.
  // Each member is opened once and ended through its handle, so a reused id is never hit; the
  // tree is listed again after each round for children started meanwhile.
  std::map<std::uint32_t, std::uint64_t> tree{{pid, created}};
  std::vector<std::unique_ptr<ownedHandle>> handles;
  std::set<std::uint32_t> ended;
  bool failed = false;
  for (int round = 0; round < 5; ++round) {
    auto all = ListProcesses();
    if (!all) return Fail(all.error());
    const std::size_t before = tree.size();
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& e : *all) {
        auto parent = tree.find(e.parent);
        if (parent == tree.end() || e.created < parent->second || e.pid == CurrentProcessId()) continue;
        if (tree.emplace(e.pid, e.created).second) grew = true;
      }
    }
    for (const auto& [p, c] : tree) {
      if (ended.count(p)) continue;
      auto h = std::make_unique<ownedHandle>(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                                           FALSE, p));
      if (h->h == nullptr) continue;  // ended meanwhile
      auto now = identityOf(h->h);
      if (!now || *now != c) continue;
      ended.insert(p);
      // Exit code 1, as a forced end by the system's own tools gives.
      if (!::TerminateProcess(h->h, 1)) {
        failed = true;
        continue;
      }
      handles.push_back(std::move(h));
    }
    if (round > 0 && tree.size() == before) break;
  }
  // TerminateProcess returns before the end; wait so that the caller's next look finds the
  // tree gone.
  for (const auto& h : handles) {
    if (::WaitForSingleObject(h->h, 2000) != WAIT_OBJECT_0) failed = true;
  }
  if (failed) return Fail(Error(std::string(kProcessNotEndedText)));
  return Ok();
}

fs::path FindProgram(std::string_view name) {
  const std::wstring wideName = core::WideFromUtf8(name);
  auto variable = [](const wchar_t* key) {
    std::wstring value(32768, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(key, value.data(), static_cast<DWORD>(value.size()));
    value.resize(n < value.size() ? n : 0);
    return value;
  };
  auto split = [](const std::wstring& list) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= list.size()) {
      const auto end = std::min(list.find(L';', start), list.size());
      std::wstring part = list.substr(start, end - start);
      std::erase(part, L'"');
      if (!part.empty()) parts.push_back(std::move(part));
      start = end + 1;
    }
    return parts;
  };
  std::wstring pathExt = variable(L"PATHEXT");
  if (pathExt.empty()) pathExt = L".COM;.EXE;.BAT;.CMD";
  // A name with an extension is taken as it is; one without gets each extension of PATHEXT.
  std::vector<std::wstring> names;
  if (fs::path(wideName).has_extension()) names.push_back(wideName);
  for (const auto& ext : split(pathExt)) names.push_back(wideName + ext);
  // Only the folders of PATH: never the current folder, which anybody may have filled.
  for (const auto& dir : split(variable(L"PATH"))) {
    const fs::path folder(dir);
    if (!folder.is_absolute()) continue;
    for (const auto& n : names) {
      const fs::path candidate = folder / n;
      const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
    }
  }
  return {};
}

}  // namespace kestrova::platform
