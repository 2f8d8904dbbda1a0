/*
 * Keeps marked-up PNG copies of a study's image in a folder beside it and serves the page's list,
 * save and delete calls. A marker in the folder names the attachment, file id and revision, and
 * imageEditsDir checks it before the folder is listed, written to or removed. Saving and deleting
 * first hold off local opens, then take the session mutex, then check the page's token against the
 * lease. A save writes the picture and then its JSON record, while a deletion removes them in that
 * same order. Listing goes by the records and skips one whose picture is gone.
 */
#include "app/documents/image_session.h"
#include "app/documents/image_copies.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <tuple>


#include "app/documents/image_files.h"
#include "app/library/layout.h"
#include "app/shell/reply.h"
#include "app/viewer/local_open.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/image_codec.h"
#include "core/paths.h"
#include "core/study_image.h"
#include "core/text_encoding.h"
#include "core/timestamp.h"
#include "platform/documents.h"
#include "platform/local_time.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMarkerReadLimit = 4096;
constexpr std::size_t kRecordReadLimit = 8192;
constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxFilenameTitle = 70;
// Room for 48 MiB of PNG in Base64 with its prefix.
constexpr std::size_t kMaxDataURL = 67'108'992;
constexpr std::string_view kPNGDataPrefix = "data:image/png;base64,";

// UTF-8 into code points; a broken sequence is one U+FFFD.
std::u32string decodeUTF8(std::string_view s) {
  // Only one byte is passed over after a failure, so decoding resumes at the very next byte. E2 82
  // 41 gives U+FFFD for E2, another for the stray 82, and then "A".
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length; 0 marks a byte that cannot start a sequence,
    // such as a continuation byte.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The masks drop the length bits, and the loop adds six bits per following byte. D0 A1 starts
    // as 0x10 and becomes 0x10 << 6 | 0x21 = 0x421.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The length is tested against the end of the text first, so the loop below never reads past
    // it.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c >> 6) == 2;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += cp;
    i += len;
  }
  return out;
}

// The reverse of decodeUTF8: 0x421 is below 0x800 and gives 0xC0 | 0x10 = D0, then 0x80 | 0x21 =
// A1.
std::string encodeUTF8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u32string trimWhiteSpace(std::u32string s) {
  auto space = [](char32_t c) { return core::IsWhiteSpace(c); };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && space(s[start])) ++start;
  return s.substr(start);
}

// An error without a system code has only its own message to show.
std::string systemText(const Error& e) {
  return e.Errno() != 0 ? std::system_category().message(e.Errno()) : e.Message();
}

bool openMissing(const Error& e) { return e.Errno() == ENOENT || e.Is(ErrorKind::NotFound); }

// At most `limit` bytes of a file that must not be a link.
Result<std::string> readLimited(const fs::path& path, std::size_t limit) {
  auto file = platform::ReadOnlyFile::Open(path);
  if (!file) return Fail(std::move(file.error()));
  return file->Read(limit);
}

// An absent field becomes an empty string, while a field that is not a string throws and fails the
// record. The callers deal with the empty ones: readImageEdit refuses an id that differs from the
// asked one, and imageEditPath replaces an empty file name.
Result<ImageEdit> decodeImageEdit(std::string_view text) {
  try {
    const Json j = Json::parse(text);
    if (!j.is_object()) return Fail(Error("record"));
    ImageEdit e;
    e.ID = j.value("id", std::string());
    e.Name = j.value("name", std::string());
    e.Created = j.value("created", std::string());
    e.Filename = j.value("filename", std::string());
    return e;
  } catch (const Json::exception&) {
    return Fail(Error("record"));
  }
}

// An unreadable marker, broken JSON, a missing field and a field of another image all end in the
// same error. As the revision is compared too, copies made for one revision of the image are not
// accepted for another.
Status checkMarker(const fs::path& marker, const core::Study& study) {
  const Error unproven("Папка сохранённых изображений не подтверждена");
  auto text = readLimited(marker, kMarkerReadLimit);
  if (!text) return Fail(unproven);
  try {
    const Json j = Json::parse(*text);
    if (!j.is_object() || !j.contains("Attachment") || !j.contains("FileID") || !j.contains("Revision"))
      return Fail(unproven);
    if (j.at("Attachment").get<std::string>() != study.attachment || core::IntegerOf(j.at("FileID")) != study.fileId ||
        j.at("Revision").get<std::string>() != study.revision)
      return Fail(unproven);
  } catch (const Json::exception&) {
    return Fail(unproven);
  }
  return Ok();
}

