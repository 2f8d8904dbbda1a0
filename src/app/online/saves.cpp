/*
 * Fetches the XML saves of the online viewer and keeps them on disk, each as an XML file in the
 * CT's folder plus a small JSON record in the configuration folder. onlineSaveTarget picks the
 * folder, downloadOnlineSave polls the service until the save is ready, and saveXML writes the
 * file and then its record. Reading, listing and deleting all start from the record, and trust its
 * path only after checking it against the request. The two parts are tied by the SHA-256 in the
 * record and by the time of saving, from which the file name can be built again.
 */
#include "app/online/saves.h"

#include <system_error>

#include "app/library/signed_in.h"
#include "app/library/markers.h"
#include "app/shell/patterns.h"
#include "app/library/layout.h"
#include "app/viewer/local_open.h"
#include "client/http.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/file_system.h"
#include "core/paths.h"
#include "platform/local_time.h"
#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <regex>

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Missing folders of `folder` with 0700.
Status makeFolders(const fs::path& folder) { return core::Fs().CreateFolders(folder, 0700); }

}  // namespace

// Run on the config when onlineSaveTarget has built it, before downloadOnlineSave touches the
// disk, and again in saveXML. The save folder must lie inside the root: with root C:\CT, C:\CT\A
// passes and D:\A does not.
Status validateSaveConfig(const onlineSaveConfig& c) {
  const fs::path root = core::PathFromUtf8(c.root), directory = core::PathFromUtf8(c.directory);
  if (!WholeMatch(accountKeyPattern(), c.owner) || c.fileId <= 0 || c.token.empty() || !root.is_absolute() ||
      !directory.is_absolute() || !core::Within(root, directory))
    return Fail(Error(kBadSaveFolderText, ErrorKind::Invalid));
  return core::NoLinks(directory);
}

Result<std::optional<onlineSaveConfig>> onlineSaveTarget(App& app, const std::string& token, const std::string& owner,
                                                         std::int64_t fileId, const core::Record& record) {
  // No token means there is nothing to save: a success without a config, not an error.
  if (token.empty()) return std::optional<onlineSaveConfig>();
  const core::Library lib = app.Store().Snapshot();
  onlineSaveConfig c{token, owner, fileId, lib.settings.dataDir, {}};
  // The local CT of this file, when there is one.
  bool found = false;
  // The first usable study wins. An entry counts only if its .dcm lies within the study's path and
  // is a regular file on disk now, whatever the library says.
  for (const auto& s : lib.studies) {
    if (s.owner != owner || s.fileId != fileId || s.missing || s.dcm.empty()) continue;
    if (!core::Within(core::PathFromUtf8(s.path), core::PathFromUtf8(s.dcm))) continue;
    if (auto st = core::Fs().EntryStatus(core::PathFromUtf8(s.dcm)); !st || !st->isRegular) continue;
    // A study's own root goes before the current setting: for a study under D:\Old, the root E:\CT
    // would fail the validation at the end.
    c.root = s.dataRoot.empty() ? lib.settings.dataDir : s.dataRoot;
    c.directory = core::Utf8Of(core::PathFromUtf8(s.dcm).parent_path());
    // Saves normally go beside the .dcm: for CT\data\a.dcm that is CT\data. In a folder reserved
    // for this CT they go into the study folder itself, CT, the level at which the branch below
    // places them.
    if (reservedOnlineCT(core::PathFromUtf8(s.path), owner, record.id, fileId)) c.directory = s.path;
    found = true;
    break;
  }
  // Else the folder a download of the CT would use, reserved for it; the download merges into it later.
  if (!found) {
    // The reservation is made under the record's id, so a record without one cannot have a folder
    // reserved.
    if (record.id <= 0) return Fail(Error(kRecordUnconfirmedText, ErrorKind::Invalid));
    // The folder is the record's patient's: a record without this file would file the saves,
    // and later the CT, under another patient.
    if (!std::ranges::any_of(record.files, [&](const core::File& f) { return f.id == fileId; }))
      return Fail(Error(kFileNotInRecordText, ErrorKind::Invalid));
    // This job is not queued here; it only carries the values the layout functions need.
    // recordFolder has to be filled before artifactPath is asked, as that call gets nothing but
    // the job.
    core::Job job;
    job.kind = "ct";
    job.owner = owner;
    job.fileId = fileId;
    job.record = record;
    job.root = lib.settings.dataDir;
    job.recordFolder = chooseRecordFolder(lib, job, reservedOnlineRecordFolder);
    const fs::path folder = artifactPath(job);
    c.directory = core::Utf8Of(folder);
    if (auto st = reserveOnlineCT(folder, owner, record.id, fileId); !st) return Fail(st.error());
  }
  if (auto st = validateSaveConfig(c); !st) return Fail(st.error());
  return std::optional<onlineSaveConfig>(c);
}

