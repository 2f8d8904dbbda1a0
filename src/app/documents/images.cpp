/*
 * Runs the image editor's session and delivers its pictures. PrepareStudyImage checks the study
 * and stores a lease with a random token, and the address it returns carries that token.
 * serveImage takes the address apart, has routeFile compare the token and account with the lease,
 * and sends the original or a saved copy. The lease and the editor's flags are guarded by `mu`,
 * while `renderMu` lets one picture at a time be decoded for re-encoding.
 */
#include "app/documents/images.h"

#include <cctype>
#include <mutex>

#include "app/library/signed_in.h"
#include "app/documents/image_copies.h"
#include "app/documents/pdf.h"
#include "app/library/sharing.h"
#include "app/shell/reply.h"
#include "app/shell/exit.h"
#include "app/viewer/local_open.h"
#include "core/crypto.h"
#include "core/paths.h"
#include "core/study_image.h"
#include "core/url_query.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;


webview::SchemeResponse abandonedAnswer() {
  webview::SchemeResponse r;
  r.unanswered = true;
  return r;
}

// 405 is the HTTP status for a method that is not allowed; serveImage answers GET and HEAD only.
webview::SchemeResponse methodRefused() {
  webview::SchemeResponse r;
  r.status = 405;
  r.contentType = "text/plain; charset=utf-8";
  addMediaHeaders(r);
  return r;
}

// The picture file of a route request: the original or a saved copy, after every check.
Result<fs::path> routeFile(App& app, std::string_view token, std::string_view which) {
  studyLease lease;
  {
    // The lease is copied and the lock dropped at once, so the file checks below do not hold up
    // the session.
    std::lock_guard lock(app.image->mu);
    lease = app.image->lease;
  }
  // The length test also refuses everything while no lease is held, since the token is then empty.
  if (lease.Token.size() != 32 || lease.Token != token) return Fail(Error("refused"));
  const core::Library library = app.Store().Snapshot();
  // A lease belongs to the account that opened it; after a change of account its token no longer
  // opens anything.
  if (!library.account || library.account->Key() != lease.Owner) return Fail(Error("refused"));
  auto study = localImageStudy(app, lease.Key);
  if (!study) return Fail(std::move(study.error()));
  auto original = imagePath(*study);
  if (!original) return Fail(std::move(original.error()));
  if (which == "original") return *original;
  auto folder = imageEditsDir(false, *study);
  if (!folder) return Fail(std::move(folder.error()));
  auto record = readImageEdit(*folder, std::string(which));
  if (!record) return Fail(std::move(record.error()));
  return imageEditPath(*folder, *record);
}

}  // namespace

// A zero in either side asks for the full size with no fitting.
Result<std::string> encodeImagePNG(const core::ByteSource& bytes, std::uint32_t maxW, std::uint32_t maxH) {
  if (maxW == 0 || maxH == 0) {
    auto picture = core::DecodeImage(bytes);
    if (!picture) return Fail(std::move(picture.error()));
    return core::EncodePNG(*picture);
  }
  // The box is fitted to the picture's own size; the decoder may then give a smaller picture
  // that still covers the box, which the redraw brings to the exact size.
  auto size = core::ReadImageSize(bytes);
  if (!size) return Fail(std::move(size.error()));
  const auto fitted = core::FitSize(*size, maxW, maxH);
  auto picture = core::DecodeImageAtLeast(bytes, fitted);
  if (!picture) return Fail(std::move(picture.error()));
  // Resampling is skipped when the decoder already gave the exact size.
  if (fitted.width != picture->width || fitted.height != picture->height) *picture = core::Resample(*picture, fitted);
  return core::EncodePNG(*picture);
}

// The lease is stored last, so a failed check leaves the earlier lease and its token working.
// Success replaces that lease, and the old token is refused from then on.
Result<Json> PrepareStudyImage(App& app, const std::string& key, const ImageOptions& options) {
  auto opening = HoldOffLocalOpen(app);
  if (!opening) return Fail(opening.error());
  auto study = options.ownStudy ? options.ownStudy(app, key) : ownStudy(*app.library, key);
  if (!study) return Fail(study.error());
  if (auto path = imagePath(*study); !path) return Fail(path.error());
  auto items = imageEdits(*study);
  if (!items) return Fail(items.error());
  const core::Library library = app.Store().Snapshot();
  // This must come before the next line, which reads the account without testing it.
  if (auto signedIn = requireSignedIn(library); !signedIn) return Fail(signedIn.error());
  studyLease lease{core::RandomID(), key, library.account->Key()};
  {
    std::lock_guard lock(app.image->mu);
    app.image->lease = lease;
    app.image->dirty = false;
  }
  return Json{{"token", lease.Token},
                        {"url", kLocalImagePrefix + lease.Token + "/original"},
                        {"items", ToJson(*items)}};
}

Result<Json> CloseStudyImage(App& app, const std::string& token) {
  std::lock_guard lock(app.image->mu);
  // A token that is not the current one changes nothing and is no error, so a late close from an
  // earlier image cannot drop the lease of a newer one.
  if (!app.image->lease.Token.empty() && token == app.image->lease.Token) {
    app.image->lease = studyLease{};
    app.image->dirty = false;
  }
  return Json(nullptr);
}

