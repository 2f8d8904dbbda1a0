// What the message boxes and the folder picker hand to the system, without a user to click.
#include <gtest/gtest.h>

#include "platform/dialogs.h"

namespace kestrova::platform {
namespace {

using namespace std::string_literals;

TEST(MessageBoxes, TextsLoseTheirNulCharactersAndKeepTheRest) {
  // The s suffix keeps the literal's full length, so the embedded NULs really reach confirmBox; a
  // plain literal would already end at the first one.
  const MessageBoxRequest q = confirmBox("Проверка\0 Romexis"s, "Закрыть\0\0?"s,
                                         kBoxYesNo | kBoxIconQuestion);
  EXPECT_EQ(q.title, "Проверка Romexis");
  EXPECT_EQ(q.text, "Закрыть?");
  // 0x24 is the yes/no bit (0x04) plus the question icon (0x20), passed through unaltered.
  EXPECT_EQ(q.flags, 0x24u);

  const MessageBoxRequest e = startupErrorBox(Error("Сбой\0 запуска"s));
  EXPECT_EQ(e.title, "Kestrova");
  EXPECT_EQ(e.text, "Сбой запуска");
  EXPECT_EQ(e.flags, 16u) << "an error icon and OK";
}

TEST(FolderPickerFailure, NamesTheCodeInUpperCaseHex) {
  EXPECT_EQ(pickerFailure(0x80004005u).Message(), "Не удалось выбрать папки (Windows: 0x80004005)");
  EXPECT_EQ(pickerFailure(0x8007000Eu).Message(), "Не удалось выбрать папки (Windows: 0x8007000E)");
  // Short codes are padded with zeros to eight digits.
  EXPECT_EQ(pickerFailure(0x5u).Message(), "Не удалось выбрать папки (Windows: 0x00000005)");
}

}  // namespace
}  // namespace kestrova::platform
