/*
 * Grants the page a token for one local PDF and answers the requests made with it. PrepareStudyPDF
 * checks the study and stores token, study key and account key as the lease in app.pdf; servePDF
 * copies that lease under the mutex and repeats the account, access and file checks against a
 * fresh library snapshot. There is one lease slot, so a new grant replaces the previous one, whose
 * address is then refused. serveSeekable turns an opened file into an answer whose body is read
 * later, while it is sent.
 */
#include "app/documents/pdf.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "app/library/signed_in.h"
#include "app/library/sharing.h"
#include "app/library/layout.h"
#include "app/shell/reply.h"
#include "app/viewer/local_open.h"
#include "core/crypto.h"
#include "core/http_range.h"
#include "core/paths.h"
#include "webview/assets.h"

namespace kestrova {
namespace {

// An open file read at offsets, owned until the answer that reads it has ended.
class openFileSource final : public core::ByteSource {
 public:
  openFileSource(platform::ReadOnlyFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const override {
    // A read at or past the end gives an empty string, which also keeps the subtraction below from
    // wrapping. Other reads are clipped: with size_ 1000, offset 900 and n 200, 100 bytes are
    // asked for.
    if (offset >= size_) return std::string();
    return file_.ReadAt(offset, static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset)));
  }

 private:
  platform::ReadOnlyFile file_;
  std::uint64_t size_;
};

constexpr std::size_t kPDFHeaderArea = 1024;

}  // namespace

Result<platform::ReadOnlyFile> openStudyPDFFile(const core::Study& study) {
  // The extension is compared in lower case, so "scan.PDF" passes as well.
  if (core::LowerExtension(study.attachment) != ".pdf") return Fail(Error("Файл не является PDF-документом"));
  auto path = safeAttachmentPath(core::PathFromUtf8(study.path), study.attachment);
  if (!path) return Fail(path.error());
  auto file = platform::ReadOnlyFile::Open(*path);
  if (!file) return Fail(Error("Документ недоступен. Проверьте диск").WithCause(file.error()));
  auto info = file->Info();
  if (!info || !info->regular) return Fail(Error("Документ недоступен"));
  // Readers look for the header in the first 1024 bytes: web exports and mail gateways may put a
  // byte-order mark or a line break before it.
  auto head = file->Read(kPDFHeaderArea);
  if (!head || head->find("%PDF-") == std::string::npos)
    return Fail(Error("Содержимое файла не соответствует формату PDF"));
  // The header check has moved the read position, and callers are promised a file at its start.
  if (auto s = file->Rewind(); !s) return Fail(s.error());
  return std::move(*file);
}

Result<Json> PrepareStudyPDF(App& app, const std::string& key, const PDFOptions& options) {
  auto opening = HoldOffLocalOpen(app);
  if (!opening) return Fail(opening.error());
  auto study = options.ownStudy ? options.ownStudy(app, key) : ownStudy(*app.library, key);
  if (!study) return Fail(study.error());
  // The file is opened only so that its errors reach the user now; it is closed at once, and
  // servePDF opens it again for each request.
  if (auto file = openStudyPDFFile(*study); !file) return Fail(file.error());
  const core::Library library = app.Store().Snapshot();
  if (auto signedIn = requireSignedIn(library); !signedIn) return Fail(signedIn.error());
  studyLease lease{core::RandomID(), key, library.account->Key()};
  {
    std::lock_guard lock(app.pdf->mu);
    app.pdf->lease = lease;
  }
  return Json{{"token", lease.Token}, {"url", kLocalPDFPrefix + lease.Token}};
}

Result<Json> CloseStudyPDF(App& app, const std::string& token) {
  {
    std::lock_guard lock(app.pdf->mu);
    // The first test keeps an empty token from matching an empty lease. A late close that carries
    // a replaced token changes nothing, so it cannot drop the newer lease.
    if (!app.pdf->lease.Token.empty() && token == app.pdf->lease.Token) app.pdf->lease = studyLease{};
  }
  return Json(nullptr);
}

