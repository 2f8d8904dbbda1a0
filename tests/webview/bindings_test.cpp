// The arguments a page passes to a bound function: an integer parameter takes a JSON number of
// any form only when it is whole and fits; anything else is refused before the function runs.
#include "webview/bindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webview/desktop_common.h"
#include "webview/rpc.h"
#include "webview/webview.h"

namespace kestrova::webview {
namespace {

TEST(BindingArguments, IntegersAreWholeAndFitTheirParameter) {
  Bindings table;
  std::optional<long long> got;
  ASSERT_TRUE(table.Bind("SetFontSize", [&](int size) { got = size; }));
  ASSERT_TRUE(table.Bind("Open", [&](std::int64_t id) { got = id; }));
  ASSERT_TRUE(table.Bind("Count", [&](std::uint32_t n) { got = n; }));
  struct Case {
    const char* name;
    const char* args;
    std::optional<long long> want;  // nullopt: refused
  };
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"SetFontSize", "[14]", 14},
      {"SetFontSize", "[14.0]", 14},
      {"SetFontSize", "[-3.0]", -3},
      {"SetFontSize", "[14.5]", std::nullopt},
      {"SetFontSize", "[2147483648]", std::nullopt},
      {"SetFontSize", "[1e10]", std::nullopt},  // whole, beyond int
      {"SetFontSize", "[1e300]", std::nullopt},  // beyond any integer
      {"SetFontSize", "[-1e300]", std::nullopt},
      {"Open", "[9007199254740992.0]", 9007199254740992LL},
      {"Open", "[-9.2233720368547758e18]", kMin64},  // -2^63 fits
      {"Open", "[9.2233720368547758e18]", std::nullopt},  // 2^63 does not
      {"Open", "[1e19]", std::nullopt},
      {"Open", "[18446744073709551615]", std::nullopt},
      {"Open", "[\"5\"]", std::nullopt},
      {"Count", "[4294967295.0]", 4294967295LL},
      {"Count", "[-1]", std::nullopt},
      {"Count", "[-1.0]", std::nullopt},
      {"Count", "[4294967296]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + c.args);
    got.reset();
    auto r = table.Call(c.name, Json::parse(c.args));
    EXPECT_EQ(r.has_value(), c.want.has_value());
    EXPECT_EQ(got, c.want);
  }
}

// A function may answer with its value's text already encoded: every carrier sends that text as
// it is (not decoded and written again), so the page gets the same reply as for the value.
TEST(BindingAnswers, EncodedTextReachesThePageAsTheValueWould) {
  const Json value{{"studies", Json::array({Json{{"name", "Иванов «Иван»"}, {"id", 12}}})}, {"free", 5}};
  // The text a splice made, with escapes that an encoding of the value would write otherwise
  // (upper-case hex): only a text carried unchanged keeps them.
  const std::string spliced =
      R"({"studies":[{"name":"\u0418\u0432\u0430\u043D\u043E\u0432 \u00AB\u0418\u0432\u0430\u043D\u00BB","id":12}],"free":5})";
  ASSERT_NE(JsLiteral(Json::parse(spliced)), spliced);
  ASSERT_EQ(Json::parse(spliced), value);
  Bindings table;
  ASSERT_TRUE(table.Bind("AsValue", [&] { return value; }));
  ASSERT_TRUE(table.Bind("AsText", [&] { return EventPayload::Encoded(spliced); }));
  ASSERT_TRUE(table.Bind("Refused", []() -> Result<EventPayload> { return Fail(Error("Диск недоступен")); }));

  // The value a direct caller reads is the same either way.
  EXPECT_EQ(*table.Call("AsText", Json::array()), *table.Call("AsValue", Json::array()));
  auto answered = table.Answer("AsText", Json::array());
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->Text(), spliced);

  // The bound function's script of a web-view window.
  const auto rpc = [&](const char* method) {
    return RpcAnswerScript(table, std::string(R"({"id":7,"method":")") + method + R"(","params":[]})");
  };
  const std::string settle = "(function(){var e=window._rpc[7];window._rpc[7]=undefined;if(e)";
  EXPECT_EQ(rpc("AsText"), settle + "e.resolve(" + spliced + ");})();");
  EXPECT_EQ(rpc("AsValue"), settle + "e.resolve(" + JsLiteral(value) + ");})();");
  EXPECT_EQ(rpc("Refused"), settle + "e.reject(" + JsLiteral("Диск недоступен") + ");})();");

  // The main window's bridge, as bridge.js receives replies.
  std::mutex mu;
  std::vector<std::string> scripts;
  {
    detail::PageCalls calls;
    for (const char* name : {"AsText", "Refused"})
      calls.Start(&table, std::string(R"({"id":3,"name":")") + name + R"(","args":[]})", [&](std::string script) {
        std::lock_guard lock(mu);
        scripts.push_back(std::move(script));
      });
    calls.JoinAll();
  }
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         "window.__kestrovaBridge.reply({\"id\":3,\"error\":" + JsLiteral("Диск недоступен") + "})",
                         "window.__kestrovaBridge.reply({\"id\":3,\"result\":" + spliced + "})",
                     }));
}

// A message nested deeper than the limit is refused with the binding layer's error before
// anything recurses over it, on both carriers; one at the limit still reaches its function.
TEST(PageMessages, NestedTooDeepIsRefusedWithoutRecursing) {
  Bindings table;
  int calls = 0;
  ASSERT_TRUE(table.Bind("Take", [&](const Json&) { ++calls; }));
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* name;
    std::string args;
    bool reaches;
  };
  const Case cases[] = {
      {"at the limit", "[" + nested(kMaxMessageNesting - 2) + "]", true},
      {"one level more", "[" + nested(kMaxMessageNesting - 1) + "]", false},
      {"brackets inside a text do not count", "[\"" + nested(5000) + "\"]", true},
      {"100,000 levels", "[" + nested(100000) + "]", false},
  };
  for (const auto& c : cases) {
    const int before = calls;
    std::string answer;
    {
      detail::PageCalls pageCalls;
      pageCalls.Start(&table, R"({"id":3,"name":"Take","args":)" + c.args + "}",
                      [&](std::string script) { answer = std::move(script); });
      pageCalls.JoinAll();
    }
    EXPECT_EQ(calls, before + (c.reaches ? 1 : 0)) << c.name;
    if (!c.reaches) {
      EXPECT_EQ(answer, "window.__kestrovaBridge.reply({\"id\":3,\"error\":" + JsLiteral(std::string(kArgumentsMismatch)) + "})")
          << c.name;
    }
    auto script = RpcAnswerScript(table, R"({"id":7,"method":"Take","params":)" + c.args + "}");
    ASSERT_TRUE(script) << c.name;
    EXPECT_EQ(script->find("e.reject(") != std::string::npos, !c.reaches) << c.name;
    EXPECT_EQ(calls, before + (c.reaches ? 2 : 0)) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::webview
