#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace detail {
// Shared by the Process object and its watcher thread. `code` is set under `mu` only after the
// child has been collected, so while it is empty the pid cannot belong to anybody else.
struct ChildState {
  pid_t pid = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> code;
};
}  // namespace detail

namespace {

struct procStat {
  char state = 0;
  std::uint32_t parent = 0;
  std::uint64_t startTicks = 0;
};

Result<std::string> readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error::System("open", err, std::string(kProcessEndedText)).WithKind(ErrorKind::NotFound));
  }
  PipeEnd owned(fd);
  return ReadAll(owned, 1 << 16);
}

// /proc/<pid>/stat: "pid (comm) state ppid ...", comm may hold spaces and parentheses, so the
// fields are counted after the last ')'. The start time is field 22.
std::optional<procStat> parseStat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t i = close + 1;
  while (i < text.size() && fields.size() < 20) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  procStat s;
  s.state = fields[0][0];
  auto num = [](std::string_view f, auto& out) {
    auto r = std::from_chars(f.data(), f.data() + f.size(), out);
    return r.ec == std::errc() && r.ptr == f.data() + f.size();
  };
  if (!num(fields[1], s.parent) || !num(fields[19], s.startTicks)) return std::nullopt;
  return s;
}

std::uint64_t ticksTo100ns(std::uint64_t ticks) {
  static const long perSecond = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ticks) * 10'000'000u /
                                    static_cast<unsigned long>(perSecond));
}

Result<procStat> statOf(std::uint32_t pid) {
  auto text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return Fail(Error(std::string(kProcessEndedText), ErrorKind::NotFound).WithCause(text.error()));
  auto s = parseStat(*text);
  if (!s) return Fail(Error(std::string(kProcessInfoText)));
  return *s;
}

bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

void watch(std::shared_ptr<detail::ChildState> st) {
  std::thread([st = std::move(st)] {
    // Wait without collecting first, so that Kill() under the lock never hits a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(st->mu);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(st->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    int code = -1;
    if (r == st->pid) {
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    }
    st->code = code;
    st->cv.notify_all();
  }).detach();
}

struct spawnActions {
  posix_spawn_file_actions_t fa;
  spawnActions() { ::posix_spawn_file_actions_init(&fa); }
  ~spawnActions() { ::posix_spawn_file_actions_destroy(&fa); }
};
struct spawnAttrs {
  posix_spawnattr_t attr;
  spawnAttrs() { ::posix_spawnattr_init(&attr); }
  ~spawnAttrs() { ::posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> buildEnvironment(const StartOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : o.environment) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

Error startFailed(std::string_view call, int err) { return Error::System(call, err, std::string(kStartFailedText)); }

int fdOf(const PipeEnd& pipe) { return static_cast<int>(pipe.Get()); }

}  // namespace

// Exit codes: the child's exit status, or 128 + the signal that ended it (as a shell shows it),
// so Kill's SIGKILL is kKilledExitCode.
static_assert(kKilledExitCode == 128 + SIGKILL);

void PipeEnd::Reset(Native handle) {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = handle;
}

Result<std::string> ReadSome(const PipeEnd& pipe, std::size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    const ssize_t n = ::read(fdOf(pipe), buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno != EINTR) {
      const int err = errno;
      return Fail(Error::System("read", err, std::string(kProcessReadText)));
    }
  }
}

Status WriteAll(const PipeEnd& pipe, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fdOf(pipe), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Fail(Error::System("write", err, std::string(kProcessWriteText)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

bool WaitReadable(const PipeEnd& pipe, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fdOf(pipe), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

const PipeEnd& StandardInput() {
  // Never destroyed: closing descriptor 0 at exit is not ours to do.
  static const PipeEnd* in = new PipeEnd(STDIN_FILENO);
  return *in;
}

Result<std::uint64_t> Identity(std::uint32_t pid) {
  if (pid == 0) return Fail(Error(std::string(kProcessEndedText), ErrorKind::NotFound));
  auto s = statOf(pid);
  if (!s) return Fail(s.error());
  if (ended(s->state)) return Fail(Error(std::string(kProcessEndedText), ErrorKind::NotFound));
  return ticksTo100ns(s->startTicks);
}

bool Alive(std::uint32_t pid, std::uint64_t created) {
  auto c = Identity(pid);
  return c && *c == created;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

Result<ProcessIdentity> CurrentProcess() {
  const auto pid = CurrentProcessId();
  auto created = Identity(pid);
  if (!created) return Fail(created.error());
  return ProcessIdentity{pid, *created};
}

Result<fs::path> ProgramPath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::System("readlink", ec.value(), std::string(kProgramPathText)));
  return p;
}

Process::~Process() = default;

std::optional<int> Process::ExitCode() const {
  if (!state_) return -1;
  std::lock_guard lock(state_->mu);
  return state_->code;
}

Result<int> Process::Wait(const Context& ctx) const {
  if (!state_) return -1;
  std::unique_lock lock(state_->mu);
  while (!state_->code) {
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    // The context has no wake-up of its own; look at it every few milliseconds.
    state_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return *state_->code;
}

int Process::Wait() const {
  if (!state_) return -1;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->code.has_value(); });
  return *state_->code;
}

void Process::Kill() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->code) ::kill(state_->pid, SIGKILL);
}

