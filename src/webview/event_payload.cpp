#include "webview/event_payload.h"

#include "webview/js_literal.h"

namespace kestrova::webview {

namespace {

const EntryTexts* listOf(const EventPayload::Lists& parts, const std::string& key) {
  for (const auto& [name, entries] : parts.lists)
    if (name == key) return &entries;
  return nullptr;
}

// The object's text as JsLiteral writes it, each list spliced in at its key.
std::string spliced(const EventPayload::Lists& parts) {
  std::size_t size = 4096;
  for (const auto& [name, entries] : parts.lists)
    for (const auto& t : entries) size += t->size() + 1;
  std::string text;
  text.reserve(size);
  text += '{';
  bool first = true;
  for (const auto& [key, value] : parts.rest.items()) {
    if (!first) text += ',';
    first = false;
    text += JsLiteral(Json(key));
    text += ':';
    const EntryTexts* entries = value.is_null() ? listOf(parts, key) : nullptr;
    if (!entries) {
      text += JsLiteral(value);
      continue;
    }
    text += '[';
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if (i) text += ',';
      text += *(*entries)[i];
    }
    text += ']';
  }
  text += '}';
  return text;
}

}  // namespace

EventPayload::EventPayload(Json value) : d_(std::make_shared<data>()) { d_->value = std::move(value); }

EventPayload EventPayload::Encoded(std::string text) {
  EventPayload p;
  p.d_->text = std::move(text);
  return p;
}

EventPayload EventPayload::Listed(Lists parts) {
  EventPayload p;
  p.d_->parts = std::move(parts);
  return p;
}

const std::string& EventPayload::Text() const {
  std::call_once(d_->textOnce, [&] {
    if (d_->text) return;
    d_->text = d_->parts ? spliced(*d_->parts) : JsLiteral(*d_->value);
  });
  return *d_->text;
}

const Json& EventPayload::Value() const {
  std::call_once(d_->valueOnce, [&] {
    if (!d_->value) d_->value = Json::parse(Text());
  });
  return *d_->value;
}

}  // namespace kestrova::webview