namespace {

// Throws on a missing or mistyped field; readOnlineSaveMetadata catches that and reports a damaged
// index. Only label and proof may be absent.
onlineSave saveFromJson(const Json& j) {
  onlineSave s;
  s.id = j.at("id").get<std::string>();
  s.owner = j.at("owner").get<std::string>();
  // A plain get would cut a fraction off, so that 12.7 would pass as file 12.
  const auto fileId = core::IntegerOf(j.at("fileId"));
  if (!fileId) throw std::invalid_argument("fileId: ожидалось целое число");
  s.fileId = *fileId;
  s.savedAt = j.at("savedAt").get<std::string>();
  s.label = j.value("label", "");
  s.path = j.at("path").get<std::string>();
  s.root = j.at("root").get<std::string>();
  s.sha256 = j.at("sha256").get<std::string>();
  s.proof = j.value("proof", "");
  return s;
}

}  // namespace

// Used both for the record on disk and for the list sent to the page; OnlineSaves empties path,
// root and proof before the latter.
Json ToJson(const onlineSave& s) {
  return Json{{"id", s.id},         {"owner", s.owner}, {"fileId", s.fileId}, {"savedAt", s.savedAt},
              {"label", s.label},   {"path", s.path},   {"root", s.root},     {"sha256", s.sha256},
              {"proof", s.proof}};
}

fs::path onlineSaveIndex(const fs::path& configDir, const std::string& owner, std::int64_t fileId) {
  return configDir / core::PathFromUtf8("OnlineSaves") / core::PathFromUtf8(owner) /
         core::PathFromUtf8(std::to_string(fileId));
}

// Uses the UTC offset held in savedAt, not the computer's zone, because deleteOnlineSave builds
// the name again later and must get the same one. For 5 March 2024, 09:07 at +03:00, n = 1 gives
// "Сохранение 05.03.2024 09-07.xml" and n = 2 gives "Сохранение 05.03.2024 09-07 (2).xml". The
// hyphen stands in for the colon, which Windows does not allow in file names.
std::string saveFileName(const core::Time& savedAt, int n) {
  const auto t = savedAt.FieldsIn(savedAt.OffsetMinutes());
  std::string name =
      fmt::format("Сохранение {:02}.{:02}.{:04} {:02}-{:02}", t.day, t.month, t.year, t.hour, t.minute);
  if (n > 1) name += fmt::format(" ({})", n);
  return name + ".xml";
}

// Unlike the file name, the label follows this computer's zone at that moment: a save made at
// 09:07 +03:00 reads 08:07 on a computer at +02:00.
std::string saveLabel(const core::Time& savedAt) {
  const auto t = savedAt.FieldsIn(platform::LocalOffsetMinutes(savedAt.Instant()));
  return fmt::format("Сохранение: {:02}.{:02}.{:04} {:02}:{:02}", t.day, t.month, t.year, t.hour, t.minute);
}

