#pragma once
// Processes known by their identity (id + creation time), and the hidden child processes the
// program starts: no window, no shell, standard streams to the null device or to pipes, reaped
// by the program itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kestrova::platform {

inline constexpr std::string_view kProcessEndedText = "Процесс завершён";

// A process as the program records it: valid only while that very process runs. A process
// that has exited, or another one that got the same id, never matches.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The creation time of a running process. A process that has ended (also one whose exit has
// not been collected yet) or does not exist fails with "Процесс завершён". On Linux the value
// is the start time since boot in 100 ns units: stable for the life of the process.
Result<std::uint64_t> Identity(std::uint32_t pid);
// Identity(pid) succeeds and answers `created`.
bool Alive(std::uint32_t pid, std::uint64_t created);
inline bool Alive(const ProcessIdentity& id) { return Alive(id.pid, id.created); }

std::uint32_t CurrentProcessId();
// This process's identity; it runs, so this only fails when the OS refuses to tell.
Result<ProcessIdentity> CurrentProcess();
// The absolute path of the running program file.
Result<std::filesystem::path> ProgramPath();

// An owned file descriptor (pipe end) handed to the caller.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads what is available up to `max` bytes; an empty answer means end of stream.
Result<std::string> ReadSome(const UniqueFd& fd, std::size_t max = 65536);
// Reads until end of stream or `max` bytes.
Result<std::string> ReadAll(const UniqueFd& fd, std::size_t max = 16 << 20);
Status WriteAll(const UniqueFd& fd, std::string_view data);

enum class StreamMode { Null, Pipe };

struct StartOptions {
  std::filesystem::path program;        // absolute
  std::vector<std::string> args;        // after the program itself, passed verbatim
  std::filesystem::path workingFolder;  // empty: the current folder
  // Set (name, value) or, with no value, remove variables of the inherited environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  StreamMode input = StreamMode::Null;
  StreamMode output = StreamMode::Null;
  StreamMode errors = StreamMode::Null;
};

namespace detail {
struct ChildState;
}

// A started child. The program reaps every child it starts (a watcher collects its exit), so
// dropping this object leaves no zombie behind and never ends the child.
class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  ProcessIdentity Id() const { return id_; }
  std::uint32_t Pid() const { return id_.pid; }
  std::uint64_t Created() const { return id_.created; }

  // The parent's pipe ends, for streams started with StreamMode::Pipe.
  UniqueFd& Input() { return input_; }
  UniqueFd& Output() { return output_; }
  UniqueFd& Errors() { return errors_; }

  // The exit code once the child has ended: its exit status, or 128 + the signal that ended it.
  std::optional<int> ExitCode() const;
  bool Running() const { return !ExitCode().has_value(); }
  // Waits for the end; the context's error when it ends first (the child keeps running).
  Result<int> Wait(const Context& ctx) const;
  int Wait() const;
  // Ends the child at once (SIGKILL); nothing when it has already ended.
  void Kill() const;

 private:
  friend Result<Process> Start(const StartOptions&);
  ProcessIdentity id_;
  std::shared_ptr<detail::ChildState> state_;
  UniqueFd input_, output_, errors_;
};

// Starts a hidden child with its identity. When the identity cannot be read (the child ended at
// once), the child is still reaped and that failure is returned.
Result<Process> Start(const StartOptions& options);
// The short form: no streams, arguments verbatim.
Result<Process> Start(const std::filesystem::path& program, const std::filesystem::path& workingFolder,
                      const std::vector<std::string>& args);

// One running process of the system.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint64_t created = 0;
};
// The processes of the system (those that ended meanwhile are left out).
Result<std::vector<ProcessEntry>> ListProcesses();

// Ends the process and every process below it at once, as `taskkill /T /F` does. A process
// that no longer runs with `created` is success (nothing is touched). Fails with
// "Не удалось завершить процесс" when one of them could not be ended.
Status EndProcessTree(std::uint32_t pid, std::uint64_t created);

// The absolute path of `name` found in PATH; empty when there is none.
std::filesystem::path FindProgram(std::string_view name);

}  // namespace kestrova::platform
