/*
 * Finds DICOM studies on a CD or DVD, records what their files look like, and later proves, hashes
 * and copies them against that record. Scan walks the disc with walker, which builds each Study
 * from the File records that signature makes. Verify and Fingerprint compute those signatures
 * again through checkFiles and refuse any difference, while Copy counts bytes against the recorded
 * sizes. Files are named relative to the disc's root in UTF-8, and each operation looks up the
 * root anew from the drive. No state is kept between calls; the Request carries the study.
 */
#include "optical/disc.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "core/crypto.h"
#include "core/dicom.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/romexis_patient.h"
#include "core/text_encoding.h"
#include "platform/optical.h"

namespace kestrova::optical {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Accepts just the three-character root with a capital letter, the form Drives returns: "D:\"
// passes, while "d:\" and "D:" do not.
bool validDrive(const std::string& d) {
  return d.size() == 3 && d[0] >= 'A' && d[0] <= 'Z' && d[1] == ':' && d[2] == '\\';
}

// Limits of the walk are the disc's own state, not a read failure.
Error limit(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

Result<fs::path> discFolder(const std::string& drive) {
  auto folder = platform::Drives().Folder(drive);
  if (!folder) return Fail(folder.error());
  return *folder;
}

// Reads at most `limit` bytes of disc data in buffer-sized reads, each counted for progress.
class countReader {
 public:
  // The stream is held by reference, so it must outlive the reader.
  countReader(std::ifstream& in, std::function<void(std::int64_t)> counted) : in_(in), counted_(std::move(counted)) {}
  // Bytes read into `buf`; 0 at the end; an error when the stream failed.
  Result<std::size_t> Read(char* buf, std::size_t max) {
    in_.read(buf, static_cast<std::streamsize>(max));
    const auto n = static_cast<std::size_t>(in_.gcount());
    // A read that meets the end of the file sets the fail bit as well, though its bytes are good.
    // Only the bad bit is therefore taken as an error, and the count comes from gcount.
    if (in_.bad()) return Fail(Error("Не удалось прочитать файл на диске", ErrorKind::System));
    if (n > 0 && counted_) counted_(static_cast<std::int64_t>(n));
    return n;
  }

 private:
  std::ifstream& in_;
  std::function<void(std::int64_t)> counted_;
};

std::int64_t stampOf(const fs::file_time_type& t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

// The id depends on the order of the records: the volume first, then its companions in the sorted
// order of the folder listing. The same files in another order would give another id.
std::string studyID(const std::vector<File>& files) {
  Json list = Json::array();
  for (const auto& f : files) list.push_back(ToJson(f));
  return core::Sha256Hex(Encode(list));
}

// The study's files as the disc holds them now against the scan's record.
Status checkFiles(const fs::path& root, const Study& study) {
  // A study that the scan marked with an error is refused even though it has file records.
  if (!study.error.empty() || study.files.empty()) return Fail(Error("Исследование не поддерживается"));
  for (const auto& recorded : study.files) {
    auto now = signature(root, root / core::PathFromUtf8(recorded.name));
    if (!now) return Fail(Error::Wrap("Ошибка чтения: ", now.error()));
    // The whole record is compared, so a changed name, size, time or header hash is enough to
    // refuse the study.
    if (*now != recorded) return Fail(Error("Диск или файлы изменились. Повторите проверку"));
  }
  return Ok();
}

// Gives 0 when no record bears the volume's name; Fingerprint refuses that just as it refuses an
// empty volume.
std::int64_t volumeSize(const Study& study) {
  for (const auto& f : study.files)
    if (f.name == study.dcm) return f.size;
  return 0;
}

// Matches whole folder names in any letter case, so "JRE" and "Viewer.app" are passed over with
// everything below them, while "library" is walked.
bool skippedFolder(const std::string& name) {
  const std::string n = lower(name);
  static const char* const kSkipped[] = {"java_1.6_for_osx", "jre", "jre_x64", "lib", "lib64", "pdf", "xtras"};
  if (n.ends_with(".app")) return true;
  return std::find(std::begin(kSkipped), std::end(kSkipped), n) != std::end(kSkipped);
}

// The state of one walk, shared by all levels of the recursion: the entry count covers the whole
// disc, not one folder, and the studies survive a failure deeper down.
struct walker {
  fs::path root;
  // A reference to the caller's function, so the walker must not outlive the Scan call that made
  // it.
  const std::function<void()>& heartbeat;
  std::vector<Study> studies;
  std::size_t entries = 0;

  Result<std::vector<fs::directory_entry>> list(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::directory_entry> out;
    fs::directory_iterator it(folder, ec);
    if (ec) return Fail(Error::System("opendir", ec.value(), "Не удалось прочитать папку " + core::Utf8Of(folder)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!NameTravels(it->path().filename())) continue;
      out.push_back(*it);
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the test inside it. Without this second test a half-read folder would pass as complete.
    if (ec) return Fail(Error::System("readdir", ec.value(), "Не удалось прочитать папку " + core::Utf8Of(folder)));
    // The order in which a file system lists names is not fixed. Sorting keeps the order of
    // studies and companions, and with it the study ids, the same from scan to scan.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return core::Utf8Of(a.path().filename()) < core::Utf8Of(b.path().filename()); });
    return out;
  }

  // Counts one entry and tells whether it is a link, which is passed over.
  Result<bool> visit(const fs::path& path) {
    // Entry number 100000 still passes and the next one fails. Links are counted too, since this
    // comes before the link test.
    if (++entries > kMaxScanEntries) return Fail(limit("На диске слишком много файлов"));
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec) return Fail(Error::System("lstat", ec.value(), "Не удалось прочитать " + core::Utf8Of(path)));
    if (fs::is_symlink(st)) return true;
    if (heartbeat) heartbeat();
    return false;
  }

  // Walks depth first, and the first failure ends the whole walk. The local list hides the member
  // counter of the same name, which visit goes on increasing.
  Status folder(const fs::path& dir) {
    auto entries = list(dir);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      auto link = visit(e.path());
      if (!link) return Fail(link.error());
      if (*link) continue;
      std::error_code ec;
      if (e.is_directory(ec)) {
        if (skippedFolder(core::Utf8Of(e.path().filename()))) continue;
        if (auto st = folder(e.path()); !st) return st;
        continue;
      }
      if (auto st = candidate(e.path(), *entries); !st) return st;
    }
    return Ok();
  }

  // Turns one file into a study if it can be a DICOM volume, and gathers the text and XML files
  // that belong to it. Ok also means "not a candidate"; a failure is returned only for what must
  // stop the walk.
  Status candidate(const fs::path& path, const std::vector<fs::directory_entry>& siblings) {
    const std::string ext = core::LowerExtension(core::Utf8Of(path.filename()));
    if (ext != ".dcm" && ext != ".ima" && !ext.empty()) return Ok();
    auto self = signature(root, path);
    if (!self) return Fail(self.error());
    Study s;
    auto volume = core::ReadDICOMVolume(path);
    // Files without an extension are often something else, so one that is not DICOM is passed over
    // silently. An unreadable .dcm or .ima file is kept as a study with its error, so that it
    // still shows in the result.
    if (!volume && ext.empty() && core::IsNotDICOMPart10(volume.error())) return Ok();
    if (!volume && core::IsDICOMDirectory(volume.error())) return Ok();
    if (volume) {
      s.name = volume->name;
      s.birth = volume->birth;
      s.date = volume->studyDate;
    } else {
      s.error = volume.error().Message();
    }
    s.dcm = self->name;
    s.bytes = self->size;
    s.files.push_back(*self);
    // Companions are matched by folder and stem in any letter case: IMG0001.IMA takes img0001.txt
    // and IMG0001.xml, but not IMG0002.txt.
    const std::string stem = lower(core::Utf8Of(path.parent_path() / path.stem()));
    for (const auto& e : siblings) {
      std::error_code ec;
      if (e.is_directory(ec)) continue;
      const std::string cext = core::LowerExtension(core::Utf8Of(e.path().filename()));
      if (cext != ".txt" && cext != ".xml") continue;
      if (lower(core::Utf8Of(e.path().parent_path() / e.path().stem())) != stem) continue;
      auto companion = signature(root, e.path());
      if (!companion) return Fail(companion.error());
      if (companion->size > kMaxCompanionSize) {
        // The oversized file gets no record, but the error set here makes checkFiles refuse the
        // study, so it cannot pass verification without its companion.
        s.error = "Слишком большой служебный TXT/XML";
        continue;
      }
      s.bytes += companion->size;
      s.files.push_back(*companion);
      if (cext == ".txt") {
        s.txt = companion->name;
        const core::Patient p = core::RomexisPatient(e.path());
        // The text file's values replace those from the DICOM header one by one; an empty value
        // leaves the header's in place.
        if (!p.name.empty()) s.name = p.name;
        if (!p.birth.empty()) s.birth = p.birth;
      }
    }
    // Computed after the loop, because the id has to cover the companions as well as the volume.
    s.id = studyID(s.files);
    studies.push_back(std::move(s));
    // The study is already in the list when the count is tested, so a scan stopped here returns
    // 201 studies together with the failure.
    if (studies.size() > kMaxDiscStudies)
      return Fail(limit("Слишком много DICOM. Наборы отдельных срезов пока не поддерживаются"));
    return Ok();
  }
};

}  // namespace

Result<std::vector<std::string>> Drives() {
  platform::QuietDriveErrors();
  auto& source = platform::Drives();
  const std::uint32_t mask = source.LogicalDrives();
  std::vector<std::string> out;
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    std::string root{static_cast<char>('A' + i), ':', '\\'};
    if (source.Type(root) == platform::DriveType::CDROM) out.push_back(std::move(root));
  }
  return out;
}

