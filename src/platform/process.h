#pragma once
// Processes known by their identity (id + creation time), and the hidden child processes the
// program starts: no window, no shell, standard streams to the null device or to pipes, reaped
// by the program itself.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kestrova::platform {

inline constexpr std::string_view kProcessEndedText = "Процесс завершён";
inline constexpr std::string_view kProcessInfoText = "Не удалось прочитать сведения о процессе";
inline constexpr std::string_view kProcessReadText = "Не удалось прочитать данные процесса";
inline constexpr std::string_view kProcessWriteText = "Не удалось передать данные процессу";
inline constexpr std::string_view kProgramPathText = "Не удалось определить путь программы";
inline constexpr std::string_view kStartFailedText = "Не удалось запустить программу";
inline constexpr std::string_view kRelativeProgramText = "Не удалось запустить программу: путь программы не полный";
inline constexpr std::string_view kProcessListText = "Не удалось получить список процессов";
inline constexpr std::string_view kProcessNotEndedText = "Не удалось завершить процесс";

// The exit code of a child that Process::Kill ended, the same on every system.
inline constexpr int kKilledExitCode = 128 + 9;

// A process as the program records it: valid only while that very process runs. A process
// that has exited, or another one that got the same id, never matches.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The creation time of a running process. A process that has ended (also one whose exit has
// not been collected yet) or does not exist fails with "Процесс завершён". The value counts
// 100 ns units and stays the same for the life of the process (the creation time as a file time
// on Windows, the start time since boot on Linux).
Result<std::uint64_t> Identity(std::uint32_t pid);
// Identity(pid) succeeds and answers `created`.
bool Alive(std::uint32_t pid, std::uint64_t created);
inline bool Alive(const ProcessIdentity& id) { return Alive(id.pid, id.created); }

std::uint32_t CurrentProcessId();
// This process's identity; it runs, so this only fails when the OS refuses to tell.
Result<ProcessIdentity> CurrentProcess();
// The absolute path of the running program file.
Result<std::filesystem::path> ProgramPath();

// One end of a pipe to or from a child, owned: closed when dropped. The value is the system's
// own (a file descriptor on Linux, a HANDLE on Windows), for the platform layer alone.
class PipeEnd {
 public:
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  PipeEnd() = default;
  explicit PipeEnd(Native handle) : handle_(handle) {}
  ~PipeEnd() { Reset(); }
  PipeEnd(PipeEnd&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}
  PipeEnd& operator=(PipeEnd&& o) noexcept {
    if (this != &o) {
      Reset();
      handle_ = std::exchange(o.handle_, kNone);
    }
    return *this;
  }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  Native Get() const { return handle_; }
  bool Valid() const { return handle_ != kNone; }
  Native Release() { return std::exchange(handle_, kNone); }
  void Reset(Native handle = kNone);

 private:
  Native handle_ = kNone;
};

// Reads what is available up to `max` bytes; an empty answer means end of stream.
Result<std::string> ReadSome(const PipeEnd& pipe, std::size_t max = 65536);
// Reads until end of stream or `max` bytes.
Result<std::string> ReadAll(const PipeEnd& pipe, std::size_t max = 16 << 20);
Status WriteAll(const PipeEnd& pipe, std::string_view data);
// Waits at most `limit` until a read would not block: data or the end of stream is there.
bool WaitReadable(const PipeEnd& pipe, std::chrono::milliseconds limit);
// This process's own standard input, borrowed: it stays open for the life of the process.
const PipeEnd& StandardInput();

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
  // A windowed program (an installer) is told to keep its windows hidden; nothing on Linux.
  bool hideWindow = false;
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
  PipeEnd& Input() { return input_; }
  PipeEnd& Output() { return output_; }
  PipeEnd& Errors() { return errors_; }

  // The exit code once the child has ended: the code it ended with, or the system's code for an
  // end that the child did not choose (each system's file says which).
  std::optional<int> ExitCode() const;
  bool Running() const { return !ExitCode().has_value(); }
  // Waits for the end; the context's error when it ends first (the child keeps running).
  Result<int> Wait(const Context& ctx) const;
  int Wait() const;
  // Ends the child at once, with kKilledExitCode; nothing when it has already ended.
  void Kill() const;

 private:
  friend Result<Process> Start(const StartOptions&);
  ProcessIdentity id_;
  std::shared_ptr<detail::ChildState> state_;
  PipeEnd input_, output_, errors_;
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

// The absolute path of `name` found in PATH (on Windows also with the extensions of PATHEXT);
// empty when there is none.
std::filesystem::path FindProgram(std::string_view name);

// The command line that the rules of Windows programs (CommandLineToArgvW, the C runtime) split
// back into exactly `args`: each argument quoted when it is empty or holds a space, a tab or a
// quote, with backslashes doubled only where they stand before a quote.
std::string QuoteArguments(const std::vector<std::string>& args);

}  // namespace kestrova::platform
