/*
 * Hands a study's stored file to a program outside the page, either the one the system associates
 * with its type or one picked through Open-with. Both bound calls first hold off local opening,
 * then pass the account gate, then get a path, and only then reach the platform. For a plain
 * attachment the path comes from the study itself; for one stored as a folder, a recursive walk
 * collects candidates, and a fixed order of cases picks one or asks the user. A chosen path passes
 * the same final check whichever way it was found.
 */
#include "app/documents/attachments.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

#include "app/library/sharing.h"
#include "app/library/layout.h"
#include "app/shell/reply.h"
#include "app/viewer/local_open.h"
#include "core/archive.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "platform/documents.h"
#include "platform/folders.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Entries are lower case with the dot, since they are compared with core::LowerExtension. Keep the
// array size equal to the list: a larger size would add empty entries, and an empty extension
// would then match.
constexpr std::array<std::string_view, 17> kOpenable = {".7z",  ".rar", ".zip", ".pdf",  ".doc", ".docx",
                                                        ".txt", ".bmp", ".jpg", ".jpeg", ".png", ".tif",
                                                        ".tiff", ".dcm", ".obj", ".ply", ".stl"};
constexpr const char* kOutsideText = "Выберите поддерживаемый файл внутри папки вложения";
constexpr const char* kUnavailableText = "Файл недоступен. Проверьте диск";

Result<core::Study> gate(App& app, const std::string& key, const AttachmentOpenOptions& options) {
  return options.ownStudy ? options.ownStudy(app, key) : ownStudy(*app.library, key);
}

Result<fs::path> finalCheck(const fs::path& folder, const fs::path& path) {
  // Normalising first removes ".." by text alone: with folder /lib/a, the path /lib/a/../b/x.pdf
  // becomes /lib/b/x.pdf and is refused as outside. This matters most for a dialog choice, which
  // may lie anywhere.
  const fs::path clean = path.lexically_normal();
  const fs::path relative = clean.lexically_relative(folder.lexically_normal());
  if (!core::Within(folder, clean) || relative.empty() || !openableAttachment(core::Utf8Of(clean.filename())))
    return Fail(Error(kOutsideText));
  if (auto name = core::SafeArchiveName(core::GenericUtf8Of(relative)); !name) return Fail(name.error());
  if (auto s = core::NoLinks(clean); !s) return Fail(s.error());
  auto there = core::Fs().EntryStatus(clean);
  // A failed lookup and a missing file give the same answer, because to the user both mean that
  // the file cannot be reached.
  if (!there || !there->exists || there->isDir || there->isSymlink || there->isReparse)
    return Fail(Error(kUnavailableText));
  auto info = platform::LookAt(clean);
  if (!info || !info->exists || !info->info.regular) return Fail(Error(kUnavailableText));
  return clean;
}

// Filled by one walk: a PDF goes into both lists, so one PDF beside three images gives 1 in pdfs
// and 4 in openable.
struct found {
  std::vector<fs::path> openable;
  std::vector<fs::path> pdfs;
};

// Dot-named entries are the program's own (markers, work files) and are never offered.
Status walk(const fs::path& folder, found& out) {
  auto names = core::Fs().List(folder);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    if (core::Utf8Of(name).starts_with('.')) continue;
    const fs::path entry = folder / name;
    // A refused link ends the whole walk with an error instead of being skipped, so no choice is
    // made from a partly read folder.
    if (auto s = core::NoLinks(entry); !s) return s;
    auto st = core::Fs().EntryStatus(entry);
    if (!st) return Fail(st.error());
    // Folders are entered before the extension test, so a folder named "scan.pdf" is searched and
    // not offered as a file.
    if (st->isDir) {
      if (auto s = walk(entry, out); !s) return s;
      continue;
    }
    auto info = platform::LookAt(entry);
    if (!info) return Fail(info.error());
    if (!info->exists || !info->info.regular || !openableAttachment(core::Utf8Of(name))) continue;
    out.openable.push_back(entry);
    if (core::LowerExtension(core::Utf8Of(name)) == ".pdf") out.pdfs.push_back(entry);
  }
  return Ok();
}

}  // namespace