Result<std::string> Media(const std::string& drive) {
  platform::QuietDriveErrors();
  if (!validDrive(drive)) return Fail(Error::Invalid("Выберите дисковод"));
  auto& source = platform::Drives();
  if (source.Type(drive) != platform::DriveType::CDROM) return Fail(Error::NotFound("Дисковод не найден"));
  auto volume = source.Volume(drive);
  if (!volume) {
    // An empty drive is told apart from a read error, so the user is asked for a disc and does not
    // see a system message.
    if (volume.error().FindReason() == platform::kDriveNotReadyReason) return Fail(Error("Вставьте диск"));
    return Fail(Error::Wrap("Ошибка чтения диска: ", volume.error()));
  }
  // Eight hex digits and the closing zero fill the buffer exactly. Serial 0x1A2B with the label
  // SCAN gives "00001A2B:SCAN".
  char serial[9];
  std::snprintf(serial, sizeof serial, "%08X", volume->serial);
  return std::string(serial) + ":" + volume->label;
}

std::pair<std::vector<Study>, Status> Scan(const std::string& drive, const std::function<void()>& heartbeat) {
  auto root = discFolder(drive);
  if (!root) return {{}, Fail(root.error())};
  walker w{*root, heartbeat, {}, 0};
  // The root uses up the first entry of the limit, leaving 99999 for everything below it.
  if (auto link = w.visit(*root); !link) return {{}, Fail(link.error())};
  Status st = w.folder(*root);
  return {std::move(w.studies), std::move(st)};
}

