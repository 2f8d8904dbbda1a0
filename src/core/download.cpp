/*
 * Brings one package into a partial file over HTTP and accepts it only after hashing the whole
 * file. Download checks the sizes and the path, takes the partial file's length as the starting
 * offset and runs one transfer if bytes are missing. Within it the fetcher calls onReply, which
 * opens the file and starts the idle timer, and then onData, which writes the pieces. The count
 * have_ ties these together: it sets the requested range, the reply checks, the overrun limit and
 * the final length test.
 */
#include "core/download.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/archive.h"
#include "core/crypto.h"
#include "core/download_reply.h"
#include "core/file_system.h"
#include "core/files.h"

namespace kestrova::core {
namespace fs = std::filesystem;
namespace {

Error invalidDownload() { return Error::Invalid("Некорректные сведения о загрузке").WithReason("invalid_download"); }
Error interrupted() {
  return Error("Загрузка прервана; её можно продолжить", ErrorKind::Network).WithReason("download_interrupted");
}

// Cancels the request when no byte has arrived for the limit; restarted by every piece.
class idleTimer {
 public:
  idleTimer(std::chrono::milliseconds limit, CancelFunc cancel)
      : limit_(limit), cancel_(std::move(cancel)), deadline_(std::chrono::steady_clock::now() + limit) {
    // Started in the body, once every member is constructed, because run() uses the mutex, the
    // deadline and the stop flag at once.
    thread_ = std::thread([this] { run(); });
  }
  ~idleTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Does not wake the thread. With a 90 s limit and a byte at 60 s, run() wakes at 90 s, finds the
  // deadline moved to 150 s and waits again.
  void Restart() {
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // A copy, because Restart() may change deadline_ while the wait has released the mutex.
      const auto deadline = deadline_;
      if (cv_.wait_until(lock, deadline, [&] { return stop_; })) return;
      if (deadline_ <= std::chrono::steady_clock::now()) {
        // The callback runs without the mutex, so it cannot block Restart() or the destructor's
        // locking.
        lock.unlock();
        cancel_();
        return;
      }
    }
  }
  std::chrono::milliseconds limit_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool stop_ = false;
  std::thread thread_;
};

// One transfer attempt: the request, the checks of the reply and the body into the file.
class transfer {
 public:
  transfer(const Context& ctx, const fs::path& path, const std::function<void(std::int64_t)>& progress,
           const Package& pkg, const DownloadOptions& options, std::int64_t have)
      : ctx_(ctx), path_(path), progress_(progress), pkg_(pkg), options_(options), have_(have) {}

  Status Run(Fetcher& fetch) {
    auto [reqCtx, cancel] = ctx_.WithCancel();
    reqCtx_ = reqCtx;
    cancel_ = cancel;
    FetchRequest req;
    req.url = pkg_.url;
    // Offsets, Content-Length and the hash all count the file's plain bytes, so a compressed body
    // would fit none of them.
    req.headers.emplace_back("Accept-Encoding", "identity");
    // With 1000 bytes on disk this asks for "bytes=1000-". If-Range makes a server whose file has
    // another tag answer 200 with the whole file instead of a mismatched tail.
    if (have_ > 0) {
      req.headers.emplace_back("Range", fmt::format("bytes={}-", have_));
      req.headers.emplace_back("If-Range", "\"" + pkg_.sha256 + "\"");
    }
    req.idleLimit = options_.idleLimit;
    FetchHandler handler;
    handler.onReply = [this](const FetchReply& reply) { return keep(onReply(reply)); };
    handler.onData = [this](std::span<const std::byte> data) -> Status {
      // Returned without keep(), so a cancellation is not recorded as this class's own error and
      // is sorted out after Fetch returns.
      if (auto st = reqCtx_.Err(); !st) return st;
      return keep(onData(data));
    };
    Status fetched = fetch.Fetch(reqCtx, req, handler);
    // Joins the timer thread first, so the state read next is final; cancel() must come after that
    // read, or every transfer would look stalled.
    timer_.reset();
    const bool stalled = reqCtx.Done();  // only the idle timer cancels the request itself
    cancel();

    Status result = Ok();
    // The order decides the meaning: an error of our own callbacks comes first, then a failure
    // before any reply, then the caller's cancellation, then a stall, and last a cut connection.
    if (own_) {
      result = Fail(*own_);
    } else if (!fetched) {
      const Error& err = fetched.error();
      if (!replied_) {
        result = fetched;
      } else if (auto outer = ctx_.Err(); !outer) {
        result = outer;
      } else if (stalled || (err.Kind() == ErrorKind::Deadline && err.Reason() == "stalled")) {
        // A stall becomes a cancellation, which the job runner turns into a pause.
        result = Fail(Error::Cancelled().WithReason("stalled").WithCause(err));
      } else if (have_ < pkg_.bytes) {
        // The connection ended before the body did; the bytes on disk let the next attempt resume.
        result = Fail(interrupted().WithCause(err));
      } else {
        result = fetched;
      }
    }
    // The file is closed on every outcome but synced only on success, and a close error counts
    // only if nothing failed earlier.
    if (file_) {
      if (result) result = file_->Sync();
      Status closed = file_->Close();
      if (result && !closed) result = closed;
    }
    if (!result) return result;
    // A fetch can succeed with a short body, for example when a 206 range ends early.
    if (have_ != pkg_.bytes) return Fail(interrupted());
    return Ok();
  }

 private:
  Status keep(Status st) {
    if (!st && !own_) own_ = st.error();
    return st;
  }

