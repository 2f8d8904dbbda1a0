/*
 * Downloads a component over HTTP into a new file, reporting progress on the way. The reply
 * handler checks status and length before creating the file, then the data handler passes each
 * block to the progress writer. After the transfer the byte count is compared with the announced
 * length, and on failure the partly written file is removed.
 */
#include "prerequisites/download.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

namespace kestrova::prerequisites {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
// With no announced length, progress is reported once per 5 MiB.
constexpr std::int64_t kUnknownSizeStep = 5 * kMiB;
constexpr int kRedirects = 4;

Error requestFailed() {
  return Error("не удалось скачать компонент. Проверьте подключение к интернету и повторите установку");
}
Error unavailable(int status) {
  return Error(
      fmt::format("компонент недоступен на сервере (HTTP {}). Повторите позже или обратитесь в поддержку", status));
}
Error badSize() { return Error("некорректный размер компонента"); }
Error cannotSave() { return Error("не удалось сохранить компонент во временную папку"); }
Error incomplete() {
  return Error("компонент скачан не полностью. Проверьте соединение и свободное место, затем повторите установку");
}

// The announced length: none when absent; a malformed one is refused like a bad size.
Result<std::optional<std::int64_t>> announcedLength(const core::FetchReply& reply) {
  const std::string value = reply.Header("Content-Length");
  if (value.empty()) return std::optional<std::int64_t>();
  std::int64_t n = 0;
  for (char c : value) {
    // Signs, spaces and other non-digits are refused. Testing n before it is multiplied keeps a
    // long run of digits from overflowing it.
    if (c < '0' || c > '9' || n > kMaxComponentBytes) return Fail(badSize());
    n = n * 10 + (c - '0');
  }
  if (n == 0 || n > kMaxComponentBytes) return Fail(badSize());
  return std::optional<std::int64_t>(n);
}

}  // namespace

// Trailing slashes are dropped first, so "host" and "host//" give the same address.
std::string componentAddress(std::string_view origin) {
  std::string base(origin);
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kComponentPath);
}

// Counts a block only once it is written, then reports if a new step was reached. A failed write
// leaves done unchanged.
Status progressWriter::Write(std::span<const std::byte> data) {
  if (auto st = out->Write({reinterpret_cast<const char*>(data.data()), data.size()}); !st) return st;
  done += static_cast<std::int64_t>(data.size());
  if (!report) return Ok();
  if (total > 0) {
    const auto percent = static_cast<int>(std::min<std::int64_t>(done * 100 / total, 100));
    // Reports on crossing a multiple of five: from 4 to 5 percent does (1 > 0), from 5 to 9 does
    // not (1 > 1). A negative last means nothing was reported yet.
    if (last < 0 || percent / 5 > last / 5) {
      last = percent;
      report({std::string(kDownloading), fmt::format("Скачивание: {}%", percent), percent});
    }
  } else if (last < 0 || done / kUnknownSizeStep > last / kUnknownSizeStep) {
    // Here last holds bytes, not a percentage. The two uses do not mix, because total is set
    // before the first block arrives.
    last = done;
    report({std::string(kDownloading), fmt::format("Скачано: {} МБ", done / kMiB), -1});
  }
  return Ok();
}

// On success target holds the complete file. The file is made only after the reply is accepted, so
// a refused reply leaves nothing on disk.
Status download(const Context& ctx, client::HttpTransport& http, const std::string& address, const fs::path& target,
                const reportFunc& report) {
  std::optional<Error> own;  // a failure of ours, as opposed to the request's
  std::unique_ptr<core::WritableFile> file;
  std::optional<std::int64_t> length;
  progressWriter writer;
  writer.report = report;

  core::FetchHandler handler;
  handler.onReply = [&](const core::FetchReply& reply) -> Status {
    if (reply.status != 200) own = unavailable(reply.status);
    if (!own) {
      auto n = announcedLength(reply);
      if (n)
        length = *n;
      else
        own = std::move(n.error());
    }
    if (!own) {
      auto created = core::Fs().CreateNew(target, 0600);
      if (created) {
        file = std::move(*created);
        writer.out = file.get();
        // A total of 0 selects the reports in megabytes.
        writer.total = length.value_or(0);
      } else {
        own = cannotSave().WithCause(std::move(created.error()));
      }
    }
    return own ? Fail(*own) : Ok();
  };
  handler.onData = [&](std::span<const std::byte> data) -> Status {
    // The limit is tested before writing, which also covers replies that announce no length.
    Status st = writer.done + static_cast<std::int64_t>(data.size()) > kMaxComponentBytes ? Fail(incomplete())
                                                                                         : writer.Write(data);
    if (!st) own = incomplete().WithCause(std::move(st.error()));
    return own ? Fail(*own) : Ok();
  };

  client::HttpRequest request;
  request.url = address;
  request.redirects = kRedirects;
  Status result = http.Send(ctx, request, handler);
  if (!result) {
    // Once the reply is in, a broken transfer is an incomplete file.
    if (own)
      result = Fail(*own);
    else
      result = Fail((file ? incomplete() : requestFailed()).WithCause(std::move(result.error())));
  } else if (!file) {
    // The request succeeded but no reply ever reached the handler.
    result = Fail(requestFailed());
  } else if (writer.done == 0 || (length && writer.done != *length)) {
    // An announced 1000 bytes with 990 received ends here. Without a length, only an empty body
    // can be detected.
    result = Fail(incomplete());
  }
  if (file) {
    // A close can reveal a late write failure, but it replaces only a success, never an earlier
    // error.
    if (auto st = file->Close(); !st && result) result = Fail(cannotSave().WithCause(std::move(st.error())));
    // Released before the removal, since Windows may refuse to delete an open file. If creation
    // failed, file is null and whatever is at target stays.
    file.reset();
    // The download's own error is the one to report.
    if (!result) (void)core::Fs().Remove(target);
  }
  return result;
}

}  // namespace kestrova::prerequisites