// The path checks come before the file is opened, so a name that leads outside the root, goes
// through a link or is not a regular file is refused unread.
Result<File> signature(const fs::path& root, const fs::path& path) {
  if (!core::Within(root, path)) return Fail(Error::Invalid("Недопустимый путь на диске"));
  if (auto st = core::NoLinks(path); !st) return Fail(st.error());
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return Fail(Error::System("lstat", ec.value(), "Не удалось прочитать " + core::Utf8Of(path)));
  if (!fs::is_regular_file(st)) return Fail(Error::Invalid("Файл недоступен"));
  File f;
  // Both paths are normalised first, so one file has one spelling: with the root /mnt/cd,
  // /mnt/cd/./A/IMG.dcm becomes A/IMG.dcm. Joining that name to the root finds the file again.
  f.name = core::Utf8Of(path.lexically_normal().lexically_relative(root.lexically_normal()).make_preferred());
  f.size = static_cast<std::int64_t>(fs::file_size(path, ec));
  if (ec) return Fail(Error::System("stat", ec.value(), "Не удалось прочитать " + core::Utf8Of(path)));
  const auto t = fs::last_write_time(path, ec);
  if (ec) return Fail(Error::System("stat", ec.value(), "Не удалось прочитать " + core::Utf8Of(path)));
  f.stamp = stampOf(t);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error("Не удалось открыть " + core::Utf8Of(path), ErrorKind::System));
  std::string head(kHeaderHashBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return Fail(Error("Не удалось прочитать " + core::Utf8Of(path), ErrorKind::System));
  // Cut to what was read, or the hash of a file under 64 KiB would include the zero padding of the
  // buffer.
  head.resize(static_cast<std::size_t>(in.gcount()));
  f.header = core::Sha256Hex(head);
  return f;
}

Status Verify(const Request& request) {
  auto media = Media(request.drive);
  if (!media) return Fail(media.error());
  // Tested before the files, so that a swapped disc is reported as such and not as a missing or
  // changed file.
  if (*media != request.media) return Fail(Error("Диск заменён. Повторите проверку"));
  auto root = discFolder(request.drive);
  if (!root) return Fail(Error::Wrap("Ошибка чтения: ", root.error()));
  return checkFiles(*root, request.study);
}