// A failed look counts as no file, so the caller leaves the copy out.
bool regularFile(const fs::path& p) {
  auto look = platform::LookAt(p);
  return look && look->exists && look->info.regular;
}

// The copies' order by saving time; texts that are no time go last, in byte order.
void sortByCreated(std::vector<ImageEdit>& edits) {
  auto key = [](const ImageEdit& e) {
    const auto t = core::Time::Parse(e.Created);
    // The tuple compares its parts in turn: false sorts before true, which puts readable times
    // first, then the instant decides, then the text. Unreadable times share one default instant,
    // so only their text orders them.
    return std::make_tuple(!t.has_value(), t ? t->Instant() : core::Time::Point{}, e.Created);
  };
  std::ranges::stable_sort(edits, [&](const ImageEdit& a, const ImageEdit& b) { return key(a) < key(b); });
}

// The lease check of a save or a deletion; the session lock is held by the caller.
Result<core::Study> leasedStudy(App& app, const std::string& token) {
  const studyLease& lease = app.image->lease;
  const core::Library library = app.Store().Snapshot();
  // The empty token is refused first because a closed lease holds an empty token too, and the two
  // would match. The account is compared as well, so a lease does not outlast a change of account.
  if (token.empty() || token != lease.Token || !library.account || library.account->Key() != lease.Owner)
    return Fail(Error("Сеанс просмотра завершён"));
  return localImageStudy(app, lease.Key);
}

// Each step runs only if the one before it succeeded, so `st` keeps the first error. The picture
// is written, synced and closed before the record appears, because the record is what the listing
// looks for.
Status writeCopy(const fs::path& picture, const fs::path& record, const std::string& png, const ImageEdit& edit) {
  auto file = core::Fs().CreateNew(picture, 0600);
  // Nothing has been created yet at this point, so this failure returns without the removal below.
  if (!file) return Fail(std::move(file.error()));
  Status st = (*file)->Write(png);
  if (st) st = (*file)->Sync();
  if (st) st = (*file)->Close();
  if (st) st = core::AtomicWrite(record, ToJson(edit).dump(), 0600);
  if (!st) {
    // The file object is let go before the removal, since some systems refuse to delete a file
    // that is still open.
    file->reset();
    // The write's own error is the one to report; a picture without its record is never listed.
    (void)core::Fs().Remove(picture);
  }
  return st;
}

}  // namespace

// The same keys serve the record on disk and the reply to the page, and decodeImageEdit reads them
// back; a renamed key would orphan the records already saved.
Json ToJson(const ImageEdit& e) {
  return Json{{"id", e.ID}, {"name", e.Name}, {"created", e.Created}, {"filename", e.Filename}};
}

Json ToJson(const std::vector<ImageEdit>& edits) {
  Json list = Json::array();
  for (const auto& e : edits) list.push_back(ToJson(e));
  return list;
}

// The title is handled as code points so that the cut cannot split a character. "a/b: c." becomes
// "a_b_ c", and a title of only dots and spaces falls back to the default word.
std::string imageCopyFilename(const std::string& name, const std::string& id) {
  std::u32string s = decodeUTF8(name);
  for (char32_t& c : s)
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos)
      c = U'_';
  auto trimmed = [](char32_t c) { return c == U' ' || c == U'.'; };
  while (!s.empty() && trimmed(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && trimmed(s[start])) ++start;
  // The cut comes after the trimming, so a long title may still end in a space or dot here; the
  // "_" and id that follow keep it from ending the file name.
  s = s.substr(start, kMaxFilenameTitle);
  const std::string base = s.empty() ? std::string("Снимок") : encodeUTF8(s);
  return base + "_" + id + ".png";
}

