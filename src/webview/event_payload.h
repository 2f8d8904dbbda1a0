#pragma once
// A value for the page, an event's payload or a bound function's answer: a JSON value, or its
// text already encoded as JsLiteral encodes it (the state map, spliced from pieces encoded once). Either side is made from the
// other only when asked for, once; copies share it, across threads too.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"

namespace kestrova::webview {

class EventPayload {
 public:
  EventPayload(Json value);  // NOLINT: any value is a payload
  // `text` must be what JsLiteral gives for some value.
  static EventPayload Encoded(std::string text);

  // The script literal (ASCII JSON text) of the payload.
  const std::string& Text() const;
  // The value; decoded from the text the first time it is asked for.
  const Json& Value() const;
  operator const Json&() const { return Value(); }  // NOLINT: sinks that read values

 private:
  struct data {
    std::once_flag textOnce, valueOnce;
    std::optional<std::string> text;
    std::optional<Json> value;
  };
  EventPayload() : d_(std::make_shared<data>()) {}
  std::shared_ptr<data> d_;
};

}  // namespace kestrova::webview
