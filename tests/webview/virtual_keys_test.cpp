/*
 * Checks, pair by pair, how GDK key values turn into Windows-style virtual-key codes.
 */
#include "webview/linux/virtual_keys.h"

#include <gdk/gdkkeysyms.h>

#include <gtest/gtest.h>

namespace kestrova::webview {
namespace {

TEST(VirtualKeyOf, Table) {
  struct Case {
    unsigned keyval;
    unsigned key;
  };
  // Lower-case `a` gives 65, the code of capital A; left and right Super stay distinct; a Cyrillic
  // letter gives 0.
  const Case cases[] = {
      {GDK_KEY_F11, 122}, {GDK_KEY_F1, 112},       {GDK_KEY_F10, 121},      {GDK_KEY_F24, 135},
      {GDK_KEY_a, 65},    {GDK_KEY_Z, 90},         {GDK_KEY_5, 53},         {GDK_KEY_KP_7, 103},
      {GDK_KEY_Escape, 27}, {GDK_KEY_Shift_R, 16}, {GDK_KEY_Control_L, 17}, {GDK_KEY_Alt_L, 18},
      {GDK_KEY_Super_L, 91}, {GDK_KEY_Super_R, 92}, {GDK_KEY_Delete, 46},    {GDK_KEY_Cyrillic_a, 0},
  };
  // Hex in the failure message matches how GDK's header writes keyvals.
  for (const auto& c : cases) EXPECT_EQ(VirtualKeyOf(c.keyval), c.key) << std::hex << c.keyval;
}

}  // namespace
}  // namespace kestrova::webview