// The id is checked before it is used to build a name. A record without a file name means
// "<id>.png".
Result<fs::path> imageEditPath(const fs::path& folder, const ImageEdit& record) {
  if (!core::IsHexID(record.ID)) return Fail(Error("Некорректный ID изображения"));
  const std::string own = record.ID + ".png";
  const std::string name = record.Filename.empty() ? own : record.Filename;
  // The name must end in the record's own id, so a record cannot lead to another copy's picture:
  // "Title_<id>.png" passes, while the same title with a different id is refused.
  if (name != own && !name.ends_with("_" + own)) return Fail(Error("Некорректное имя копии"));
  return safeAttachmentPath(folder, name);
}

// The marker is written only into a folder this very call has created. A folder that was already
// there, whoever made it, must pass the same marker check as on reading.
Result<fs::path> imageEditsDir(bool create, const core::Study& study) {
  auto folder = safeAttachmentPath(core::PathFromUtf8(study.path), study.attachment + kImageEditsSuffix);
  if (!folder) return Fail(std::move(folder.error()));
  if (create) {
    if (auto made = core::Fs().CreateFolder(*folder, 0700); made) {
      const Json marker{{"Attachment", study.attachment}, {"FileID", study.fileId}, {"Revision", study.revision}};
      if (auto st = core::AtomicWrite(*folder / core::PathFromUtf8(kImageEditMarkerName), marker.dump(), 0600); !st)
        return Fail(std::move(st.error()));
    } else if (made.error().Errno() != EEXIST) {
      // EEXIST is no failure: the folder is there and the checks below decide whether it may be
      // used.
      return Fail(std::move(made.error()));
    }
  }
  auto marker = safeAttachmentPath(*folder, kImageEditMarkerName);
  if (!marker) return Fail(std::move(marker.error()));
  if (auto file = platform::ReadOnlyFile::Open(*marker); !file) {
    // The open failure alone does not tell a missing folder from a folder without a marker. Only
    // the first becomes NotFound, which imageEdits and removeImageEdits take as nothing to do; the
    // second stays an error, so an unproven folder is neither listed nor removed.
    auto there = core::Fs().EntryStatus(*folder);
    if (there && !there->exists)
      return Fail(Error::NotFound("Папка сохранённых изображений не найдена").WithCause(std::move(file.error())));
    return Fail(Error("Папка сохранённых изображений не подтверждена: нет служебного файла"));
  }
  if (auto st = checkMarker(*marker, study); !st) return Fail(std::move(st.error()));
  return *folder;
}

// The call still fails when it sets `missing`; the flag only lets the caller tell an absent record
// from a damaged or unreadable one. The id goes into the file name, so callers check it as a hex
// id first.
Result<ImageEdit> readImageEdit(const fs::path& folder, const std::string& id, bool* missing) {
  if (missing) *missing = false;
  auto path = safeAttachmentPath(folder, id + ".json");
  if (!path) return Fail(std::move(path.error()));
  auto file = platform::ReadOnlyFile::Open(*path);
  if (!file) {
    if (missing && openMissing(file.error())) *missing = true;
    return Fail(std::move(file.error()));
  }
  auto text = file->Read(kRecordReadLimit);
  auto record = text ? decodeImageEdit(*text) : Result<ImageEdit>(Fail(text.error()));
  // The id inside must equal the one in the file name, so a record renamed or copied under another
  // id is refused.
  if (!record || record->ID != id) return Fail(Error("Не удалось подтвердить сохранённую копию"));
  return record;
}

// A problem with the folder itself fails the whole list, but a bad record or a lost picture only
// drops that one entry, so one damaged copy does not hide the others.
Result<std::vector<ImageEdit>> imageEdits(const core::Study& study) {
  auto folder = imageEditsDir(false, study);
  if (!folder) {
    if (folder.error().Is(ErrorKind::NotFound)) return std::vector<ImageEdit>{};
    return Fail(std::move(folder.error()));
  }
  auto names = core::Fs().List(*folder);
  if (!names) return Fail(std::move(names.error()));
  std::vector<ImageEdit> out;
  for (const auto& n : *names) {
    const std::string name = core::Utf8Of(n.filename());
    // The 5 is the length of ".json". The folder's own marker ends in ".json" too, but what
    // precedes it is no hex id, so it is passed over.
    if (!name.ends_with(".json") || !core::IsHexID(std::string_view(name).substr(0, name.size() - 5))) continue;
    auto st = core::Fs().EntryStatus(*folder / core::PathFromUtf8(name));
    if (!st || st->isDir) continue;
    auto record = readImageEdit(*folder, name.substr(0, 32));
    if (!record) continue;
    auto picture = imageEditPath(*folder, *record);
    if (!picture || !regularFile(*picture)) continue;
    out.push_back(std::move(*record));
  }
  sortByCreated(out);
  return out;
}

