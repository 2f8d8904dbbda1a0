/*
 * Fixes what an Error keeps while it travels up through callers: its kind, its cause, the failed
 * call and the errno. Wrapping adds a prefix and keeps the cause, so searches still find a service
 * reply or a read-only folder below it. System errors also gain a plain explanation for a few
 * errno values. The last test covers Result, which carries either a value or such an error.
 */
#include "core/error.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(Error, WrapKeepsCauseAndFindsAPIError) {
  Error api = Error::Service({.status = 503, .message = "Сервис временно недоступен", .reason = "maintenance", .retryAfter = 120});
  Error wrapped = Error::Wrap("Не удалось загрузить: ", api);
  EXPECT_EQ(wrapped.Message(), "Не удалось загрузить: Сервис временно недоступен");
  // The search goes through the causes; the pointer is null when none of them came from the
  // service.
  ASSERT_NE(wrapped.FindAPIError(), nullptr);
  EXPECT_EQ(wrapped.FindAPIError()->status, 503);
  EXPECT_EQ(wrapped.FindAPIError()->retryAfter, 120);
  EXPECT_EQ(wrapped.FindReason(), "maintenance");
  EXPECT_TRUE(wrapped.Is(ErrorKind::Service));

  Error plain("Ошибка");
  EXPECT_EQ(plain.FindAPIError(), nullptr);
  EXPECT_FALSE(plain.Is(ErrorKind::Service));
}

TEST(Error, SystemKeepsCallAndErrno) {
  Error e = Error::System("fsync", EIO, "Не удалось записать данные на диск");
  EXPECT_EQ(e.Kind(), ErrorKind::System);
  EXPECT_EQ(e.Errno(), EIO);
  EXPECT_EQ(e.Call(), "fsync");
  // The call's name belongs to the detail; the message shown to the user stays free of it.
  EXPECT_NE(e.Detail().find("fsync"), std::string::npos);
  EXPECT_EQ(e.Message(), "Не удалось записать данные на диск");

  // A file system failure said in the caller's words keeps the call, the errno and the kind.
  const Error missing = Error::System("open", ENOENT, "Файл не найден").WithKind(ErrorKind::NotFound);
  const Error said = Error::System(missing, "Не удалось открыть ZIP");
  EXPECT_EQ(said.Message(), "Не удалось открыть ZIP");
  EXPECT_EQ(said.Call(), "open");
  EXPECT_EQ(said.Errno(), ENOENT);
  // Said again, the failure has kind System, although its source had been marked NotFound.
  EXPECT_EQ(said.Kind(), ErrorKind::System);
  // The inner sentence x is replaced, not prefixed, and the explanation is derived again from the
  // errno that was kept.
  EXPECT_EQ(Error::System(Error::System("write", ENOSPC, "x"), "Не удалось сохранить").Message(),
            "Не удалось сохранить: недостаточно места на диске");
}

TEST(Error, SystemSaysWhenTheDiskIsFull) {
  const std::string sentence = "Не удалось записать файл: /data/.tmp/job/download.part";
  std::vector<int> full = {ENOSPC};
#ifdef EDQUOT  // a quota is a POSIX notion; Windows has no such errno
  full.push_back(EDQUOT);
#endif
  for (int err : full)
    EXPECT_EQ(Error::System("write", err, sentence).Message(), sentence + ": недостаточно места на диске") << err;
  // Other errno values leave the sentence as it was given.
  EXPECT_EQ(Error::System("write", EIO, sentence).Message(), sentence);
}

TEST(Error, SystemSaysWhenTheFolderIsReadOnly) {
  const std::string sentence = "Не удалось создать папку: /data/.tmp/job";
  const Error readOnly = Error::System("mkdir", EROFS, sentence);
  EXPECT_EQ(readOnly.Message(), sentence + ": папка доступна только для чтения");
  EXPECT_TRUE(readOnly.ReadOnly());
  EXPECT_TRUE(Error::Wrap("ct.dcm: ", readOnly).ReadOnly()) << "found through the causes";
  // Denied access is not a read-only disk: the permission may be mended otherwise.
  const Error denied = Error::System("mkdir", EACCES, sentence);
  EXPECT_EQ(denied.Message(), sentence);
  EXPECT_FALSE(denied.ReadOnly());
  EXPECT_FALSE(Error(sentence).ReadOnly());
}

TEST(Error, ResultCarriesValueOrError) {
  // Fail converts to a Result of any value type: 4 gives 2, while 3 is odd and gives the error.
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Error::Invalid("нечётное"));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Kind(), ErrorKind::Invalid);
}

}  // namespace
}  // namespace kestrova::core