Result<onlineSaveResponse> onlineSaveRequest(const Context& ctx, const onlineSaveService& service,
                                             const std::string& token, const std::string& action) {
  client::HttpSettings settings;
  settings.caFile = service.caFile;
  auto transport = client::NewHttpTransport(settings);
  client::HttpRequest request;
  request.method = "POST";
  request.url = service.origin + "/api/desktop/v1/online-save";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = Json{{"token", token}, {"action", action}}.dump();
  request.headerTimeout = service.requestLimit;
  constexpr std::size_t kReplyLimit = 3 * 1024 * 1024;
  int status = 0;
  std::string body;
  core::FetchHandler handler{
      .onReply = [&](const core::FetchReply& r) -> Status {
        // Any status is accepted at this point, so that the body of a refusal is still read for
        // its error text.
        status = r.status;
        return Ok();
      },
      .onData = [&](std::span<const std::byte> chunk) -> Status {
        // The body never grows past the limit, so the subtraction cannot wrap. With 100 bytes of
        // room, a chunk of 300 adds 100 and later ones add nothing; an object cut short this way
        // fails the parse below.
        const std::size_t room = kReplyLimit - body.size();
        body.append(reinterpret_cast<const char*>(chunk.data()), std::min(room, chunk.size()));
        return Ok();
      },
  };
  // This limit covers the whole exchange, the body included, while headerTimeout concerns the
  // headers. The caller's own context can end it sooner.
  auto [limited, cancel] = ctx.WithTimeout(service.requestLimit);
  Status sent = transport->Send(limited, request, handler);
  cancel();
  if (!sent) {
    const Error& e = sent.error();
    // A cancelled or timed-out request looks like a lost connection from here on;
    // downloadOnlineSave asks its context to tell the two apart.
    if (e.Is(ErrorKind::Network) || e.Is(ErrorKind::Deadline) || e.Is(ErrorKind::Cancelled))
      return Fail(Error(kNoSaveConnectionText, ErrorKind::Network).WithCause(e));
    return Fail(e);
  }
  const Json envelope = Json::parse(body, nullptr, false);
  // Text that did not parse gives a discarded value, which is not an object, so it ends here too.
  if (!envelope.is_object() || !envelope.contains("ok") || !envelope["ok"].is_boolean())
    return Fail(Error(kBadSaveReplyText, ErrorKind::Invalid));
  // Both signs must agree: "ok": true with status 500 is still a failure.
  if (!envelope["ok"].get<bool>() || status != 200) {
    const std::string text = envelope.value("error", "");
    return Fail(Error(text.empty() ? kSaveUnconfirmedText : text, ErrorKind::Service));
  }
  onlineSaveResponse r;
  try {
    const Json& d = envelope.at("data");
    // Absent fields become empty strings, while a missing "data" or a field of another type throws
    // and counts as a bad reply. An empty stage makes downloadOnlineSave poll again.
    r.stage = d.value("stage", "");
    r.error = d.value("error", "");
    r.sha256 = d.value("sha256", "");
    r.proof = d.value("proof", "");
    if (const std::string xml = d.value("xml", ""); !xml.empty()) {
      auto decoded = core::Base64Decode(xml);
      if (!decoded) return Fail(Error(kBadSaveReplyText, ErrorKind::Invalid));
      r.xml = std::move(*decoded);
    }
  } catch (const std::exception&) {
    return Fail(Error(kBadSaveReplyText, ErrorKind::Invalid));
  }
  return r;
}

Status downloadOnlineSave(const Context& ctx, const onlineSaveService& service, const fs::path& configDir,
                          const onlineSaveConfig& config) {
  if (auto st = validateSaveConfig(config); !st) return st;
  if (auto st = makeFolders(core::PathFromUtf8(config.directory)); !st) return st;
  // The folder takes files before the service is asked to prepare anything.
  {
    auto probe = core::Fs().CreateUnique(core::PathFromUtf8(config.directory), ".ks-write-check-");
    if (!probe) return Fail(probe.error());
    const fs::path made = (*probe)->Path();
    // The probe only had to be made; a file it leaves behind harms nothing.
    (void)(*probe)->Close();
    (void)core::Fs().Remove(made);
  }
  auto reply = onlineSaveRequest(ctx, service, config.token, "start");
  // The number of polls has no limit; the context bounds the loop. A failed request ends it
  // without a retry, and any stage other than "saved" and "error" means more waiting.
  for (;;) {
    if (!reply) return Fail(reply.error());
    if (reply->stage == "saved") {
      // One reading of the clock gives both the instant and its offset, so they cannot fall on
      // different sides of a clock change.
      const auto now = core::SystemClock().Now();
      auto saved = saveXML(configDir, core::Time::At(now, platform::LocalOffsetMinutes(now)), config, *reply);
      if (!saved) return Fail(saved.error());
      return Ok();
    }
    if (reply->stage == "error") return Fail(Error(reply->error.empty() ? kSaveUnconfirmedText : reply->error));
    if (ctx.WaitFor(service.pollEvery)) return Fail(Error(kSaveUnfinishedText, ErrorKind::Deadline));
    reply = onlineSaveRequest(ctx, service, config.token, "poll");
    // When the time runs out during the request, the error says there is no connection; it is
    // replaced by the one for an unfinished save.
    if (!reply && ctx.Done()) return Fail(Error(kSaveUnfinishedText, ErrorKind::Deadline));
  }
}