// The folder is verified before anything in it is deleted. A missing folder counts as success, and
// any other doubt stops the removal.
Status removeImageEdits(const core::Study& study) {
  auto folder = imageEditsDir(false, study);
  if (!folder) return folder.error().Is(ErrorKind::NotFound) ? Ok() : Status(Fail(std::move(folder.error())));
  return removeStudyTree(core::PathFromUtf8(study.path), *folder, {});
}

// Listing goes by the study's key and needs no lease, unlike saving and deleting.
Result<Json> ListImageEdits(App& app, const std::string& key) {
  auto study = localImageStudy(app, key);
  if (!study) return Fail(study.error());
  // Only the success of this call matters: a study without a usable image path is refused before
  // its folder is looked at.
  if (auto path = core::StudyImagePath(*study); !path) return Fail(path.error());
  auto edits = imageEdits(*study);
  if (!edits) return Fail(edits.error());
  return ToJson(*edits);
}

Result<Json> SaveImageEdit(App& app, const std::string& token, const std::string& title, const std::string& dataURL) {
  // No new lease, opening or other copy operation overlaps a save.
  auto opening = HoldOffLocalOpen(app);
  if (!opening) return Fail(opening.error());
  // Held until the return, so CloseStudyImage or a new lease has to wait until the files are
  // written. DeleteImageEdit takes the two holds in the same order; reversing them in one place
  // could deadlock.
  std::lock_guard lease(app.image->mu);
  auto study = leasedStudy(app, token);
  if (!study) return Fail(study.error());
  const std::u32string name32 = trimWhiteSpace(decodeUTF8(title));
  const bool breaks = std::ranges::any_of(name32, [](char32_t c) { return c == 0 || c == U'\r' || c == U'\n'; });
  // The length is counted in code points after trimming, so 120 Cyrillic letters pass although
  // they take 240 bytes.
  if (name32.empty() || name32.size() > kMaxTitle || breaks)
    return Fail(Error::Invalid("Введите название от 1 до 120 символов"));
  const std::string name = encodeUTF8(name32);
  // The length is tested before decoding, so an oversized text is never expanded in memory. 48 MiB
  // gives 67,108,864 Base64 characters, and the limit leaves 128 more for the 22 of the prefix.
  if (dataURL.size() > kMaxDataURL || !dataURL.starts_with(kPNGDataPrefix))
    return Fail(Error::Invalid("Некорректная PNG-копия или превышен размер 48 МБ"));
  auto png = core::Base64Decode(std::string_view(dataURL).substr(kPNGDataPrefix.size()));
  if (!png) return Fail(png.error());
  // The size is read first and checked against the pixel limit, so the full decoding below runs
  // only on a picture of bounded size. The product is taken in 64 bits: 70000 x 70000 is
  // 4,900,000,000, which would wrap in 32.
  auto size = core::ReadPNGSize(*png);
  if (!size || size->width < 1 || size->height < 1 ||
      std::uint64_t(size->width) * size->height > core::kImageEditorMaxPixels)
    return Fail(Error::Invalid("Некорректные размеры копии"));
  // 8, 9. A copy may be the original turned by a quarter.
  auto original = imagePath(*study);
  if (!original) return Fail(original.error());
  auto file = platform::ReadOnlyFile::Open(*original);
  if (!file) return Fail(file.error());
  auto own = imageFileSize(*file);
  // For an original of 4000 x 3000, a copy of 4000 x 3000 or 3000 x 4000 is accepted and any other
  // size is not.
  const bool same = own && ((own->width == size->width && own->height == size->height) ||
                            (own->width == size->height && own->height == size->width));
  if (!same) return Fail(Error::Invalid("Размер копии должен совпадать с оригиналом"));
  // The decoded pixels are dropped; this only proves that the whole picture can be read. The bytes
  // stored are the ones the page sent.
  if (auto picture = core::DecodePNG(*png); !picture) return Fail(Error::Invalid("Повреждённая PNG-копия"));
  // The folder is made only after the copy has passed its checks, so a refused picture leaves no
  // empty folder behind.
  auto folder = imageEditsDir(true, *study);
  if (!folder) return Fail(folder.error());
  ImageEdit edit;
  edit.ID = core::RandomID();
  edit.Name = name;
  const auto now = app.Now();
  edit.Created = core::Time::At(now, platform::LocalOffsetMinutes(now)).Format();
  // The id must be set by now, because the file name ends in it and imageEditPath tests for that.
  edit.Filename = imageCopyFilename(name, edit.ID);
  // The new record goes through the same check the readers apply, so a copy is not saved under a
  // name they would reject.
  auto picture = imageEditPath(*folder, edit);
  if (!picture) return Fail(picture.error());
  auto record = safeAttachmentPath(*folder, edit.ID + ".json");
  if (!record) return Fail(record.error());
  // The picture is complete on disk before the record makes it a copy.
  if (auto st = writeCopy(*picture, *record, *png, edit); !st) return Fail(st.error());
  return ToJson(edit);
}

