// An event's payload sent as a value and the same payload sent as its encoded text reach the
// page as one script, and a sink that reads the value sees the same value either way.
#include "webview/event_payload.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "webview/desktop_common.h"
#include "webview/js_literal.h"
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

// A map of lists, as the state map is made: `rest` with its lists spliced from kept entries.
EventPayload listed(const Json& rest, EntryTexts entries) {
  EventPayload::Lists parts{.rest = rest, .lists = {}};
  parts.rest["items"] = nullptr;
  parts.lists.emplace_back("items", std::move(entries));
  return EventPayload::Listed(std::move(parts));
}

std::shared_ptr<const std::string> entry(const std::string& name) {
  return std::make_shared<const std::string>(JsLiteral(Json{{"k", name}}));
}

TEST(EventPayload, AListedMapIsItsRestWithTheEntriesSplicedIn) {
  const EventPayload map = listed(Json{{"network", "online"}, {"after", 1}}, {entry("a"), entry("б")});
  EXPECT_EQ(map.Value(), Json::parse(R"({"network":"online","after":1,"items":[{"k":"a"},{"k":"б"}]})"));
  EXPECT_EQ(map.Text(), JsLiteral(map.Value()));
  // Inside a call, before its text was asked for and after; and a value's.
  const EventPayload fresh = listed(Json{{"network", "online"}, {"after", 1}}, {entry("a"), entry("б")});
  EXPECT_EQ(fresh.TextWithin("f(", ")"), "f(" + map.Text() + ")");
  EXPECT_EQ(map.TextWithin("f(", ")"), "f(" + map.Text() + ")");
  EXPECT_EQ(EventPayload(Json{1, "ж"}).TextWithin("f(", ")"), "f(" + JsLiteral(Json{1, "ж"}) + ")");
}

// The push tells the page only what changed since the last map: runs of the last list's
// entries where they stayed (by the texts' identity) and the texts of new ones.
TEST(StatePush, AChangeNamesRunsOfTheLastListAndNewEntries) {
  const auto a = entry("a"), b = entry("b"), c = entry("c"), b2 = entry("b2"), n = entry("n");
  const EntryTexts before{a, b, c};
  const struct {
    const char* what;
    EntryTexts now;
    const char* ops;
  } cases[] = {
      {"nothing changed", {a, b, c}, "[[0,3]]"},
      {"one entry changed", {a, b2, c}, R"([[0,1],{"k":"b2"},[2,1]])"},
      {"the first removed", {b, c}, "[[1,2]]"},
      {"one added in front", {n, a, b, c}, R"([{"k":"n"},[0,3]])"},
      {"moved", {c, a, b}, "[[2,1],[0,2]]"},
      {"the same text twice", {a, a}, "[[0,1],[0,1]]"},
      {"all gone", {}, "[]"},
      {"a same-looking text made anew", {a, b, entry("c")}, R"([[0,2],{"k":"c"}])"},
  };
  const EventPayload base = listed(Json{{"network", "online"}}, before);
  for (const auto& t : cases) {
    const EventPayload now = listed(Json{{"network", "offline"}}, t.now);
    EXPECT_EQ(detail::StatePushScript(now, 8, &base),
              std::string(R"(window.__kestrovaBridge.state({"serial":8,"base":7,"map":{"network":"offline","items":null},)") +
                  R"("lists":{"items":)" + t.ops + "}})")
        << t.what;
  }
}

TEST(StatePush, TheWholeMapGoesWhenThereIsNothingToTellAChangeAgainst) {
  const EventPayload base = listed(Json{{"network", "online"}}, {entry("a")});
  const EventPayload now = listed(Json{{"network", "online"}}, {entry("a")});
  const std::string whole = R"(window.__kestrovaBridge.state({"serial":3,"map":)" + now.Text() + "})";
  EXPECT_EQ(detail::StatePushScript(now, 3, nullptr), whole) << "no push before";
  const EventPayload value(Json{{"n", 1}});
  EXPECT_EQ(detail::StatePushScript(now, 3, &value), whole) << "the last map was a value";
  EventPayload::Lists otherParts{.rest = Json{{"other", nullptr}}, .lists = {}};
  otherParts.lists.emplace_back("other", EntryTexts{});
  const EventPayload other = EventPayload::Listed(std::move(otherParts));
  EXPECT_EQ(detail::StatePushScript(now, 3, &other), whole) << "the last map had other lists";
  EXPECT_NE(detail::StatePushScript(now, 3, &base), whole);
}

}  // namespace
}  // namespace kestrova::webview