// The record is written last, after the XML has been synced, closed and read back. A failure on
// the way can leave an XML that is not listed, but not a record for an XML that was never
// completed.
Result<onlineSave> saveXML(const fs::path& configDir, const core::Time& savedAt, const onlineSaveConfig& config,
                           const onlineSaveResponse& reply) {
  if (auto st = validateSaveConfig(config); !st) return Fail(st.error());
  // The content is checked before any folder or file is made, so a damaged reply leaves nothing on
  // disk.
  if (reply.xml.empty() || reply.xml.size() > kSaveXMLLimit || core::Sha256Hex(reply.xml) != reply.sha256 ||
      reply.proof.empty())
    return Fail(Error(kSaveIntegrityText, ErrorKind::Invalid));
  const fs::path index = onlineSaveIndex(configDir, config.owner, config.fileId);
  if (auto st = core::NoLinks(index); !st) return Fail(st.error());
  if (auto st = makeFolders(core::PathFromUtf8(config.directory)); !st) return Fail(st.error());
  if (auto st = makeFolders(index); !st) return Fail(st.error());
  fs::path path;
  std::unique_ptr<core::WritableFile> file;
  // Names carry only minutes, so a second save within the same minute finds the first name taken
  // and gets " (2)". CreateNew does the test and the creation in one step and leaves an existing
  // file alone. Only EEXIST moves on to the next number; another error, such as a full disk, stops
  // at once.
  for (int n = 1; n <= 1000 && !file; ++n) {
    const fs::path candidate = core::PathFromUtf8(config.directory) / core::PathFromUtf8(saveFileName(savedAt, n));
    if (auto st = core::NoLinks(candidate); !st) return Fail(st.error());
    auto made = core::Fs().CreateNew(candidate, 0600);
    if (made) {
      file = std::move(*made);
      path = candidate;
    } else if (made.error().Errno() != EEXIST) {
      return Fail(made.error());
    }
  }
  if (!file) return Fail(Error(kTooManySavesText));
  if (auto st = file->Write(reply.xml); !st) return Fail(st.error());
  if (auto st = file->Sync(); !st) return Fail(st.error());
  if (auto st = file->Close(); !st) return Fail(st.error());
  auto back = core::ReadFile(path);
  if (!back || *back != reply.xml) return Fail(Error(kSaveWriteUnconfirmedText));
  // The time is stored as text that deleteOnlineSave parses to rebuild the file name, so changing
  // its format affects which saves can be deleted.
  onlineSave record{core::RandomID(), config.owner, config.fileId, savedAt.Format(), saveLabel(savedAt),
                    core::Utf8Of(path), config.root, reply.sha256, reply.proof};
  if (auto st = core::AtomicWrite(index / core::PathFromUtf8(record.id + ".json"), ToJson(record).dump(), 0600); !st)
    return Fail(st.error());
  return record;
}

