/*
 * Checks the JSON envelope in which the page receives the outcome of an operation: ok with
 * optional data, or a failure with a sentence and sometimes a reason. The first two tests call
 * replyJson directly on values and errors. The last one binds operations wrapped by Replying into
 * a webview table and compares the text that comes out, so it also covers answers that arrive
 * already encoded.
 */
#include "app/shell/reply.h"

#include <gtest/gtest.h>

#include "webview/js_literal.h"

namespace kestrova {
namespace {

TEST(Reply, SuccessCarriesDataAndOmitsTheRest) {
  EXPECT_EQ(replyJson(Json{{"a", 1}}), Json::parse(R"({"ok":true,"data":{"a":1}})"));
  // Only null drops the data key. The false in the next check is a real answer and stays, so the
  // page can tell it from no answer.
  EXPECT_EQ(replyJson(Json(nullptr)), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(replyJson(Json(false)), Json::parse(R"({"ok":true,"data":false})"));
}

// The sentence is built from the whole chain, each Wrap putting its prefix before the inner
// message. The reason is looked up through the wrappers, so wrapping an error does not hide it
// from the page.
TEST(Reply, FailuresFindTheServiceRefusalInTheCauseChain) {
  // Of these fields the envelope carries message, reason and retryAfter; the status 429 does not
  // appear in it.
  APIError api;
  api.status = 429;
  api.message = "Слишком много запросов";
  api.reason = "rate_limited";
  api.retryAfter = 30;
  struct Case {
    const char* name;
    Error error;
    Json want;
  };
  // Having a reason is not enough to show it. Service refusals and Busy errors pass theirs on,
  // while "network" on a Network error and "zip_crc" on an Invalid one stay out of the envelope.
  // retryAfter appears only in the two rows built from the service refusal.
  const Case cases[] = {
      {"service refusal", Error::Service(api),
       Json::parse(R"({"ok":false,"error":"Слишком много запросов","reason":"rate_limited","retryAfter":30})")},
      {"wrapped refusal", Error::Wrap("Не удалось открыть запись: ", Error::Service(api)),
       Json::parse(R"({"ok":false,"error":"Не удалось открыть запись: Слишком много запросов","reason":"rate_limited","retryAfter":30})")},
      {"connection failure", Error::Wrap("Нет связи с сервером: ", Error("timeout", ErrorKind::Network)),
       Json::parse(R"({"ok":false,"error":"Нет связи с сервером: timeout"})")},
      {"connection failure with the transport's code",
       Error::Wrap("Нет связи с сервером: ", Error("Could not resolve host", ErrorKind::Network).WithReason("network")),
       Json::parse(R"({"ok":false,"error":"Нет связи с сервером: Could not resolve host"})")},
      {"timeout", Error::Wrap("Нет связи с сервером: ", Error::Deadline()),
       Json::parse(R"({"ok":false,"error":"Нет связи с сервером: Время ожидания истекло"})")},
      {"lower layer's code", Error::Invalid("Контрольная сумма файла в ZIP не совпала").WithReason("zip_crc"),
       Json::parse(R"({"ok":false,"error":"Контрольная сумма файла в ZIP не совпала"})")},
      {"open online window",
       Error::Wrap("Не удалось открыть: ", Error::Busy("Окно уже открыто", "online_window_open")),
       Json::parse(R"({"ok":false,"error":"Не удалось открыть: Окно уже открыто","reason":"online_window_open"})")},
      {"own reason", Error::Busy("Дождитесь завершения текущего открытия", "local_open_busy"),
       Json::parse(R"({"ok":false,"error":"Дождитесь завершения текущего открытия","reason":"local_open_busy"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(replyJson(Fail(c.error)), c.want) << c.name;
}

// The table's wrapper: what the page receives as text from an operation's value, its failure and
// its ready encoded answer.
TEST(Reply, TheTableWrapsEveryKindOfAnswerInTheEnvelope) {
  // The operations cover a value, a bare status and encoded text, each with success and refusal.
  // Replying adds the envelope, so the lambdas return plain results and know nothing of ok or
  // data.
  webview::Bindings table;
  ASSERT_TRUE(table.Bind("Value", Replying([](std::int64_t n) -> Result<Json> { return Json{{"n", n}}; })));
  ASSERT_TRUE(table.Bind("Nothing", Replying([] { return Status(Ok()); })));
  ASSERT_TRUE(table.Bind("Refused", Replying([]() -> Result<Json> {
    return Fail(Error::Busy("Дождитесь завершения текущего открытия", "local_open_busy"));
  })));
  ASSERT_TRUE(table.Bind("StatusRefused", Replying([] { return Status(Fail(Error("Войдите в кабинет"))); })));
  ASSERT_TRUE(table.Bind("Encoded", Replying([]() -> Result<webview::EventPayload> {
    return webview::EventPayload::Encoded(R"({"b":[1,2],"a":"\u0416"})");
  })));
  // Encoded text that is just null is treated like a null value: the data key is left out.
  ASSERT_TRUE(table.Bind("EncodedNull",
                         Replying([]() -> Result<webview::EventPayload> { return webview::EventPayload::Encoded("null"); })));
  ASSERT_TRUE(table.Bind("EncodedRefused", Replying([]() -> Result<webview::EventPayload> {
    return Fail(Error::Wrap("Не удалось открыть: ", Error::Busy("Окно уже открыто", "online_window_open")));
  })));
  // The text the page is sent for the envelope written here (keys in the order written).
  const auto page = [](const char* json) { return webview::JsLiteral(Json::parse(json)); };
  // want is text, not parsed JSON, so key order and escapes count in the comparison. Rows with
  // Russian sentences get theirs through page, which spares them from spelling out how JsLiteral
  // writes those letters.
  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {"Value", Json::array({7}), R"({"ok":true,"data":{"n":7}})"},
      {"Nothing", nullptr, R"({"ok":true})"},
      {"Refused", nullptr,
       page(R"({"ok":false,"error":"Дождитесь завершения текущего открытия","reason":"local_open_busy"})")},
      {"StatusRefused", nullptr,
       page(R"({"ok":false,"error":"Войдите в кабинет"})")},
      // The encoded text goes in as it was: its key order kept, nothing decoded.
      {"Encoded", nullptr, R"({"ok":true,"data":{"b":[1,2],"a":"\u0416"}})"},
      {"EncodedNull", nullptr, R"({"ok":true})"},
      {"EncodedRefused", nullptr,
       page(R"({"ok":false,"error":"Не удалось открыть: Окно уже открыто","reason":"online_window_open"})")},
  };
  for (const auto& c : cases) {
    // A refused operation still gives a successful answer here, because the refusal travels inside
    // the envelope as ok:false. A failed answer would mean that the table itself could not make
    // the call.
    auto answer = table.Answer(c.name, c.args);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().Message();
    EXPECT_EQ(answer->Text(), c.want) << c.name;
  }
  // The envelope is the same value the page decodes, sentence included.
  auto refused = table.Call("Refused", nullptr);
  // Call gives the envelope as a decoded value, where Answer gives its text, so the sentence can
  // be compared directly.
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "Дождитесь завершения текущего открытия");
  // An argument the operation cannot take is the table's own refusal, not an envelope.
  EXPECT_FALSE(table.Answer("Value", Json::array({"seven"})));
}

}  // namespace
}  // namespace kestrova
