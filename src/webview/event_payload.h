#pragma once
// A value for the page, an event's payload or a bound function's answer: a JSON value, or its
// text already encoded as JsLiteral encodes it, or an object some of whose keys are lists of
// entries encoded once and kept (the state map). Either side is made from the other only when
// asked for, once; copies share it, across threads too.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kestrova::webview {

// A list's entries, each what JsLiteral gives for it; an entry's text is never changed once
// made, so an entry that did not change is the same pointer from one map to the next.
using EntryTexts = std::vector<std::shared_ptr<const std::string>>;

class EventPayload {
 public:
  EventPayload(Json value);  // NOLINT: any value is a payload
  // `text` must be what JsLiteral gives for some value.
  static EventPayload Encoded(std::string text);
  // The object `rest`, each of whose keys named in `lists` holds null there, with those keys'
  // lists made of the entries given.
  struct Lists {
    Json rest;
    std::vector<std::pair<std::string, EntryTexts>> lists;
  };
  static EventPayload Listed(Lists parts);

  // The script literal (ASCII JSON text) of the payload.
  const std::string& Text() const;
  // That text between `head` and `tail`, in one string; a listed payload's is spliced into it
  // directly, neither kept nor copied (a large state map's text is the size of the library).
  std::string TextWithin(std::string_view head, std::string_view tail) const;
  // The value; decoded from the text the first time it is asked for.
  const Json& Value() const;
  operator const Json&() const { return Value(); }  // NOLINT: sinks that read values
  // The parts of a payload made by Listed; none for any other.
  const Lists* Parts() const { return d_->parts ? &*d_->parts : nullptr; }

 private:
  struct data {
    std::once_flag textOnce, valueOnce;
    std::optional<std::string> text;
    std::optional<Json> value;
    std::optional<Lists> parts;
  };
  EventPayload() : d_(std::make_shared<data>()) {}
  std::shared_ptr<data> d_;
};

}  // namespace kestrova::webview