Result<Json> DeleteImageEdit(App& app, const std::string& token, const std::string& id, bool confirmed) {
  // The original is addressed by the word "original" elsewhere, which is no hex id, so it cannot
  // be named here.
  if (!confirmed || !core::IsHexID(id))
    return Fail(Error::Invalid("Подтвердите удаление сохранённой копии. Оригинал удалять нельзя"));
  auto opening = HoldOffLocalOpen(app);
  if (!opening) return Fail(opening.error());
  std::lock_guard lease(app.image->mu);
  auto study = leasedStudy(app, token);
  if (!study) return Fail(study.error());
  auto folder = imageEditsDir(false, *study);
  if (!folder) return Fail(folder.error());
  // The reply is the list read again from disk, not the earlier list less one entry.
  auto remaining = [&]() -> Result<Json> {
    auto edits = imageEdits(*study);
    if (!edits) return Result<Json>(Fail(edits.error()));
    return Result<Json>(ToJson(*edits));
  };
  // 5, 6. A record already gone is a copy already deleted.
  bool missing = false;
  auto record = readImageEdit(*folder, id, &missing);
  // Only an absent record counts as success. A damaged one is an error, because without its file
  // name the picture to delete is not known.
  if (!record) return missing ? remaining() : Fail(record.error());
  auto picture = imageEditPath(*folder, *record);
  if (!picture) return Fail(picture.error());
  auto recordPath = safeAttachmentPath(*folder, id + ".json");
  if (!recordPath) return Fail(recordPath.error());
  // Both checked before either goes.
  for (const fs::path& p : {*picture, *recordPath}) {
    auto look = platform::LookAt(p);
    if (!look) return Fail(look.error());
    if (look->exists && !look->info.regular)
      return Fail(Error("Удаление запрещено: копия должна быть обычным файлом"));
  }
  // The picture first: a record without its picture is never listed, and a repeat finishes it.
  for (const fs::path& p : {*picture, *recordPath}) {
    if (auto st = core::Fs().Remove(p); !st && !openMissing(st.error()))
      return Fail(Error("Не удалось полностью удалить копию. Закройте её во внешней программе и повторите: " +
                          systemText(st.error())));
    // A successful removal is not taken as proof: the entry is looked up again, and while it is
    // still there the loop stops. For the picture this leaves the record in place for another try.
    auto there = core::Fs().EntryStatus(p);
    if (!there || there->exists) return Fail(Error("Не удалось подтвердить удаление копии"));
  }
  return remaining();
}

// The first failed binding ends the registration and is returned. The handlers keep a reference to
// `app`, so it must outlive the table.
Status RegisterImageEdits(App& app, webview::Bindings& table) {
  if (auto s =
          table.Bind("ListImageEdits", Replying([&app](const std::string& key) { return ListImageEdits(app, key); }));
      !s)
    return s;
  if (auto s = table.Bind("SaveImageEdit", Replying([&app](const std::string& token, const std::string& title,
                                                  const std::string& data) {
        return SaveImageEdit(app, token, title, data);
      }));
      !s)
    return s;
  return table.Bind("DeleteImageEdit",
                    Replying([&app](const std::string& token, const std::string& id, bool confirmed) {
                      return DeleteImageEdit(app, token, id, confirmed);
                    }));
}

}  // namespace kestrova