bool openableAttachment(const std::string& name) {
  const std::string ext = core::LowerExtension(name);
  return std::find(kOpenable.begin(), kOpenable.end(), ext) != kOpenable.end();
}

Result<fs::path> attachmentOpenPath(const AttachmentPickFunc& pick, const core::Study& study) {
  if (study.attachment.empty()) return Fail(Error("Для КТ используйте кнопку «Открыть КТ»"));
  const fs::path folder = core::PathFromUtf8(study.path);
  if (study.attachment != "folder") {
    auto path = safeAttachmentPath(folder, study.attachment);
    if (!path) return Fail(path.error());
    return finalCheck(folder, *path);
  }
  if (auto s = core::NoLinks(folder); !s) return Fail(s.error());
  found files;
  if (auto s = walk(folder, files); !s) return Fail(s.error());
  fs::path chosen;
  // The order of cases decides: a single PDF wins even among several images, while two PDFs fall
  // through to the dialog because openable then holds at least 2.
  if (files.pdfs.size() == 1) {
    chosen = files.pdfs.front();
  } else if (files.openable.size() == 1) {
    chosen = files.openable.front();
  } else if (files.openable.size() >= 2) {
    auto picked = pick ? pick(folder) : Result<fs::path>(fs::path());
    if (!picked) return Fail(picked.error());
    // A cancelled choice must return before finalCheck, which would report the empty path as an
    // error.
    if (picked->empty()) return fs::path();
    chosen = *picked;
  } else {
    return Fail(Error("Не найден файл для открытия. Посмотрите содержимое через «Открыть папку»"));
  }
  return finalCheck(folder, chosen);
}

Result<Json> OpenStudyFile(App& app, const std::string& key, const AttachmentOpenOptions& options) {
  auto opening = HoldOffLocalOpen(app);
  if (!opening) return Fail(opening.error());
  auto study = gate(app, key, options);
  if (!study) return Fail(study.error());
  AttachmentPickFunc pick = options.pick;
  // Without a dialog in the app the default pick returns an empty path, which counts as a
  // cancelled choice.
  if (!pick)
    pick = [&app](const fs::path& folder) -> Result<fs::path> {
      if (!app.openFile) return fs::path();
      auto chosen = app.openFile("Открыть файл вложения", folder);
      return chosen ? *chosen : fs::path();
    };
  auto path = attachmentOpenPath(pick, *study);
  if (!path) return Fail(path.error());
  // Cancelling and opening both reply null, so the page sees no difference between them.
  if (path->empty()) return Json(nullptr);
  auto opened = options.openPath ? options.openPath(*path) : platform::OpenPath(*path);
  if (!opened)
    return Fail(Error("Не удалось открыть файл. Выберите приложение для этого формата в настройках Windows")
                      .WithCause(opened.error()));
  return Json(nullptr);
}

Result<Json> OpenStudyImageWith(App& app, const std::string& key, const AttachmentOpenOptions& options) {
  auto opening = HoldOffLocalOpen(app);
  if (!opening) return Fail(opening.error());
  auto study = gate(app, key, options);
  if (!study) return Fail(study.error());
  if (!options.studyImagePath) return Fail(Error("Открытие изображений в выбранной программе недоступно"));
  auto image = options.studyImagePath(*study);
  if (!image) return Fail(image.error());
  if (auto s = options.openWith ? options.openWith(*image) : platform::OpenFileWith(*image); !s) return Fail(s.error());
  return Json(nullptr);
}

Status RegisterAttachmentOpen(App& app, webview::Bindings& table, AttachmentOpenOptions options) {
  // Both handlers share one constant copy of the options, which lives as long as either of them.
  // The app is captured by reference and must outlive the table.
  auto shared = std::make_shared<const AttachmentOpenOptions>(std::move(options));
  if (auto s = table.Bind("OpenStudyFile", Replying([&app, shared](const std::string& key) {
                            return OpenStudyFile(app, key, *shared);
                          }));
      !s)
    return s;
  return table.Bind("OpenStudyImageWith",
                    Replying([&app, shared](const std::string& key) { return OpenStudyImageWith(app, key, *shared); }));
}

}  // namespace kestrova