Result<Json> SetImageEditorOpen(App& app, bool open, const ImageOptions& options) {
  // Before the flag: the capture takes the session lock itself and skips while the editor is open.
  if (open) {
    if (options.rememberMainWindow)
      options.rememberMainWindow(app);
    else
      rememberMainWindow(app);
  }
  std::lock_guard lock(app.image->mu);
  app.image->editorOpen = open;
  return Json(nullptr);
}

Result<Json> SetImageEditorDirty(App& app, const std::string& token, bool dirty) {
  std::lock_guard lock(app.image->mu);
  // The flag follows only the image now leased; a late report for an earlier one is ignored.
  if (!token.empty() && token == app.image->lease.Token) app.image->dirty = dirty;
  return Json(nullptr);
}

// The preview goes by the study's key and needs no lease, so it leaves the editor's session
// untouched.
Result<Json> StudyImagePreview(App& app, const std::string& key) {
  auto study = localImageStudy(app, key);
  if (!study) return Fail(study.error());
  auto path = imagePath(*study);
  if (!path) return Fail(path.error());
  auto file = platform::ReadOnlyFile::Open(*path);
  if (!file) return Fail(file.error());
  auto info = file->Info();
  if (!info) return Fail(info.error());
  Result<std::string> png = Fail(Error("Изображение недоступно"));
  {
    // The lock covers the decoding and encoding only; the Base64 step runs after it is released.
    std::lock_guard render(app.image->renderMu);
    png = encodeImagePNG(imageFileSource(*file, info->size), kCardPreviewWidth, kCardPreviewHeight);
  }
  if (!png) return Fail(png.error());
  return Json("data:image/png;base64," + core::Base64Encode(*png));
}

webview::SchemeResponse serveImage(App& app, const webview::SchemeRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return methodRefused();
  const std::string_view prefix = kLocalImagePrefix;
  std::string_view rest = std::string_view(request.path);
  if (!rest.starts_with(prefix)) return mediaRefusal();
  rest.remove_prefix(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return mediaRefusal();
  const std::string_view token = rest.substr(0, slash);
  const std::string_view which = rest.substr(slash + 1);
  // What follows the prefix must be "<token>/original" or "<token>/<copy id>". Both parts are
  // checked before they reach the lease or a file name, so a further slash or a ".." is refused
  // here.
  if (!core::IsHexID(token) || (which != "original" && !core::IsHexID(which))) return mediaRefusal();

  auto path = routeFile(app, token, which);
  if (!path) return mediaRefusal();
  auto file = platform::ReadOnlyFile::Open(*path);
  if (!file) return mediaRefusal();
  auto info = file->Info();
  // imagePath has limited the original only, and a saved copy was checked just by its record and
  // name, so size and pixels are tested here for both.
  if (!info || !info->regular || info->size > core::kImageEditorMaxBytes) return mediaRefusal();
  auto size = imageFileSize(*file);
  if (!size || std::uint64_t(size->width) * size->height > core::kImageEditorMaxPixels) return mediaRefusal();

  const auto thumb = core::FirstQueryValue(request.query, "thumb");
  const bool thumbnail = thumb && *thumb == "1";
  const std::string ext = core::LowerExtension(core::Utf8Of(*path));
  // A PNG or JPEG at full size is sent from the file as it is. Thumbnails and other formats go on
  // to be re-encoded as PNG.
  if (!thumbnail && (ext == ".png" || ext == ".jpg" || ext == ".jpeg"))
    return serveSeekable(request, std::move(*file), *info, ext == ".png" ? "image/png" : "image/jpeg", {});

  webview::SchemeResponse r;
  r.contentType = "image/png";
  addMediaHeaders(r);
  // HEAD gets its headers without waiting for the lock or decoding anything.
  if (request.method == "HEAD") return r;
  // One picture decoded for re-encoding at a time bounds the memory of the whole process.
  std::lock_guard render(app.image->renderMu);
  // The wait for the lock may be long, so the request is asked again before work starts on an
  // answer nobody wants.
  if (request.abandoned && request.abandoned()) return abandonedAnswer();
  // Read from the file as the decoder asks: no copy of the whole file is held.
  const imageFileSource source(*file, info->size);
  auto png = thumbnail ? encodeImagePNG(source, kThumbnailWidth, kThumbnailHeight) : encodeImagePNG(source, 0, 0);
  if (!png) return mediaRefusal();
  r.body = std::move(*png);
  return r;
}

Status RegisterImages(App& app, webview::Bindings& table, ImageOptions options) {
  // The handlers run after this function has returned, so they share ownership of the options;
  // `app` is held by reference and must outlive them.
  auto shared = std::make_shared<const ImageOptions>(std::move(options));
  if (auto s = table.Bind("PrepareStudyImage", Replying([&app, shared](const std::string& key) {
                            return PrepareStudyImage(app, key, *shared);
                          }));
      !s)
    return s;
  if (auto s = table.Bind("CloseStudyImage",
                          Replying([&app](const std::string& token) { return CloseStudyImage(app, token); }));
      !s)
    return s;
  if (auto s = table.Bind("SetImageEditorOpen",
                          Replying([&app, shared](bool open) { return SetImageEditorOpen(app, open, *shared); }));
      !s)
    return s;
  if (auto s = table.Bind("SetImageEditorDirty", Replying([&app](const std::string& token, bool dirty) {
        return SetImageEditorDirty(app, token, dirty);
      }));
      !s)
    return s;
  return table.Bind("StudyImagePreview",
                    Replying([&app](const std::string& key) { return StudyImagePreview(app, key); }));
}

}  // namespace kestrova