Result<Process> Start(const StartOptions& o) {
  if (!o.program.is_absolute()) {
    return Fail(Error::Invalid(std::string(kRelativeProgramText)));
  }
  // Pipe ends are close-on-exec; the child gets its copies through dup2 only, and everything
  // above the standard streams is closed in it (an inherited lock file or socket would
  // otherwise outlive this process in the child).
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const StreamMode modes[3] = {o.input, o.output, o.errors};
  PipeEnd ends[3][2];
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != StreamMode::Pipe) continue;
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) return Fail(startFailed("pipe2", errno));
    ends[i][0].Reset(pipes[i][0]);
    ends[i][1].Reset(pipes[i][1]);
  }

  spawnActions fa;
  for (int i = 0; i < 3; ++i) {
    int rc;
    if (modes[i] == StreamMode::Pipe) {
      const int childEnd = fdOf(i == 0 ? ends[i][0] : ends[i][1]);
      rc = ::posix_spawn_file_actions_adddup2(&fa.fa, childEnd, i);
    } else {
      rc = ::posix_spawn_file_actions_addopen(&fa.fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc != 0) return Fail(startFailed("posix_spawn_file_actions", rc));
  }
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3); rc != 0) {
    return Fail(startFailed("posix_spawn_file_actions_addclosefrom_np", rc));
  }
  if (!o.workingFolder.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&fa.fa, o.workingFolder.c_str()); rc != 0) {
      return Fail(startFailed("posix_spawn_file_actions_addchdir_np", rc));
    }
  }

  spawnAttrs attrs;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A session of its own: no controlling terminal (the child has no console, and a Ctrl+C in
  // the starting terminal does not reach it); default signal handling and an empty mask.
  ::posix_spawnattr_setsigmask(&attrs.attr, &none);
  ::posix_spawnattr_setsigdefault(&attrs.attr, &all);
  ::posix_spawnattr_setflags(&attrs.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<std::string> args;
  args.push_back(o.program.string());
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = buildEnvironment(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, o.program.c_str(), &fa.fa, &attrs.attr, argv.data(), envp.data()); rc != 0) {
    return Fail(startFailed("posix_spawn", rc));
  }

  Process p;
  p.state_ = std::make_shared<detail::ChildState>();
  p.state_->pid = pid;
  // Read the start time before the watcher can collect the child. A child that has already
  // ended is a zombie now, which still has it: it was started, so this is no failure.
  auto st = statOf(static_cast<std::uint32_t>(pid));
  watch(p.state_);
  if (!st) return Fail(st.error());
  p.id_ = {static_cast<std::uint32_t>(pid), ticksTo100ns(st->startTicks)};
  p.input_ = std::move(ends[0][1]);
  p.output_ = std::move(ends[1][0]);
  p.errors_ = std::move(ends[2][0]);
  return p;
}

Result<std::vector<ProcessEntry>> ListProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    const int err = errno;
    return Fail(Error::System("opendir", err, std::string(kProcessListText)));
  }
  std::vector<ProcessEntry> out;
  while (dirent* e = ::readdir(dir)) {
    std::uint32_t pid = 0;
    const std::string_view name = e->d_name;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid == 0) continue;
    auto s = statOf(pid);
    if (!s || ended(s->state)) continue;
    out.push_back({pid, s->parent, ticksTo100ns(s->startTicks)});
  }
  ::closedir(dir);
  return out;
}

Status EndProcessTree(std::uint32_t pid, std::uint64_t created) {
  if (!Alive(pid, created) || pid == CurrentProcessId()) return Ok();
  // Freeze the tree first, so that no member forks a new child while it is being ended; then
  // look again for children started meanwhile, and end them all.
  std::map<std::uint32_t, std::uint64_t> tree{{pid, created}};
  for (int round = 0; round < 5; ++round) {
    auto all = ListProcesses();
    if (!all) return Fail(all.error());
    std::multimap<std::uint32_t, ProcessEntry> children;
    for (const auto& e : *all) children.emplace(e.parent, e);
    const std::size_t before = tree.size();
    std::set<std::uint32_t> seen{pid};
    std::vector<std::uint32_t> queue{pid};
    while (!queue.empty()) {
      const auto parent = queue.back();
      queue.pop_back();
      auto [b, e] = children.equal_range(parent);
      for (auto it = b; it != e; ++it) {
        const auto& child = it->second;
        if (child.pid == CurrentProcessId() || !seen.insert(child.pid).second) continue;
        tree.emplace(child.pid, child.created);
        queue.push_back(child.pid);
      }
    }
    for (const auto& [p, c] : tree) {
      if (Alive(p, c)) ::kill(static_cast<pid_t>(p), SIGSTOP);
    }
    if (round > 0 && tree.size() == before) break;
  }
  bool failed = false;
  for (const auto& [p, c] : tree) {
    if (!Alive(p, c)) continue;
    if (::kill(static_cast<pid_t>(p), SIGKILL) != 0 && errno != ESRCH) failed = true;
  }
  // A killed process turns into a zombie almost at once; wait a little so that the caller's
  // next look finds the tree gone.
  for (int i = 0; i < 200 && !failed; ++i) {
    bool any = false;
    for (const auto& [p, c] : tree) any = any || Alive(p, c);
    if (!any) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& [p, c] : tree) {
    if (Alive(p, c)) ::kill(static_cast<pid_t>(p), SIGCONT);
  }
  return Fail(Error(std::string(kProcessNotEndedText)));
}

fs::path FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

}  // namespace kestrova::platform
