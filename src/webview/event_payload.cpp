#include "webview/event_payload.h"

#include "webview/js_literal.h"

namespace kestrova::webview {

EventPayload::EventPayload(Json value) : d_(std::make_shared<data>()) { d_->value = std::move(value); }

EventPayload EventPayload::Encoded(std::string text) {
  EventPayload p;
  p.d_->text = std::move(text);
  return p;
}

const std::string& EventPayload::Text() const {
  std::call_once(d_->textOnce, [&] {
    if (!d_->text) d_->text = JsLiteral(*d_->value);
  });
  return *d_->text;
}

const Json& EventPayload::Value() const {
  std::call_once(d_->valueOnce, [&] {
    if (!d_->value) d_->value = Json::parse(*d_->text);
  });
  return *d_->value;
}

}  // namespace kestrova::webview
