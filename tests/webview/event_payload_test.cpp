// An event's payload sent as a value and the same payload sent as its encoded text reach the
// page as one script, and a sink that reads the value sees the same value either way.
#include "webview/event_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "webview/desktop_common.h"
#include "webview/webview.h"

namespace kestrova::webview {
namespace {

TEST(EventPayload, ValueAndEncodedTextGiveTheSameScriptAndValue) {
  const Json values[] = {
      Json{{"studies", Json::array({Json{{"name", "Иванов «Иван»"}, {"id", 12}}})}, {"free", 18446744073709551615u}},
      Json("line\u2028break and \"quotes\""),
      Json(std::string("bad \xff byte")),  // invalid UTF-8 is replaced, the same on both sides
      Json(nullptr),
  };
  for (const Json& v : values) {
    const EventPayload asValue(v);
    const EventPayload asText = EventPayload::Encoded(JsLiteral(v));
    EXPECT_EQ(detail::EventScript("state", asText), detail::EventScript("state", asValue)) << v.dump();
    EXPECT_EQ(asText.Value(), Json::parse(asValue.Text())) << v.dump();
  }
}

// Sinks on several threads read one payload at once; it is decoded once, for all of them.
TEST(EventPayload, CopiesShareOneDecodingAcrossThreads) {
  const Json v{{"network", "online"}, {"jobs", Json::array({1, 2, 3})}};
  const EventPayload payload = EventPayload::Encoded(JsLiteral(v));
  std::vector<const Json*> seen(8);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([copy = payload, &seen, i] { seen[i] = &copy.Value(); });
  for (auto& t : readers) t.join();
  for (const Json* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*s, v);
  }
}

}  // namespace
}  // namespace kestrova::webview