void addMediaHeaders(webview::SchemeResponse& response) {
  response.headers.emplace_back("Cache-Control", "no-store");
  bool nosniff = false;
  // The header may already be there from the response's maker, and a second copy is not added. The
  // name is compared with its exact case.
  for (const auto& [k, v] : response.headers) nosniff = nosniff || k == "X-Content-Type-Options";
  if (!nosniff) response.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

webview::SchemeResponse mediaRefusal() {
  auto r = webview::NotFoundResponse();
  addMediaHeaders(r);
  return r;
}

webview::SchemeResponse serveSeekable(const webview::SchemeRequest& request, platform::ReadOnlyFile file,
                                      const platform::FileInfo& info, const std::string& contentType,
                                      const std::string& disposition) {
  const auto answer = core::AnswerSeekable(request.method, request.headers, info.size, info.modified);
  webview::SchemeResponse r;
  r.status = answer.status;
  // A 304 describes no content.
  if (answer.status != 304) r.contentType = contentType;
  else r.contentType.clear();
  r.headers = answer.headers;
  // Only answers that describe the file's content, whole (200) or in part (206), carry the
  // disposition.
  if ((answer.status == 200 || answer.status == 206) && !disposition.empty())
    r.headers.emplace_back("Content-Disposition", disposition);
  addMediaHeaders(r);
  if (answer.sendBody && answer.length > 0) {
    // Read in pieces as the answer is sent (the file stays open until then), so that the first
    // byte does not wait for the whole range; a file cut short under it ends the answer early.
    r.source = std::make_shared<openFileSource>(std::move(file), info.size);
    r.offset = answer.offset;
    r.length = answer.length;
  }
  return r;
}

webview::SchemeResponse servePDF(App& app, const webview::SchemeRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    webview::SchemeResponse r;
    r.status = 405;
    r.contentType = "text/plain; charset=utf-8";
    addMediaHeaders(r);
    return r;
  }
  const std::string_view path = request.path;
  const std::string_view prefix = kLocalPDFPrefix;
  if (!path.starts_with(prefix) || !core::IsHexID(path.substr(prefix.size()))) return mediaRefusal();
  const std::string_view token = path.substr(prefix.size());
  studyLease lease;
  {
    std::lock_guard lock(app.pdf->mu);
    // A copy is taken so that the mutex is not held during the library and file work below.
    lease = app.pdf->lease;
  }
  // An empty lease has a token of length 0, so the size test refuses it whatever the request
  // carries.
  if (lease.Token.size() != 32 || lease.Token != token) return mediaRefusal();
  const core::Library library = app.Store().Snapshot();
  // The lease is bound to the account that asked for it: after a switch to another account it
  // serves nothing, even while still stored.
  if (!library.account || library.account->Key() != lease.Owner) return mediaRefusal();
  const core::Study* study = nullptr;
  for (const auto& s : library.studies)
    if (s.key == lease.Key && studyAccessible(library.account, s)) {
      // The pointer leads into the local snapshot, so `library` must live as long as `study` is
      // used.
      study = &s;
      break;
    }
  if (study == nullptr) return mediaRefusal();
  auto file = openStudyPDFFile(*study);
  if (!file) return mediaRefusal();
  auto info = file->Info();
  if (!info) return mediaRefusal();
  return serveSeekable(request, std::move(*file), *info, "application/pdf", "inline; filename=\"document.pdf\"");
}

webview::SchemeResponse App::serveLocalMedia(const webview::SchemeRequest& request) {
  const std::string_view path = request.path;
  // Every path without the image prefix goes to servePDF, which refuses those that lack its own
  // prefix.
  if (path.size() > 12 && path.starts_with(kLocalImagePrefix)) return serveImage(*this, request);
  return servePDF(*this, request);
}

Status RegisterPDF(App& app, webview::Bindings& table, PDFOptions options) {
  // The bound callback runs after this function has returned, so it shares ownership of the
  // options.
  auto shared = std::make_shared<const PDFOptions>(std::move(options));
  if (auto s = table.Bind("PrepareStudyPDF", Replying([&app, shared](const std::string& key) {
                            return PrepareStudyPDF(app, key, *shared);
                          }));
      !s)
    return s;
  return table.Bind("CloseStudyPDF", Replying([&app](const std::string& token) { return CloseStudyPDF(app, token); }));
}

}  // namespace kestrova
