/*
 * Turns the disc worker's requests, events, studies and file identities into JSON and back.
 * Incoming text goes through DecodeFirst and then one of the FromJson functions, which run inside
 * decode so that an exception or a wrong shape comes back as an Invalid error. Nested values are
 * converted by the function of their own type, and one bad entry in a list fails the whole
 * message. Missing and null keys read as empty or zero, which is what lets an event leave such
 * keys out.
 */
#include "optical/protocol.h"

#include <sstream>
#include <stdexcept>

namespace kestrova::optical {

namespace {

// nlohmann throws on a wrong type; the protocol turns that into a value here.
template <typename T, typename F>
Result<T> decode(const Json& j, F&& f) {
  try {
    // On an array or a number find() simply finds nothing, so without this check [] would decode
    // as a value with every field empty.
    if (!j.is_object()) return Fail(Error::Invalid("Ожидался объект JSON"));
    return f();
  } catch (const std::exception& e) {
    return Fail(Error::Invalid(e.what()));
  }
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? std::string() : it->template get<std::string>();
}

std::int64_t number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  const auto n = core::IntegerOf(*it);
  // Zero stands for an absent key only. The exception names the key and relies on the caller
  // running inside decode.
  if (!n) throw std::invalid_argument(std::string(key) + ": ожидалось целое число");
  return *n;
}

}  // namespace

Json ToJson(const File& f) {
  return Json{{"name", f.name}, {"size", f.size}, {"stamp", f.stamp}, {"header", f.header}};
}

Json ToJson(const Study& s) {
  Json files = Json::array();
  for (const auto& f : s.files) files.push_back(ToJson(f));
  Json j{{"id", s.id},   {"name", s.name}, {"birth", s.birth},          {"date", s.date},
         {"dcm", s.dcm}, {"txt", s.txt},   {"files", std::move(files)}, {"bytes", s.bytes}};
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

Json ToJson(const Request& r) {
  return Json{{"action", r.action}, {"drive", r.drive}, {"media", r.media}, {"study", ToJson(r.study)}, {"stage", r.stage}};
}

Json ToJson(const Event& e) {
  Json j{{"kind", e.kind}};
  if (!e.drives.empty()) j["drives"] = e.drives;
  if (!e.drive.empty()) j["drive"] = e.drive;
  if (!e.media.empty()) j["media"] = e.media;
  if (!e.studies.empty()) {
    Json list = Json::array();
    for (const auto& s : e.studies) list.push_back(ToJson(s));
    j["studies"] = std::move(list);
  }
  // A progress event with done 0 and total 500 is written without `done`, and EventFromJson puts
  // the 0 back.
  if (e.done != 0) j["done"] = e.done;
  if (e.total != 0) j["total"] = e.total;
  if (!e.digest.empty()) j["digest"] = e.digest;
  if (!e.error.empty()) j["error"] = e.error;
  return j;
}

Result<File> FileFromJson(const Json& j) {
  return decode<File>(j, [&]() -> Result<File> {
    return File{text(j, "name"), number(j, "size"), number(j, "stamp"), text(j, "header")};
  });
}

Result<Study> StudyFromJson(const Json& j) {
  return decode<Study>(j, [&]() -> Result<Study> {
    // Positional, in the order of Study's fields, with {} for `files`, which is filled below. Two
    // neighbouring strings swapped here would still compile.
    Study s{text(j, "id"), text(j, "name"), text(j, "birth"), text(j, "date"), text(j, "dcm"), text(j, "txt"),
            {},            number(j, "bytes"), text(j, "error")};
    if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
      // Iterating a JSON object walks its values, so an object in place of the list has to be
      // refused first.
      if (!it->is_array()) return Fail(Error::Invalid("files: ожидался список"));
      for (const auto& f : *it) {
        auto file = FileFromJson(f);
        if (!file) return Fail(file.error());
        s.files.push_back(std::move(*file));
      }
    }
    return s;
  });
}

Result<Request> RequestFromJson(const Json& j) {
  return decode<Request>(j, [&]() -> Result<Request> {
    Request r{text(j, "action"), text(j, "drive"), text(j, "media"), {}, text(j, "stage")};
    if (auto it = j.find("study"); it != j.end() && !it->is_null()) {
      auto s = StudyFromJson(*it);
      if (!s) return Fail(s.error());
      r.study = std::move(*s);
    }
    return r;
  });
}

Result<Event> EventFromJson(const Json& j) {
  return decode<Event>(j, [&]() -> Result<Event> {
    Event e;
    e.kind = text(j, "kind");
    // get throws by itself on anything but an array of strings, and decode reports it.
    if (auto it = j.find("drives"); it != j.end() && !it->is_null()) e.drives = it->get<std::vector<std::string>>();
    e.drive = text(j, "drive");
    e.media = text(j, "media");
    if (auto it = j.find("studies"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(Error::Invalid("studies: ожидался список"));
      for (const auto& s : *it) {
        auto study = StudyFromJson(s);
        if (!study) return Fail(study.error());
        e.studies.push_back(std::move(*study));
      }
    }
    e.done = number(j, "done");
    e.total = number(j, "total");
    e.digest = text(j, "digest");
    e.error = text(j, "error");
    return e;
  });
}

// The -1 keeps the text on one line, as line breaks inside strings are escaped; the worker's one
// event per line depends on it.
std::string Encode(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> DecodeFirst(std::string_view text) {
  try {
    // Reading from a stream leaves the rest alone, while Json::parse would refuse it. Empty text
    // still throws and becomes an error.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;  // stops after the first value
    return j;
  } catch (const std::exception& e) {
    return Fail(Error::Invalid(e.what()));
  }
}

}  // namespace kestrova::optical