// Does not require the XML itself to exist; deleteOnlineSave relies on this to clear a record
// whose file is gone.
Result<onlineSave> readOnlineSaveMetadata(const fs::path& configDir, const std::string& owner, std::int64_t fileId,
                                          const std::string& saveId) {
  // The owner and the id become parts of a path, so their form is checked before it is built.
  if (!core::IsHexID(saveId) || !WholeMatch(accountKeyPattern(), owner) || fileId <= 0)
    return Fail(Error(kBadSaveText, ErrorKind::Invalid));
  // Index files are named by the id in lower case, as it was made; the record must still carry
  // the id exactly as given (checked below), so an upper-case id finds its save's record and is refused
  // on every file system alike.
  std::string name = saveId;
  std::ranges::transform(name, name.begin(), [](char ch) { return ch >= 'A' && ch <= 'F' ? static_cast<char>(ch - 'A' + 'a') : ch; });
  const fs::path file = onlineSaveIndex(configDir, owner, fileId) / core::PathFromUtf8(name + ".json");
  if (auto st = core::NoLinks(file); !st) return Fail(st.error());
  // Looks at the size before reading, so that a huge file is not loaded. The same limit is applied
  // to the text after reading, since the file may have grown in between.
  if (const auto st = core::Fs().EntryStatus(file); st && st->isRegular && st->size > 16 * 1024)
    return Fail(Error(kSaveIndexDamagedText, ErrorKind::Invalid));
  auto text = core::ReadFile(file);
  if (!text) return Fail(text.error());
  if (text->size() > 16 * 1024) return Fail(Error(kSaveIndexDamagedText, ErrorKind::Invalid));
  onlineSave record;
  try {
    record = saveFromJson(Json::parse(*text));
  } catch (const std::exception&) {
    return Fail(Error(kSaveIndexDamagedText, ErrorKind::Invalid));
  }
  const fs::path path = core::PathFromUtf8(record.path), root = core::PathFromUtf8(record.root);
  // The record is only a file on disk, so what it says must fit the request: a record copied in
  // from another account or CT is refused, as is a path outside its root. The extension is
  // compared exactly, so ".XML" does not pass.
  if (record.id != saveId || record.owner != owner || record.fileId != fileId || !root.is_absolute() ||
      !core::Within(root, path) || core::Utf8Of(path.extension()) != ".xml")
    return Fail(Error(kSaveOtherCTText, ErrorKind::Invalid));
  if (auto st = core::NoLinks(path); !st) return Fail(st.error());
  return record;
}

Result<savedXML> readOnlineSave(const fs::path& configDir, const std::string& owner, std::int64_t fileId,
                                const std::string& saveId) {
  auto record = readOnlineSaveMetadata(configDir, owner, fileId, saveId);
  if (!record) return Fail(record.error());
  // An XML over the limit is refused by its size alone, before it is read and hashed.
  const auto status = core::Fs().EntryStatus(core::PathFromUtf8(record->path));
  if (!status || !status->isRegular || status->size > kSaveXMLLimit)
    return Fail(Error(kBadXMLText, ErrorKind::Invalid));
  auto xml = core::ReadFile(core::PathFromUtf8(record->path));
  if (!xml) return Fail(xml.error());
  if (core::Sha256Hex(*xml) != record->sha256) return Fail(Error(kXMLChangedText, ErrorKind::Invalid));
  // The stored label was made in the zone of the day of saving; it is renewed for the current one.
  // If the time does not parse, the stored label stays.
  if (auto t = core::Time::Parse(record->savedAt)) record->label = saveLabel(*t);
  return savedXML{std::move(*xml), std::move(*record)};
}

Status deleteOnlineSave(const fs::path& configDir, const std::string& owner, std::int64_t fileId,
                        const std::string& saveId, bool confirmed) {
  // a, b.
  if (!confirmed) return Fail(Error(kConfirmDeleteSaveText, ErrorKind::Invalid));
  auto record = readOnlineSaveMetadata(configDir, owner, fileId, saveId);
  if (!record) return Fail(record.error());
  // c. Only the file this save wrote, never another XML of the folder.
  const auto savedAt = core::Time::Parse(record->savedAt);
  const std::string name = core::Utf8Of(core::PathFromUtf8(record->path).filename());
  // An unreadable time gives an empty stem, which matches nothing, so the delete is refused.
  const std::string stem = savedAt ? saveFileName(*savedAt, 1) : std::string();
  bool own = !stem.empty() && name == stem;
  if (!own && !stem.empty()) {
    // For "Сохранение 05.03.2024 09-07 (3).xml" the base ends at "09-07" and the rest, " (3).xml",
    // matches. " (03).xml" does not match, and " (1).xml" is turned down because saveFileName adds
    // no number to the first name.
    const std::string base = stem.substr(0, stem.size() - 4);  // without ".xml"
    static const std::regex suffix(R"( \(([1-9][0-9]*)\)\.xml)");
    std::smatch m;
    const std::string rest = name.starts_with(base) ? name.substr(base.size()) : std::string();
    own = std::regex_match(rest, m, suffix) && m[1].str() != "1";
  }
  if (!own) return Fail(Error(kNotOwnSaveCopyText, ErrorKind::Invalid));
  // d.
  const auto status = core::Fs().EntryStatus(core::PathFromUtf8(record->path));
  const bool present = status && status->exists;
  if (present) {
    // The full read compares the hash, so an XML edited since it was saved is not deleted.
    if (auto xml = readOnlineSave(configDir, owner, fileId, saveId); !xml) return Fail(xml.error());
  }
  // e.
  if (present) {
    // The XML goes first and the record last. If either removal fails, the record is still there
    // and the delete can be repeated, the second time perhaps with no XML left.
    if (auto st = core::Fs().Remove(core::PathFromUtf8(record->path)); !st) return st;
  }
  return core::Fs().Remove(onlineSaveIndex(configDir, owner, fileId) / core::PathFromUtf8(saveId + ".json"));
}

