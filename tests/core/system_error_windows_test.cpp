// The one mapping of Win32 codes to the errno values the shared code reads, end to end through
// the user's sentence: a full disk and a read-only disk are named, a damaged disc and a file held
// open elsewhere are not mistaken for either.
#include <windows.h>

#include <cerrno>
#include <string_view>

#include <gtest/gtest.h>

#include "core/windows/system_error.h"

namespace kestrova::core {
namespace {

constexpr std::string_view kSentence = "Не удалось записать файл: D:\\Data\\КТ_5\\a.dcm";
constexpr std::string_view kFull = ": недостаточно места на диске";
constexpr std::string_view kReadOnly = ": папка доступна только для чтения";

struct Case {
  const char* name;
  DWORD code;
  int err;
  std::string_view suffix;
};
constexpr Case kCases[] = {
    {"ERROR_DISK_FULL", ERROR_DISK_FULL, ENOSPC, kFull},
    {"ERROR_HANDLE_DISK_FULL", ERROR_HANDLE_DISK_FULL, ENOSPC, kFull},
    {"ERROR_WRITE_PROTECT", ERROR_WRITE_PROTECT, EROFS, kReadOnly},
    {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, EACCES, ""},
    {"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION, EACCES, ""},
    {"ERROR_LOCK_VIOLATION", ERROR_LOCK_VIOLATION, EACCES, ""},
    {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, ENOENT, ""},
    {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, ENOENT, ""},
    {"ERROR_ALREADY_EXISTS", ERROR_ALREADY_EXISTS, EEXIST, ""},
    {"ERROR_DIR_NOT_EMPTY", ERROR_DIR_NOT_EMPTY, ENOTEMPTY, ""},
    {"ERROR_NOT_SAME_DEVICE", ERROR_NOT_SAME_DEVICE, EXDEV, ""},
    // A damaged disc: never the read-only text (its raw code 23 or a read fault's 30, EROFS's
    // own number, read as errno once did that).
    {"ERROR_CRC", ERROR_CRC, EIO, ""},
    {"ERROR_READ_FAULT", ERROR_READ_FAULT, EIO, ""},
    {"ERROR_SECTOR_NOT_FOUND", ERROR_SECTOR_NOT_FOUND, EIO, ""},
    {"ERROR_NOT_READY", ERROR_NOT_READY, ENXIO, ""},
    {"ERROR_NO_MEDIA_IN_DRIVE", ERROR_NO_MEDIA_IN_DRIVE, ENXIO, ""},
    {"ERROR_FILENAME_EXCED_RANGE", ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG, ""},
    {"an HRESULT of a Win32 code", static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_DISK_FULL)), ENOSPC, kFull},
    {"an unknown code", 0xDEAD, EIO, ""},
};

TEST(Win32Error, EachCodeGivesItsErrnoAndSentence) {
  for (const Case& c : kCases) {
    const Error e = Win32Error("WriteFile", c.code, std::string(kSentence));
    EXPECT_EQ(e.Errno(), c.err) << c.name;
    EXPECT_EQ(e.Message(), std::string(kSentence) + std::string(c.suffix)) << c.name;
    EXPECT_EQ(e.ReadOnly(), c.err == EROFS) << c.name;
    EXPECT_EQ(e.Kind(), ErrorKind::System) << c.name;
    EXPECT_EQ(e.Call(), "WriteFile") << c.name;
    // The system's own code stays in the log.
    EXPECT_NE(e.Detail().find(std::to_string(c.code)), std::string::npos) << c.name;
  }
}

// Said again in the caller's words, the errno still names the disk's state.
TEST(Win32Error, RewordedKeepsTheSuffix) {
  const Error full = Win32Error("WriteFile", ERROR_HANDLE_DISK_FULL, "x");
  EXPECT_EQ(Error::System(full, "Не удалось сохранить").Message(), "Не удалось сохранить" + std::string(kFull));
  const Error crc = Win32Error("ReadFile", ERROR_CRC, "x");
  EXPECT_EQ(Error::System(crc, "Ошибка чтения диска").Message(), "Ошибка чтения диска");
}

}  // namespace
}  // namespace kestrova::core
