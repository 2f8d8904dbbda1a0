// What may replace a window's page: the main window's page scheme, the online window's origin.
#include "webview/navigation.h"

#include <gtest/gtest.h>

namespace kestrova::webview {
namespace {

TEST(Navigation, OriginsAndSchemes) {
  struct Case {
    const char* uri;
    const char* scheme;
    const char* origin;
  };
  const Case cases[] = {
      {"kestrova://app/index.html", "kestrova", "kestrova://app"},
      {"HTTPS://Service.Test:8443/start?ticket=1", "https", "https://service.test:8443"},
      {"https://service.test", "https", "https://service.test"},
      {"https://user@service.test/", "https", ""},  // user information: no origin of ours
      {"file:///C:/scan.dcm", "file", ""},
      {"about:blank", "about", ""},
      {"data:text/html,x", "data", ""},
      {"no scheme", "", ""},
      {"1x://host/", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SchemeOf(c.uri), c.scheme) << c.uri;
    EXPECT_EQ(OriginOf(c.uri), c.origin) << c.uri;
  }
}

TEST(Navigation, TheWindowsRules) {
  struct Case {
    const char* uri;
    bool page;    // the main window, scheme "kestrova"
    bool online;  // the online window opened at https://service.test
  };
  const Case cases[] = {
      {"kestrova://app/", true, false},
      {"kestrova://failed/", true, false},
      {"KESTROVA://app/", true, false},
      {"https://service.test/start?ticket=1", false, true},
      {"https://SERVICE.test/viewer/3", false, true},  // a redirect within the origin
      {"https://service.test:8443/", false, false},
      {"https://service.test.evil/", false, false},
      {"http://service.test/", false, false},
      {"https://user@service.test/", false, false},
      {"file:///home/doctor/scan.dcm", false, false},  // a dropped file
      {"kestrovax://app/", false, false},
      {"about:blank", true, true},
      {"about:srcdoc", true, true},
      {"about:config", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageNavigationAllowed(c.uri, "kestrova"), c.page) << c.uri;
    EXPECT_EQ(OriginNavigationAllowed(c.uri, "https://service.test"), c.online) << c.uri;
  }
}

}  // namespace
}  // namespace kestrova::webview