Result<std::string> Fingerprint(const Progress& progress, const Request& request) {
  auto root = discFolder(request.drive);
  if (!root) return Fail(Error::Wrap("Ошибка чтения: ", root.error()));
  if (auto st = checkFiles(*root, request.study); !st) return Fail(st.error());
  const std::int64_t size = volumeSize(request.study);
  // Besides being no volume, a size of 0 would leave the progress callback with a total of zero.
  if (size < 1) return Fail(Error("Не найден объёмный DICOM"));
  std::int64_t done = 0;
  // One byte beyond the recorded size tells a grown file from an unchanged one.
  const auto counted = [&](std::int64_t n) {
    done += n;
    if (progress) progress(done, size);
  };
  auto file = core::HashFile(Context::Background(), *root / core::PathFromUtf8(request.study.dcm),
                             {.maxBytes = size + 1, .onRead = counted, .what = "файл на диске"});
  if (!file) return Fail(Error::Wrap("Ошибка чтения: ", file.error()));
  if (file->bytes != size) return Fail(Error("Диск извлечён или файл изменился. Повторите проверку"));
  // The second check catches files that changed while the hash was being computed, companions
  // included, which the byte count of the volume cannot show.
  if (auto st = checkFiles(*root, request.study); !st) return Fail(st.error());
  return std::move(file->sha256);
}

Result<std::string> Copy(const Progress& progress, const Request& request) {
  const fs::path stage = core::PathFromUtf8(request.stage);
  // Only a path such as /tmp/disc-ab12/study is accepted, which keeps a wrong request from writing
  // into other folders.
  if (!stage.is_absolute() || core::Utf8Of(stage.filename()) != "study" ||
      !core::Utf8Of(stage.parent_path().filename()).starts_with("disc-"))
    return Fail(Error::Invalid("Некорректная временная папка"));
  if (auto st = core::NoLinks(stage); !st) return Fail(Error::Invalid("Некорректная временная папка"));
  auto root = discFolder(request.drive);
  if (!root) return Fail(Error::Wrap("Ошибка чтения или записи: ", root.error()));
  std::int64_t done = 0;
  std::string digest;
  std::string buf(kDiscBuffer, '\0');
  for (const auto& file : request.study.files) {
    const fs::path source = *root / core::PathFromUtf8(file.name);
    // The names come from the request, so one such as "../x" must be stopped before anything is
    // opened.
    if (!core::Within(*root, source)) return Fail(Error::Invalid("Некорректный источник"));
    const bool volume = file.name == request.study.dcm;
    // The copy is flat: folders are dropped, the volume gets the extension .dcm and the companions
    // keep their own names.
    const fs::path target = stage / (volume ? core::PathFromUtf8(DICOMFilename(request.study)) : core::PathFromUtf8(file.name).filename());
    std::ifstream in(source, std::ios::binary);
    if (!in) return Fail(Error("Ошибка чтения или записи: Не удалось открыть файл на диске", ErrorKind::System));
    auto out = core::Fs().CreateNew(target, 0600);
    if (!out) return Fail(Error::Wrap("Ошибка чтения или записи: ", out.error()));
    core::Sha256 hash;
    // This count starts again for each file and is held against its size, while the one outside
    // the loop runs on through the whole study for progress.
    std::int64_t copied = 0;
    countReader reader(in, [&](std::int64_t n) {
      copied += n;
      done += n;
      if (progress) progress(done, request.study.bytes);
    });
    // Asks for one byte more than recorded. For 1000 bytes the first request is 1001; an unchanged
    // file gives 1000, then 0, and the loop ends. A grown file gives 1001, which ends the loop and
    // fails the size test below. The condition also keeps the request at one byte or more.
    while (copied <= file.size) {
      const auto want = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), file.size + 1 - copied);
      auto n = reader.Read(buf.data(), static_cast<std::size_t>(want));
      if (!n) return Fail(Error::Wrap("Ошибка чтения или записи: ", n.error()));
      if (*n == 0) break;
      const std::string_view chunk(buf.data(), *n);
      if (auto st = (*out)->Write(chunk); !st) return Fail(Error::Wrap("Ошибка чтения или записи: ", st.error()));
      // Hashes the very bytes that were written, so the digest describes the copy and can be
      // compared with Fingerprint's.
      hash.Update(chunk);
    }
    // Closing can still report a failed write, so it has to succeed before the copy counts as
    // complete.
    if (auto st = (*out)->Close(); !st) return Fail(st.error());
    if (copied != file.size) return Fail(Error("Диск извлечён или файл изменился. Неполная копия не добавлена"));
    if (volume) digest = hash.FinishHex();
  }
  return digest;
}

bool NameTravels(const fs::path& name) {
  const std::string text = core::Utf8Of(name);
  return core::IsValidUtf8(text) && core::PathFromUtf8(text) == name;
}

std::string DICOMFilename(const Study& study) {
  // Only the last extension is replaced: A/scan.1.ima gives scan.1.dcm, and a name without an
  // extension just gains .dcm.
  return core::Utf8Of(core::PathFromUtf8(study.dcm).filename().replace_extension()) + ".dcm";
}

}  // namespace kestrova::optical
