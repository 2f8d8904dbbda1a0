#include "app/shell/reply.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(Reply, SuccessCarriesDataAndOmitsTheRest) {
  EXPECT_EQ(replyJson(Json{{"a", 1}}), Json::parse(R"({"ok":true,"data":{"a":1}})"));
  EXPECT_EQ(replyJson(Json(nullptr)), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(replyJson(Json(false)), Json::parse(R"({"ok":true,"data":false})"));
}

TEST(Reply, FailuresFindTheServiceRefusalInTheCauseChain) {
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

}  // namespace
}  // namespace kestrova
