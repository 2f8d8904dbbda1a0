/*
 * Words the failures of file operations, reads a whole file through a caller's function, draws
 * numbers for temporary names, refuses writing through links and classifies directory entries.
 * Facts from the system, such as a link count or a reparse kind, come in as arguments. The
 * functions keep no state between calls and need no order among themselves, but CheckWritable has
 * to come before the first byte is written.
 */
#include "platform/file_system.h"

#include <array>

#include "core/crypto.h"
#include "core/files.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

// The UTF-8 text of a path on either system (a narrow string is the ANSI code page on Windows).
std::string shown(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

std::string FailureText(FileFailure failure, const fs::path& path, const fs::path& to) {
  const std::string p = shown(path);
  // Without a default case a compiler can warn about an enum value that has no sentence; the
  // return after the switch covers a value outside the enum.
  switch (failure) {
    case FileFailure::ReadStatus: return "Не удалось прочитать сведения о файле: " + p;
    case FileFailure::SetPermission: return "Не удалось установить права доступа к файлу: " + p;
    case FileFailure::Write: return "Не удалось записать файл: " + p;
    case FileFailure::Sync: return "Не удалось записать данные на диск: " + p;
    case FileFailure::Close: return "Не удалось закрыть файл: " + p;
    case FileFailure::CreateTemp: return "Не удалось создать временный файл в папке " + p;
    case FileFailure::Create: return "Не удалось создать файл: " + p;
    case FileFailure::OpenForWrite: return "Не удалось открыть файл для записи: " + p;
    case FileFailure::Replace: return "Не удалось заменить файл: " + p;
    case FileFailure::Link: return "Не удалось создать ссылку на файл: " + p;
    case FileFailure::Move: return "Не удалось переместить " + p + " в " + shown(to);
    case FileFailure::MoveExists: return "Не удалось переместить: путь уже существует: " + p;
    case FileFailure::MoveVolumes: return "Не удалось переместить " + p + " в " + shown(to) + ": пути на разных томах";
    case FileFailure::CreateFolder: return "Не удалось создать папку: " + p;
    case FileFailure::Remove: return "Не удалось удалить: " + p;
    case FileFailure::List: return "Не удалось прочитать содержимое папки: " + p;
    case FileFailure::Read: return "Не удалось прочитать файл: " + p;
    case FileFailure::NotFound: return "Файл не найден: " + p;
  }
  return "Не удалось выполнить операцию с файлом: " + p;
}

Result<std::string> ReadWholeFile(std::uint64_t size,
                                  const std::function<Result<std::size_t>(char* to, std::size_t n)>& read,
                                  void (*grown)(char* from, std::size_t n)) {
  // One byte more than the size lets the end show without growing the text.
  const std::size_t first = size > 0 ? static_cast<std::size_t>(size) + 1 : 65536;
  std::string out;
  std::size_t used = 0;
  // The size is only a hint. For size 10 the buffer holds 11: one read may bring 10 bytes and the
  // next, with room for one, answers 0. If the file has grown, the full buffer doubles to 22 and
  // reading goes on.
  for (;;) {
    // Grown without filling: the read writes the bytes, and the pages are first touched there.
    if (used == out.size()) {
      out.resize_and_overwrite(used == 0 ? first : used * 2, [](char*, std::size_t n) { return n; });
      // The address is taken anew because growing may have moved the text.
      if (grown) grown(out.data() + used, out.size() - used);
    }
    auto n = read(out.data() + used, out.size() - used);
    if (!n) return Fail(n.error());
    // A short read is not the end and just goes round again.
    if (*n == 0) break;
    used += *n;
  }
  // Cuts off the bytes that were never written.
  out.resize(used);
  return out;
}

std::uint32_t TempNameNumber() {
  std::array<std::uint8_t, 4> r{};
  core::RandomBytes(r);
  // The first byte is the highest: 1, 2, 3, 4 give 0x01020304. Two calls can still draw the same
  // number.
  return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | std::uint32_t{r[3]};
}

Status CheckWritable(const OpenedFile& file, const fs::path& path) {
  // Judges the opened file; the path serves only the message.
  if (file.reparse || file.links > 1) return Fail(core::LinkError(path));
  return Ok();
}

core::FileStatus EntryFromFacts(bool directory, ReparseKind reparse, std::uint64_t size,
                                std::chrono::system_clock::time_point modified) {
  core::FileStatus st;
  st.exists = true;
  // A junction to a folder sets isReparse alone, so code that goes by isDir does not enter it. A
  // symbolic link sets both link flags.
  st.isSymlink = reparse == ReparseKind::SymbolicLink;
  st.isReparse = reparse != ReparseKind::None;
  st.isDir = directory && reparse == ReparseKind::None;
  st.isRegular = !directory && reparse == ReparseKind::None;
  st.size = size;
  st.modified = modified;
  return st;
}

}  // namespace kestrova::platform
