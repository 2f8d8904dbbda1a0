/*
 * Turns a payload into script text or a JSON value only when one is asked for. A payload starts
 * out with one of three forms: a value, encoded text or listed parts. Text and Value each fill in
 * what is absent under a once_flag of their own, in the data that copies share. Value parses what
 * Text gives, so a listed payload is spliced first and then decoded.
 */
#include "webview/event_payload.h"

#include "webview/js_literal.h"

namespace kestrova::webview {

namespace {

const EntryTexts* listOf(const EventPayload::Lists& parts, const std::string& key) {
  for (const auto& [name, entries] : parts.lists)
    if (name == key) return &entries;
  return nullptr;
}

// The object's text as JsLiteral writes it, each list spliced in at its key, between `head`
// and `tail`.
std::string spliced(const EventPayload::Lists& parts, std::string_view head = {}, std::string_view tail = {}) {
  // The 4096 is room for the rest of the map and each entry gets a byte for its comma; a longer
  // rest only makes the string grow.
  std::size_t size = 4096 + head.size() + tail.size();
  for (const auto& [name, entries] : parts.lists)
    for (const auto& t : entries) size += t->size() + 1;
  std::string text;
  text.reserve(size);
  text += head;
  text += '{';
  bool first = true;
  for (const auto& [key, value] : parts.rest.items()) {
    if (!first) text += ',';
    first = false;
    text += JsLiteral(Json(key));
    text += ':';
    // A null whose key has no list is written as null, and a list whose key is absent from `rest`
    // is not written at all.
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
  text += tail;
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

std::string EventPayload::TextWithin(std::string_view head, std::string_view tail) const {
  if (d_->parts) return spliced(*d_->parts, head, tail);
  const std::string& text = Text();
  std::string out;
  out.reserve(head.size() + text.size() + tail.size());
  out += head;
  out += text;
  out += tail;
  return out;
}

const Json& EventPayload::Value() const {
  std::call_once(d_->valueOnce, [&] {
    // Text waits on its own flag, so calling it inside valueOnce cannot block on itself.
    if (!d_->value) d_->value = Json::parse(Text());
  });
  return *d_->value;
}

}  // namespace kestrova::webview