  // All header checks come before OpenForWrite, which cuts the file to have_, so a refused reply
  // leaves the partial file untouched.
  Status onReply(const FetchReply& reply) {
    replied_ = true;
    if (reply.status == 200) {
      // A 200 carries the file from its first byte, so the old partial content is cut away when
      // the file is opened.
      have_ = 0;
    } else if (reply.status == 206) {
      if (!RangeContinues(reply.Header("Content-Range"), have_, pkg_.bytes))
        return Fail(Error::Invalid("Сервер вернул другой диапазон файла").WithReason("download_range"));
    } else {
      return Fail(Error(fmt::format("Загрузка недоступна (HTTP {})", reply.status)).WithReason("download_status"));
    }
    if (!SamePackageTag(reply.Header("ETag"), pkg_.sha256))
      return Fail(Error::Invalid("Файл на сервере изменился. Обновите сведения перед загрузкой")
                      .WithReason("download_changed"));
    const std::string length = reply.Header("Content-Length");
    std::int64_t n = 0;
    // The header may be absent; if present it must equal the rest. For a 5000-byte package with
    // 2000 on disk that is 3000.
    if (!length.empty() && (!ParseByteCount(length, n) || n != pkg_.bytes - have_))
      return Fail(Error::Invalid("Размер ответа не соответствует файлу").WithReason("download_length"));
    auto file = Fs().OpenForWrite(path_, static_cast<std::uint64_t>(have_), 0600);
    if (!file) return Fail(file.error());
    file_ = std::move(*file);
    timer_.emplace(options_.idleLimit, cancel_);
    return Ok();
  }

  Status onData(std::span<const std::byte> data) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), options_.pieceSize);
      if (timer_) timer_->Restart();
      auto piece = data.first(n);
      data = data.subspan(n);
      // With 1000 bytes expected, 900 held and a 256-byte piece, 100 bytes are written before the
      // refusal. The file is then full, so the next Download goes straight to the hash.
      if (have_ + static_cast<std::int64_t>(n) > pkg_.bytes) {
        // Keep what belongs to the package, refuse the rest.
        const auto fits = static_cast<std::size_t>(pkg_.bytes - have_);
        if (fits > 0) {
          if (auto st = write(piece.first(fits)); !st) return st;
        }
        return Fail(Error::Invalid("Сервер передал лишние данные").WithReason("download_overrun"));
      }
      if (auto st = write(piece); !st) return st;
    }
    return Ok();
  }

  Status write(std::span<const std::byte> piece) {
    if (auto st = file_->Write(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size())); !st)
      return st;
    // Grows only after a successful write, so progress reports the total on disk, resumed bytes
    // included.
    have_ += static_cast<std::int64_t>(piece.size());
    if (progress_) progress_(have_);
    return Ok();
  }

  const Context& ctx_;
  const fs::path& path_;
  const std::function<void(std::int64_t)>& progress_;
  const Package& pkg_;
  const DownloadOptions& options_;
  std::int64_t have_;
  Context reqCtx_ = Context::Background();
  CancelFunc cancel_;
  bool replied_ = false;
  std::optional<Error> own_;
  std::unique_ptr<WritableFile> file_;
  std::optional<idleTimer> timer_;
};

// Hashes from the disk, which also covers bytes left by earlier attempts. A mismatch leaves the
// file in place, so repeating the call fails again until it is removed.
Status verifyHash(const Context& ctx, const fs::path& path, const std::string& want) {
  auto file = HashFile(ctx, path, {.what = "загруженный файл"});
  if (!file) return Fail(std::move(file.error()));
  if (file->sha256 != want)
    return Fail(Error::Invalid("Контрольная сумма не совпала. Отмените загрузку и скачайте файл заново")
                    .WithReason("download_checksum"));
  return Ok();
}

}  // namespace

Status Download(const Context& ctx, const fs::path& path, Fetcher& fetch,
                const std::function<void(std::int64_t)>& progress, const Package& pkg,
                const DownloadOptions& options) {
  if (pkg.bytes < 1 || pkg.bytes > kMaxPackageBytes || !ValidPackageHash(pkg.sha256)) return Fail(invalidDownload());
  if (auto st = NoLinks(path); !st) return st;
  if (auto st = Fs().CreateFolders(path.parent_path(), 0700); !st) return st;
  std::int64_t have = 0;
  // A missing entry, a failed status or anything but a regular file counts as zero bytes held.
  if (auto st = Fs().EntryStatus(path); st && st->isRegular) have = static_cast<std::int64_t>(st->size);
  if (have > pkg.bytes)
    return Fail(Error::Invalid("Временный файл превышает ожидаемый размер; отмените загрузку")
                    .WithReason("download_oversize"));
  if (have < pkg.bytes) {
    transfer t(ctx, path, progress, pkg, options, have);
    if (auto st = t.Run(fetch); !st) return st;
  }
  return verifyHash(ctx, path, pkg.sha256);
}

Status CheckSpace(std::uint64_t free, std::int64_t bytes, std::int64_t expanded, std::int64_t have) {
  if (bytes < 0 || bytes > kMaxPackageBytes || expanded < 1 || expanded > kMaxPackageBytes || have < 0 || have > bytes)
    return Fail(Error::Invalid("Некорректный размер файла").WithReason("invalid_size"));
  // The bounds above keep the sum within 258 GiB, so it cannot overflow. A 10 GiB package with 4
  // GiB held and 20 GiB unpacked needs 20 + 6 + 2 = 28 GiB.
  const auto need = static_cast<std::uint64_t>(expanded + (bytes - have) + kSpaceReserve);
  if (free >= need) return Ok();
  constexpr double gib = 1024.0 * 1024.0 * 1024.0;
  return Fail(Error(fmt::format("Недостаточно места: нужно {:.2f} ГиБ, доступно {:.2f} ГиБ", need / gib, free / gib))
                  .WithReason("no_space"));
}

}  // namespace kestrova::core
