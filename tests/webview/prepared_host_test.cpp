// The browser engine made ready for the main window's host while other work runs beside it,
// before anything else of the toolkit has started in the process (each test runs in one of its own).
#include "webview/webview.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "support/temp_dir.h"

namespace kestrova::webview {
namespace {

// The work sees the process as the toolkit leaves it: its locale set, and the launcher's startup
// notification, which the toolkit keeps for its first window, out of the environment.
TEST(PreparedHost, TheWorkSeesTheProcessAsTheToolkitLeavesIt) {
  test::TempDir dir;
  ASSERT_EQ(setenv("DESKTOP_STARTUP_ID", "kestrova-test_TIME1", 1), 0);
  std::string seen;
  bool startupIdSeen = true;
  PrepareHostWhile(dir / "Main", "kestrova-test", [&] {
    seen = std::setlocale(LC_ALL, nullptr);
    startupIdSeen = std::getenv("DESKTOP_STARTUP_ID") != nullptr;
  });
  EXPECT_NE(seen, "C") << "the work ran before the locale was set";
  EXPECT_EQ(seen, std::setlocale(LC_ALL, nullptr));
  EXPECT_FALSE(startupIdSeen);
  EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_TRUE(display && GDK_IS_X11_DISPLAY(display));
  EXPECT_STREQ(gdk_x11_display_get_startup_notification_id(display), "kestrova-test_TIME1");
}

}  // namespace
}  // namespace kestrova::webview
