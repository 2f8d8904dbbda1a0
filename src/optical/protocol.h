#pragma once
// The disc worker's protocol: one JSON request on the worker's standard input, JSON event lines
// on its standard output, the last one the result.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace kestrova::optical {

// A file identity: equal only when name, size, modification time and the hash of the first
// 64 KiB all agree.
struct File {
  std::string name;  // relative to the drive root, with the system's separators
  std::int64_t size = 0;
  std::int64_t stamp = 0;  // nanoseconds since the Unix epoch
  std::string header;      // hex SHA-256 of the first 65,536 bytes
  friend bool operator==(const File&, const File&) = default;
};

struct Study {
  std::string id;
  std::string name;
  std::string birth;
  std::string date;
  std::string dcm;
  std::string txt;
  std::vector<File> files;
  std::int64_t bytes = 0;
  std::string error;
  friend bool operator==(const Study&, const Study&) = default;
};

struct Request {
  std::string action;
  std::string drive;
  std::string media;
  Study study;
  std::string stage;
};

struct Event {
  std::string kind;
  std::vector<std::string> drives;
  std::string drive;
  std::string media;
  std::vector<Study> studies;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string digest;
  std::string error;
};

inline constexpr std::size_t kRequestLimit = 2 * 1024 * 1024;

Json ToJson(const File& f);
Json ToJson(const Study& s);
Json ToJson(const Request& r);
// Every key but `kind` left out when empty or zero.
Json ToJson(const Event& e);

Result<File> FileFromJson(const Json& j);
Result<Study> StudyFromJson(const Json& j);
Result<Request> RequestFromJson(const Json& j);
Result<Event> EventFromJson(const Json& j);

// Compact JSON text; invalid UTF-8 in names is replaced rather than refused.
std::string Encode(const Json& j);
// The first JSON value of `text`; anything after it is ignored.
Result<Json> DecodeFirst(std::string_view text);

}  // namespace kestrova::optical
