/*
 * Runs one disc action in a process of its own and reports it as event lines. discWorkerMain
 * checks that the parent is alive, starts the watch on it, reads the request and hands it to Run,
 * which decodes it, calls execute and writes the result event last. A scan looks for studies on a
 * drive; the other actions first verify the request. Run's event is passed down by reference, so
 * what a scan had filled in before it failed is still sent with the error.
 */
#include "optical/worker.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "optical/disc.h"
#include "platform/process.h"

namespace kestrova::optical {

namespace {

// A decimal unsigned number of exactly this width: no sign, no blanks, no overflow.
template <typename T>
bool parseUnsigned(std::string_view s, T& out) {
  if (s.empty() || s.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const unsigned long long next = v * 10 + static_cast<unsigned>(c - '0');
    // Unsigned arithmetic wraps, and dividing back shows it: the last digit of
    // 18446744073709551616 wraps `next` to 0, and 0 / 10 is not 1844674407370955161.
    if (next / 10 != v) return false;
    v = next;
  }
  if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(v);
  return true;
}

Event progressEvent() { return Event{.kind = "progress"}; }

Status sameDisc(const Request& request) {
  auto media = Media(request.drive);
  // A drive that cannot be read counts as a changed disc too.
  if (!media || *media != request.media) return Fail(Error("Диск извлечён или заменён. Копия не добавлена"));
  return Ok();
}

Result<Event> scan(const Request& request, const EventWriter& write, Event& ev) {
  auto drives = Drives();
  if (!drives) return Fail(drives.error());
  ev.drives = *drives;
  if (drives->empty()) return Fail(Error("Дисковод не найден"));
  std::string drive = request.drive;
  // A single drive is taken without asking. With two or more, the scan ends in success with only
  // `drives` filled.
  if (drive.empty()) {
    if (drives->size() != 1) return ev;  // the user chooses
    drive = drives->front();
  }
  ev.drive = drive;
  auto media = Media(drive);
  if (!media) return Fail(media.error());
  ev.media = *media;
  write(progressEvent());
  auto [studies, walked] = Scan(drive, [&] { write(progressEvent()); });
  // Stored before `walked` is checked, so the studies found up to a read error go out with it.
  ev.studies = std::move(studies);
  if (!walked) {
    if (walked.error().Kind() == ErrorKind::Invalid) return Fail(walked.error());
    return Fail(Error::Wrap("Ошибка чтения: ", walked.error()));
  }
  // A disc swapped during the walk would leave studies listed under the wrong media. This comes
  // before the empty check so that a removed disc is not reported as one without studies.
  auto again = Media(drive);
  if (!again || *again != ev.media) return Fail(Error("Диск извлечён или заменён. Повторите проверку"));
  if (ev.studies.empty()) return Fail(Error("КТ не найден"));
  return ev;
}

}  // namespace

Result<Event> execute(const Request& request, const EventWriter& write, Event& ev) {
  if (request.action == "scan") return scan(request, write, ev);
  if (request.action != "verify" && request.action != "hash" && request.action != "copy")
    return Fail(Error("Неизвестная операция с диском"));
  if (auto st = Verify(request); !st) return Fail(st.error());
  write(progressEvent());
  if (request.action == "verify") return ev;
  const Progress report = [&](std::int64_t done, std::int64_t total) {
    write(Event{.kind = "progress", .done = done, .total = total});
  };
  auto digest = request.action == "hash" ? Fingerprint(report, request) : Copy(report, request);
  if (!digest) return Fail(digest.error());
  // The digest is set only after this check, so a disc changed during the work gives an error and
  // no digest.
  if (auto st = sameDisc(request); !st) return Fail(st.error());
  ev.digest = *digest;
  return ev;
}

int Run(std::string_view input, const EventWriter& write) {
  Event result;
  Status outcome = Ok();
  if (auto json = DecodeFirst(input); !json) {
    outcome = Fail(json.error());
  } else if (auto request = RequestFromJson(*json); !request) {
    outcome = Fail(request.error());
  } else if (auto done = execute(*request, write, result); !done) {
    outcome = Fail(done.error());
  } else {
    result = std::move(*done);
  }
  // Set after the branches because the move above replaces the whole event, whose kind execute
  // leaves empty.
  result.kind = "result";
  if (!outcome) result.error = outcome.error().Message();
  write(result);
  return outcome ? 0 : 1;
}

int discWorkerMain(const std::vector<std::string>& args) {
  // The creation time goes with the id because the system can give the id of an ended process to a
  // new one.
  platform::ProcessIdentity parent;
  if (args.size() != 2 || !parseUnsigned(args[0], parent.pid) || !parseUnsigned(args[1], parent.created)) return 2;
  if (!platform::Alive(parent)) return 2;
  // The parent's end ends the worker at once: a stuck read never outlives the application.
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // _Exit skips destructors and exit handlers, which could wait on the read that is stuck.
      if (!platform::Alive(parent)) std::_Exit(2);
    }
  }).detach();
  auto input = platform::ReadAll(platform::StandardInput(), kRequestLimit);
  const EventWriter write = [](const Event& e) {
    const std::string line = Encode(ToJson(e)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Output to a pipe is otherwise held back in blocks, and the parent's inactivity timer needs
    // each progress line as it happens.
    std::fflush(stdout);
  };
  if (!input) {
    write(Event{.kind = "result", .error = input.error().Message()});
    return 1;
  }
  return Run(*input, write);
}

}  // namespace kestrova::optical