Result<Json> OnlineSaves(App& app, std::int64_t fileId) {
  const core::Library lib = app.Store().Snapshot();
  // Must come before lib.account is dereferenced on the next line.
  if (auto signedIn = requireSignedInOnline(lib); !signedIn) return Fail(signedIn.error());
  const std::string owner = lib.account->Key();
  const fs::path index = onlineSaveIndex(app.Dir(), owner, fileId);
  if (auto st = core::NoLinks(index); !st) return Fail(st.error());
  std::vector<onlineSave> saves;
  auto names = core::Fs().List(index);
  // The index folder is made by the first save, so a missing one means an empty list, not an
  // error.
  if (!names && names.error().Errno() != ENOENT)
    return Fail(Error::System(names.error(), "Не удалось прочитать сохранения"));
  if (names) {
    for (const auto& entry : *names) {
      if (auto st = core::Fs().EntryStatus(index / entry); st && st->isDir) continue;
      const std::string name = core::Utf8Of(entry.filename());
      if (!name.ends_with(".json")) continue;
      // Each XML is read in full and hashed for the list. A save that is gone, changed or damaged
      // is left out, and the others are still shown.
      auto save = readOnlineSave(app.Dir(), owner, fileId, name.substr(0, name.size() - 5));
      if (!save) continue;
      save->record.path.clear();
      save->record.root.clear();
      save->record.proof.clear();
      saves.push_back(std::move(save->record));
    }
  }
  auto instant = [](const onlineSave& s) {
    auto t = core::Time::Parse(s.savedAt);
    return t ? t->Instant() : std::chrono::system_clock::time_point{};
  };
  // Newest first. A time that does not parse counts as the clock's epoch and sinks to the end;
  // equal times keep the order of the folder listing.
  std::stable_sort(saves.begin(), saves.end(), [&](const auto& a, const auto& b) { return instant(a) > instant(b); });
  Json list = Json::array();
  for (const auto& s : saves) list.push_back(ToJson(s));
  return list;
}

Result<Json> DeleteOnlineSave(App& app, std::int64_t fileId, const std::string& saveId, bool confirmed) {
  // Kept in a named local so that it lives until the delete is over.
  auto open = HoldOffLocalOpen(app);
  if (!open) return Fail(open.error());
  const core::Library lib = app.Store().Snapshot();
  if (auto signedIn = requireSignedInOnline(lib); !signedIn) return Fail(signedIn.error());
  if (auto st = deleteOnlineSave(app.Dir(), lib.account->Key(), fileId, saveId, confirmed); !st)
    return Fail(st.error());
  return Json(nullptr);
}

// The handlers hold a reference to app, so it must outlive the table.
Status RegisterOnlineSaves(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("OnlineSaves", Replying([&app](std::int64_t fileId) { return OnlineSaves(app, fileId); }));
      !s)
    return s;
  return table.Bind("DeleteOnlineSave", Replying([&app](std::int64_t fileId, std::string saveId, bool confirmed) {
                      return DeleteOnlineSave(app, fileId, saveId, confirmed);
                    }));
}

}  // namespace kestrova
