// The model's JSON readers: each record from the JSON tree, and the library from its text.
#include "core/model.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "core/text_encoding.h"

namespace kestrova::core {

namespace {

// ---- reading ----
// One set of readers serves two kinds of parsed value: the JSON tree the rest of the program
// uses (service replies, the page) and the parser the library file is read with, whose values
// cost a fraction of a tree's. Each kind has the few accessors below; everything else is written
// once over `V`.

using FastValue = rapidjson::Value;

bool isNull(const Json& v) { return v.is_null(); }
bool isObject(const Json& v) { return v.is_object(); }
bool isArray(const Json& v) { return v.is_array(); }
bool isString(const Json& v) { return v.is_string(); }
bool isBool(const Json& v) { return v.is_boolean(); }
std::string_view textOf(const Json& v) { return v.get_ref<const std::string&>(); }
bool boolOf(const Json& v) { return v.get<bool>(); }
// The integer a number holds without a fraction or exponent, as unsigned where it is not
// negative; false for any other value.
bool unsignedOf(const Json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}
bool signedOf(const Json& v, std::int64_t& out) {
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}
std::size_t sizeOf(const Json& v) { return v.size(); }
template <typename F>
void eachElement(const Json& v, F&& f) {
  for (const auto& e : v) f(e);
}
template <typename F>
void eachMember(const Json& v, F&& f) {
  for (auto it = v.begin(); it != v.end(); ++it) f(std::string_view(it.key()), *it);
}
// The value of `key` in an object, or null; a tree holds each key once (the last one read).
const Json* member(const Json& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
Json treeOf(const Json& v) { return v; }

bool isNull(const FastValue& v) { return v.IsNull(); }
bool isObject(const FastValue& v) { return v.IsObject(); }
bool isArray(const FastValue& v) { return v.IsArray(); }
bool isString(const FastValue& v) { return v.IsString(); }
bool isBool(const FastValue& v) { return v.IsBool(); }
std::string_view textOf(const FastValue& v) { return {v.GetString(), v.GetStringLength()}; }
bool boolOf(const FastValue& v) { return v.GetBool(); }
bool unsignedOf(const FastValue& v, std::uint64_t& out) {
  if (!v.IsUint64()) return false;
  out = v.GetUint64();
  return true;
}
bool signedOf(const FastValue& v, std::int64_t& out) {
  if (!v.IsInt64()) return false;
  out = v.GetInt64();
  return true;
}
std::size_t sizeOf(const FastValue& v) { return v.Size(); }
template <typename F>
void eachElement(const FastValue& v, F&& f) {
  for (auto it = v.Begin(); it != v.End(); ++it) f(*it);
}
template <typename F>
void eachMember(const FastValue& v, F&& f) {
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) f(textOf(it->name), it->value);
}
// The parser keeps every member of an object: of a key given twice, the last one counts, as in
// the tree.
const FastValue* member(const FastValue& v, std::string_view key) {
  for (auto it = v.MemberEnd(); it != v.MemberBegin();) {
    --it;
    if (it->name.GetStringLength() == key.size() && textOf(it->name) == key) return &it->value;
  }
  return nullptr;
}
Json treeOf(const FastValue& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return nullptr;
    case rapidjson::kFalseType: return false;
    case rapidjson::kTrueType: return true;
    case rapidjson::kStringType: return std::string(textOf(v));
    case rapidjson::kNumberType:
      if (v.IsUint64()) return v.GetUint64();
      if (v.IsInt64()) return v.GetInt64();
      return v.GetDouble();
    case rapidjson::kArrayType: {
      Json a = Json::array();
      for (auto it = v.Begin(); it != v.End(); ++it) a.push_back(treeOf(*it));
      return a;
    }
    case rapidjson::kObjectType: {
      Json o = Json::object();
      // operator[] keeps a repeated key at its first place with its last value, as parsing does.
      for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) o[std::string(textOf(it->name))] = treeOf(it->value);
      return o;
    }
  }
  return nullptr;
}

template <typename V> void read(const V& j, Time& out);
template <typename V> void read(const V& j, Settings& out);
template <typename V> void read(const V& j, Account& out);
template <typename V> void read(const V& j, File& out);
template <typename V> void read(const V& j, Record& out);
template <typename V> void read(const V& j, Package& out);
template <typename V> void read(const V& j, Job& out);
template <typename V> void read(const V& j, StudyAccess& out);
template <typename V> void read(const V& j, Study& out);
template <typename V> void read(const V& j, InstalledViewer& out);
template <typename V> void read(const V& j, ViewerRemoval& out);
template <typename V> void read(const V& j, Running& out);
template <typename V> void read(const V& j, Library& out);

// Each readValue returns false when `v` has the wrong type; the caller then uses the default.

// Set while an exact reading runs on this thread: every value of the wrong type is noted here
// besides taking its default, so that the lenient readers below serve both readings.
thread_local bool* mistypedNote = nullptr;

void noteMistyped() {
  if (mistypedNote) *mistypedNote = true;
}

template <typename V>
bool readValue(const V& v, std::string& out) {
  if (!isString(v)) return false;
  out = textOf(v);
  return true;
}

template <typename V>
bool readValue(const V& v, bool& out) {
  if (!isBool(v)) return false;
  out = boolOf(v);
  return true;
}

// Integers only; a number with a fraction or exponent is of the wrong type.
template <typename V, typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
bool readValue(const V& v, T& out) {
  if (std::uint64_t u; unsignedOf(v, u)) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (std::int64_t i; signedOf(v, i)) {
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return false;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  return false;
}

template <typename V>
bool readValue(const V& v, Time& out) {
  if (!isString(v)) return false;
  auto t = Time::Parse(textOf(v));
  if (!t) return false;
  out = *t;
  return true;
}

// A free-form object of the service, kept as it came.
template <typename V>
bool readValue(const V& v, Json& out) {
  if (!isObject(v)) return false;
  out = treeOf(v);
  return true;
}

template <typename V, typename T>
  requires requires(const V& j, T& t) { read(j, t); }
bool readValue(const V& v, T& out) {
  if (!isObject(v)) return false;
  read(v, out);
  return true;
}

template <typename V, typename T>
bool readValue(const V& v, std::optional<T>& out) {
  if (isNull(v)) {
    out.reset();
    return true;
  }
  if (!isObject(v)) return false;
  if (!out) out.emplace();
  read(v, *out);
  return true;
}

template <typename V, typename T>
bool readValue(const V& v, std::vector<T>& out) {
  if (isNull(v)) {
    out.clear();
    return true;
  }
  if (!isArray(v)) return false;
  std::vector<T> list;
  list.reserve(sizeOf(v));
  eachElement(v, [&](const V& e) {
    T item{};
    if (readValue(e, item))
      list.push_back(std::move(item));
    else
      noteMistyped();
  });
  out = std::move(list);
  return true;
}

template <typename V, typename T>
bool readValue(const V& v, std::map<std::string, T>& out) {
  if (isNull(v)) {
    out.clear();
    return true;
  }
  if (!isObject(v)) return false;
  // Of a key given twice only the last value is read.
  std::map<std::string_view, const V*> last;
  eachMember(v, [&](std::string_view k, const V& e) { last.insert_or_assign(k, &e); });
  std::map<std::string, T> map;
  for (const auto& [k, e] : last) {
    T item{};
    if (readValue(*e, item))
      map.emplace_hint(map.end(), std::string(k), std::move(item));
    else
      noteMistyped();
  }
  out = std::move(map);
  return true;
}

// Reads `key` of `j` into `rec.*member`: a missing key keeps the value, a wrong type gives the
// member's value in a default record.
template <typename V, typename R, typename M>
void field(const V& j, std::string_view key, R& rec, M R::*m) {
  const V* v = member(j, key);
  if (!v) return;
  if (!readValue(*v, rec.*m)) {
    // null is no value rather than a value of the wrong type.
    if (!isNull(*v)) noteMistyped();
    static const R defaults{};
    rec.*m = defaults.*m;
  }
}

// A non-object where a record was expected gives the default record.
template <typename V, typename R>
bool resetUnlessObject(const V& j, R& out) {
  if (isObject(j)) return false;
  noteMistyped();
  out = R{};
  return true;
}

template <typename R>
bool exactly(const Json& j, R& out) {
  if (!j.is_object()) return false;
  bool mistyped = false;
  bool* outer = std::exchange(mistypedNote, &mistyped);
  read(j, out);
  mistypedNote = outer;
  return !mistyped;
}

// ---- the fields each record reads ----

template <typename V>
void read(const V& j, Time& out) {
  if (!readValue(j, out)) out = Time();
}

template <typename V>
void read(const V& j, Settings& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "theme", out, &Settings::theme);
  field(j, "fontSize", out, &Settings::fontSize);
  field(j, "dataDir", out, &Settings::dataDir);
  field(j, "remember", out, &Settings::remember);
  field(j, "defaultViewer", out, &Settings::defaultViewer);
  field(j, "explicitDataDir", out, &Settings::explicitDataDir);
  field(j, "hideViewerReminder", out, &Settings::hideViewerReminder);
}

template <typename V>
void read(const V& j, Account& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "kind", out, &Account::kind);
  field(j, "id", out, &Account::id);
  field(j, "name", out, &Account::name);
  field(j, "capabilities", out, &Account::capabilities);
}

template <typename V>
void read(const V& j, File& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "id", out, &File::id);
  field(j, "recordId", out, &File::recordId);
  field(j, "name", out, &File::name);
  field(j, "type", out, &File::type);
  field(j, "size", out, &File::size);
  field(j, "ct", out, &File::ct);
  field(j, "online", out, &File::online);
  field(j, "mark", out, &File::mark);
  field(j, "note", out, &File::note);
}

template <typename V>
void read(const V& j, Record& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "id", out, &Record::id);
  field(j, "name", out, &Record::name);
  field(j, "phone", out, &Record::phone);
  field(j, "date", out, &Record::date);
  field(j, "birth", out, &Record::birth);
  field(j, "doctor", out, &Record::doctor);
  field(j, "center", out, &Record::center);
  field(j, "time", out, &Record::time);
  field(j, "direction", out, &Record::direction);
  field(j, "duplicate", out, &Record::duplicate);
  field(j, "files", out, &Record::files);
  field(j, "services", out, &Record::services);
  field(j, "contentTypes", out, &Record::contentTypes);
  field(j, "note", out, &Record::note);
}

template <typename V>
void read(const V& j, Package& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "id", out, &Package::id);
  field(j, "version", out, &Package::version);
  field(j, "sha256", out, &Package::sha256);
  field(j, "bytes", out, &Package::bytes);
  field(j, "expanded", out, &Package::expanded);
  field(j, "url", out, &Package::url);
  field(j, "adapter", out, &Package::adapter);
  field(j, "etag", out, &Package::etag);
}

template <typename V>
void read(const V& j, Job& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "viewerFolder", out, &Job::viewerFolder);
  field(j, "recordFolder", out, &Job::recordFolder);
  field(j, "reinstall", out, &Job::reinstall);
  field(j, "id", out, &Job::id);
  field(j, "kind", out, &Job::kind);
  field(j, "owner", out, &Job::owner);
  field(j, "fileId", out, &Job::fileId);
  field(j, "record", out, &Job::record);
  field(j, "package", out, &Job::package);
  field(j, "viewerId", out, &Job::viewerId);
  field(j, "root", out, &Job::root);
  field(j, "status", out, &Job::status);
  field(j, "done", out, &Job::done);
  field(j, "total", out, &Job::total);
  field(j, "error", out, &Job::error);
  field(j, "createdAt", out, &Job::createdAt);
  field(j, "completedAt", out, &Job::completedAt);
}

template <typename V>
void read(const V& j, StudyAccess& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "record", out, &StudyAccess::record);
  field(j, "verifiedAt", out, &StudyAccess::verifiedAt);
}

template <typename V>
void read(const V& j, Study& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "imported", out, &Study::imported);
  field(j, "importDigest", out, &Study::importDigest);
  field(j, "access", out, &Study::access);
  field(j, "shared", out, &Study::shared);
  field(j, "dataRoot", out, &Study::dataRoot);
  field(j, "recordFolder", out, &Study::recordFolder);
  field(j, "key", out, &Study::key);
  field(j, "owner", out, &Study::owner);
  field(j, "fileId", out, &Study::fileId);
  field(j, "record", out, &Study::record);
  field(j, "revision", out, &Study::revision);
  field(j, "path", out, &Study::path);
  field(j, "dcm", out, &Study::dcm);
  field(j, "txt", out, &Study::txt);
  field(j, "bytes", out, &Study::bytes);
  field(j, "downloadedAt", out, &Study::downloadedAt);
  field(j, "missing", out, &Study::missing);
  field(j, "serverDeleted", out, &Study::serverDeleted);
  field(j, "attachment", out, &Study::attachment);
}

template <typename V>
void read(const V& j, InstalledViewer& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "package", out, &InstalledViewer::package);
  field(j, "path", out, &InstalledViewer::path);
  field(j, "installedAt", out, &InstalledViewer::installedAt);
}

template <typename V>
void read(const V& j, ViewerRemoval& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "package", out, &ViewerRemoval::package);
  field(j, "path", out, &ViewerRemoval::path);
  field(j, "status", out, &ViewerRemoval::status);
  field(j, "done", out, &ViewerRemoval::done);
  field(j, "total", out, &ViewerRemoval::total);
  field(j, "error", out, &ViewerRemoval::error);
}

template <typename V>
void read(const V& j, Running& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "pid", out, &Running::pid);
  field(j, "created", out, &Running::created);
  field(j, "study", out, &Running::study);
  field(j, "viewer", out, &Running::viewer);
  field(j, "onlineOwner", out, &Running::onlineOwner);
  field(j, "onlineFile", out, &Running::onlineFile);
  field(j, "onlineRecord", out, &Running::onlineRecord);
  field(j, "onlineEntry", out, &Running::onlineEntry);
}

template <typename V>
void read(const V& j, Library& out) {
  if (resetUnlessObject(j, out)) return;
  field(j, "viewerRemoval", out, &Library::viewerRemoval);
  if (const V* schema = member(j, "schema"); schema && !readValue(*schema, out.schema)) {
    // A schema that cannot be read is of no version this program knows; the open refuses it.
    out.schema = 0;
  }
  field(j, "settings", out, &Library::settings);
  field(j, "account", out, &Library::account);
  field(j, "viewers", out, &Library::viewers);
  field(j, "studies", out, &Library::studies);
  field(j, "jobs", out, &Library::jobs);
  field(j, "running", out, &Library::running);
  field(j, "device", out, &Library::device);
  field(j, "online", out, &Library::online);
}

}  // namespace

// ---- decoders ----

void FromJson(const Json& j, Time& out) { read(j, out); }
void FromJson(const Json& j, Settings& out) { read(j, out); }
void FromJson(const Json& j, Account& out) { read(j, out); }
void FromJson(const Json& j, File& out) { read(j, out); }
void FromJson(const Json& j, Record& out) { read(j, out); }
void FromJson(const Json& j, Package& out) { read(j, out); }
void FromJson(const Json& j, Job& out) { read(j, out); }
void FromJson(const Json& j, StudyAccess& out) { read(j, out); }
void FromJson(const Json& j, Study& out) { read(j, out); }
void FromJson(const Json& j, InstalledViewer& out) { read(j, out); }
void FromJson(const Json& j, ViewerRemoval& out) { read(j, out); }
void FromJson(const Json& j, Running& out) { read(j, out); }
void FromJson(const Json& j, Library& out) { read(j, out); }

bool FromJsonExactly(const Json& j, Account& out) { return exactly(j, out); }
bool FromJsonExactly(const Json& j, Record& out) { return exactly(j, out); }
bool FromJsonExactly(const Json& j, Package& out) { return exactly(j, out); }

namespace {

// Passes the parser's events on to the document, refusing strings the tree's parser refuses:
// bytes that are not UTF-8, and half of a surrogate pair escaped on its own (which the parser
// writes as a surrogate's three bytes). Checking the strings it made costs less than letting
// the parser check the text as it reads.
template <typename Handler>
struct strictStrings {
  Handler& h;

  static bool utf8(const char* s, rapidjson::SizeType n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    for (std::size_t i = 0; i < n;) {
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      const std::size_t len = Utf8SequenceLength(p + i, n - i);
      if (len == 0) return false;
      i += len;
    }
    return true;
  }
  bool Null() { return h.Null(); }
  bool Bool(bool b) { return h.Bool(b); }
  bool Int(int i) { return h.Int(i); }
  bool Uint(unsigned i) { return h.Uint(i); }
  bool Int64(std::int64_t i) { return h.Int64(i); }
  bool Uint64(std::uint64_t i) { return h.Uint64(i); }
  bool Double(double d) { return h.Double(d); }
  // Numbers come as their text and are converted here as the tree's parser converts them: an
  // integer that fits 64 bits as one, anything else as the nearest double. A double out of range
  // is left to the tree's parser.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*s == '-') {
        std::int64_t i = 0;
        if (auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end) return h.Int64(i);
      } else {
        std::uint64_t u = 0;
        if (auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end) return h.Uint64(u);
      }
    }
    double d = 0;
    const auto r = std::from_chars(s, end, d);
    return r.ec == std::errc() && r.ptr == end && h.Double(d);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return utf8(s, n) && h.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return utf8(s, n) && h.Key(s, n, copy); }
  bool StartObject() { return h.StartObject(); }
  bool EndObject(rapidjson::SizeType n) { return h.EndObject(n); }
  bool StartArray() { return h.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return h.EndArray(n); }
};

// Parses `bytes` with `handler`; false for anything the tree's parser may not read the same way
// (which is then left to it, for its verdict and its words). With `terminated`, the byte after
// `bytes` is a NUL, and the parser may read the text in wider steps.
template <unsigned Flags, typename Handler>
bool parseFast(std::string_view bytes, bool terminated, Handler& handler) {
  strictStrings<Handler> checked{handler};
  rapidjson::Reader reader;
  // A NUL byte ends the parser's input early: the rest must not be ignored.
  if (terminated) {
    rapidjson::StringStream in(bytes.data());
    return !reader.Parse<Flags>(in, checked).IsError() && in.Tell() == bytes.size();
  }
  rapidjson::MemoryStream in(bytes.data(), bytes.size());
  return !reader.Parse<Flags>(in, checked).IsError() && in.Tell() == bytes.size();
}

// Builds one parsed value from the parser's events, in a pool that the next value uses again.
class valueBuilder {
 public:
  valueBuilder() : room_(new char[kRoom]), pool_(room_.get(), kRoom) {}

  const FastValue& Value() const { return done_; }
  // The value made, taken out; it lives in the pool until the next Reset.
  FastValue Take() { return std::move(done_); }
  // Bytes the pool holds.
  std::size_t Size() const { return pool_.Size(); }
  // Forgets the values made, keeping the pool's memory.
  void Reset() {
    done_.SetNull();
    open_.clear();
    keys_.clear();
    pool_.Clear();
  }

  void Null() { add(FastValue()); }
  void Bool(bool b) { add(FastValue(b)); }
  void Int(int i) { add(FastValue(i)); }
  void Uint(unsigned i) { add(FastValue(i)); }
  void Int64(std::int64_t i) { add(FastValue(i)); }
  void Uint64(std::uint64_t i) { add(FastValue(i)); }
  void Double(double d) { add(FastValue(d)); }
  void String(const char* s, rapidjson::SizeType n) { add(FastValue(s, n, pool_)); }
  void Key(const char* s, rapidjson::SizeType n) { keys_.emplace_back(s, n, pool_); }
  void StartObject() { open_.emplace_back(rapidjson::kObjectType); }
  void StartArray() { open_.emplace_back(rapidjson::kArrayType); }
  void End() {
    FastValue v(std::move(open_.back()));
    open_.pop_back();
    add(std::move(v));
  }

 private:
  static constexpr std::size_t kRoom = 256 << 10;

  void add(FastValue v) {
    if (open_.empty()) {
      done_ = std::move(v);
      return;
    }
    FastValue& into = open_.back();
    if (into.IsObject()) {
      into.AddMember(keys_.back(), v, pool_);
      keys_.pop_back();
    } else {
      into.PushBack(v, pool_);
    }
  }

  std::unique_ptr<char[]> room_;
  rapidjson::MemoryPoolAllocator<> pool_;
  std::vector<FastValue> open_;  // the containers being made, innermost last
  std::vector<FastValue> keys_;  // the key of each object's member being made
  FastValue done_;
};

// A few helper threads taking tasks in the order posted; none where threads cannot be made.
class helperThreads {
 public:
  explicit helperThreads(std::size_t count) {
    try {
      for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer threads, or none: the caller does the work itself.
    }
  }
  helperThreads(const helperThreads&) = delete;
  helperThreads& operator=(const helperThreads&) = delete;
  // Tasks not yet started are dropped; those running finish first.
  ~helperThreads() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::size_t Count() const { return threads_.size(); }
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Elements of a list parsed into one pool, and read into records on a helper thread.
template <typename T>
struct elementBatch {
  valueBuilder values;
  std::vector<FastValue> parsed;
  std::vector<T> items;
  bool ready = false;
  std::exception_ptr failure;
};

// A list at the top of the library read element by element while the file is parsed: a large
// library's parsed form is then never held whole, only a few batches of elements at a time.
template <typename T>
struct streamedList {
  std::string_view key;
  std::vector<T> items;
  std::size_t member = std::size_t(-1);  // which member of the top object the items came from
  std::unique_ptr<elementBatch<T>> filling;              // the batch being parsed
  std::deque<std::unique_ptr<elementBatch<T>>> pending;  // handed to the helpers, in order
  std::vector<std::unique_ptr<elementBatch<T>>> spare;
};

// The parser's events for the library: passed on to the document, except the elements of the
// top object's lists of studies and of jobs, which are read into records while the file is
// parsed and leave an empty list in the document. A long list's elements are parsed here and
// read by helper threads, batch by batch: reading a parsed study costs about as much as parsing
// it.
class libraryEvents {
 public:
  libraryEvents(rapidjson::Document& doc, std::size_t bytes) : doc_(doc) {
    // About the size of a study's text: the list is not moved while it grows, and pages of it
    // that are never used cost nothing.
    if (bytes > (1 << 20)) studies_.items.reserve(bytes / 2048);
  }

  // Puts the lists read into `library`, where the document's last member of that name was one.
  void Into(Library& library) {
    into(studies_, library.studies);
    into(jobs_, library.jobs);
  }

  bool Null() { return scalar([&](auto& to) { return to.Null(); }); }
  bool Bool(bool b) { return scalar([&](auto& to) { return to.Bool(b); }); }
  bool Int(int i) { return scalar([&](auto& to) { return to.Int(i); }); }
  bool Uint(unsigned i) { return scalar([&](auto& to) { return to.Uint(i); }); }
  bool Int64(std::int64_t i) { return scalar([&](auto& to) { return to.Int64(i); }); }
  bool Uint64(std::uint64_t i) { return scalar([&](auto& to) { return to.Uint64(i); }); }
  bool Double(double d) { return scalar([&](auto& to) { return to.Double(d); }); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return scalar([&](auto& to) { return to.String(s, n, copy); });
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (elementDepth_ > 0) {
      element().Key(s, n);
      return true;
    }
    if (depth_ == 1) {
      const std::string_view key(s, n);
      next_ = key == studies_.key ? 1 : key == jobs_.key ? 2 : 0;
      ++members_;
    }
    return doc_.Key(s, n, copy);
  }
  bool StartObject() { return start(true); }
  bool StartArray() { return start(false); }
  bool EndObject(rapidjson::SizeType n) {
    if (elementDepth_ > 0) return end();
    --depth_;
    return doc_.EndObject(n);
  }
  bool EndArray(rapidjson::SizeType n) {
    if (elementDepth_ > 0) return end();
    --depth_;
    if (streaming_ != 0) {
      // The list's elements were read: the document keeps it empty.
      if (streaming_ == 1)
        finishList(studies_);
      else
        finishList(jobs_);
      streaming_ = 0;
      return doc_.EndArray(0);
    }
    return doc_.EndArray(n);
  }

 private:
  // A value that is, or is inside, an element of a list being read.
  bool inElement() const { return elementDepth_ > 0 || (streaming_ != 0 && depth_ == 2); }

  template <typename F>
  bool scalar(F&& pass) {
    next_ = 0;
    if (!inElement()) return pass(doc_);
    passToElement(pass);
    if (elementDepth_ == 0) finishElement();
    return true;
  }
  template <typename F>
  void passToElement(F&& pass) {
    struct adapter {
      valueBuilder& b;
      bool Null() { return b.Null(), true; }
      bool Bool(bool v) { return b.Bool(v), true; }
      bool Int(int v) { return b.Int(v), true; }
      bool Uint(unsigned v) { return b.Uint(v), true; }
      bool Int64(std::int64_t v) { return b.Int64(v), true; }
      bool Uint64(std::uint64_t v) { return b.Uint64(v), true; }
      bool Double(double v) { return b.Double(v), true; }
      bool String(const char* s, rapidjson::SizeType n, bool) { return b.String(s, n), true; }
    } to{element()};
    pass(to);
  }
  bool start(bool object) {
    const int list = std::exchange(next_, 0);
    if (inElement()) {
      ++elementDepth_;
      object ? element().StartObject() : element().StartArray();
      return true;
    }
    ++depth_;
    if (!object && depth_ == 2 && list != 0) {
      streaming_ = list;
      if (list == 1) begin(studies_);
      else begin(jobs_);
    }
    return object ? doc_.StartObject() : doc_.StartArray();
  }
  bool end() {
    element().End();
    if (--elementDepth_ == 0) finishElement();
    return true;
  }
  template <typename T>
  void begin(streamedList<T>& list) {
    list.items.clear();
    list.member = members_ - 1;
  }
  // The builder of the element being parsed.
  valueBuilder& element() { return streaming_ == 1 ? filling(studies_).values : filling(jobs_).values; }
  template <typename T>
  elementBatch<T>& filling(streamedList<T>& list) {
    if (!list.filling) {
      if (list.spare.empty()) {
        list.filling = std::make_unique<elementBatch<T>>();
      } else {
        list.filling = std::move(list.spare.back());
        list.spare.pop_back();
      }
    }
    return *list.filling;
  }
  void finishElement() {
    if (streaming_ == 1)
      finishElement(studies_);
    else
      finishElement(jobs_);
  }
  template <typename T>
  void finishElement(streamedList<T>& list) {
    auto& batch = *list.filling;
    batch.parsed.push_back(batch.values.Take());
    if (batch.parsed.size() >= kBatch || batch.values.Size() >= kBatchBytes) hand(list);
  }
  // Hands the batch being filled to the helpers, and takes in the batches they finished.
  template <typename T>
  void hand(streamedList<T>& list) {
    std::unique_ptr<elementBatch<T>> batch = std::move(list.filling);
    if (!helpers_) helpers_ = std::make_unique<helperThreads>(helperCount());
    if (helpers_->Count() == 0) {
      readBatch(*batch);
      takeIn(list, *batch);
      list.spare.push_back(std::move(batch));
      return;
    }
    elementBatch<T>* b = batch.get();
    list.pending.push_back(std::move(batch));
    helpers_->Post([this, b] {
      try {
        readBatch(*b);
      } catch (...) {
        b->failure = std::current_exception();
      }
      std::lock_guard lock(mu_);
      b->ready = true;
      done_.notify_all();
    });
    // A few batches at most wait, so that the parsed form of a large list is never held whole.
    takeInReady(list, 4 * helpers_->Count());
  }
  // Takes in the finished batches at the front, waiting while more than `waiting` are left.
  template <typename T>
  void takeInReady(streamedList<T>& list, std::size_t waiting) {
    while (!list.pending.empty()) {
      elementBatch<T>& front = *list.pending.front();
      {
        std::unique_lock lock(mu_);
        if (list.pending.size() <= waiting && !front.ready) return;
        done_.wait(lock, [&] { return front.ready; });
      }
      if (front.failure) std::rethrow_exception(front.failure);
      takeIn(list, front);
      list.spare.push_back(std::move(list.pending.front()));
      list.pending.pop_front();
    }
  }
  // The list's end: what is left is read, here when the list was short.
  template <typename T>
  void finishList(streamedList<T>& list) {
    if (list.filling && list.pending.empty() && !helpers_) {
      readBatch(*list.filling);
      takeIn(list, *list.filling);
    } else if (list.filling) {
      hand(list);
    }
    takeInReady(list, 0);
  }
  template <typename T>
  static void readBatch(elementBatch<T>& batch) {
    batch.items.reserve(batch.parsed.size());
    for (const FastValue& v : batch.parsed) {
      T item{};
      if (readValue(v, item))
        batch.items.push_back(std::move(item));
      else
        noteMistyped();
    }
  }
  // Moves a read batch's records to the list and empties the batch for the next one.
  template <typename T>
  static void takeIn(streamedList<T>& list, elementBatch<T>& batch) {
    list.items.insert(list.items.end(), std::make_move_iterator(batch.items.begin()),
                      std::make_move_iterator(batch.items.end()));
    batch.items.clear();
    batch.parsed.clear();
    batch.values.Reset();
    batch.ready = false;
  }
  static std::size_t helperCount() {
    return std::min<std::size_t>(3, std::max(1u, std::thread::hardware_concurrency()) - 1);
  }
  template <typename T>
  void into(streamedList<T>& list, std::vector<T>& out) {
    const FastValue& top = doc_;
    std::size_t i = top.MemberCount();
    for (auto it = top.MemberEnd(); it != top.MemberBegin();) {
      --it, --i;
      if (textOf(it->name) != list.key) continue;
      if (i == list.member) out = std::move(list.items);
      return;
    }
  }

  // A batch is handed over at this many elements, or once its pool holds this many bytes.
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kBatchBytes = 256 << 10;

  rapidjson::Document& doc_;
  int depth_ = 0;          // containers open in the document
  std::size_t members_ = 0;  // members of the top object so far
  int next_ = 0;           // the list the value after the last top key is: 1 studies, 2 jobs
  int streaming_ = 0;      // the list whose elements are being read
  int elementDepth_ = 0;   // containers open in the element being read
  streamedList<Study> studies_{"studies"};
  streamedList<Job> jobs_{"jobs"};
  std::mutex mu_;
  std::condition_variable done_;  // a batch was read
  // Last: stopped before the batches its threads read go.
  std::unique_ptr<helperThreads> helpers_;
};

const char* typeName(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "boolean";
    case rapidjson::kStringType: return "string";
    case rapidjson::kNumberType: return "number";
    case rapidjson::kArrayType: return "array";
    case rapidjson::kObjectType: return "object";
  }
  return "value";
}

}  // namespace

bool IsJson(std::string_view bytes) {
  rapidjson::BaseReaderHandler<> nothing;
  return parseFast<rapidjson::kParseNumbersAsStringsFlag>(bytes, false, nothing) || Json::accept(bytes);
}

namespace {

// The library in `bytes` read over `start`; `terminated`: a NUL follows the bytes.
Result<Library> decode(std::string_view bytes, bool terminated, Library start) {
  {
    rapidjson::MemoryPoolAllocator<> pool;
    rapidjson::Document doc(&pool);
    libraryEvents events(doc, bytes.size());
    bool whole = false;
    const auto generate = [&](rapidjson::Document&) {
      return whole = parseFast<rapidjson::kParseNumbersAsStringsFlag>(bytes, terminated, events);
    };
    doc.Populate(generate);
    if (whole) {
      if (!doc.IsObject())
        return Fail(Error::Invalid(fmt::format("library is a JSON {}, not an object", typeName(doc))));
      read(static_cast<const rapidjson::Value&>(doc), start);
      events.Into(start);
      return start;
    }
  }
  Json j;
  try {
    j = Json::parse(bytes);
  } catch (const Json::exception& e) {
    return Fail(Error::Invalid(e.what()));
  }
  if (!j.is_object()) return Fail(Error::Invalid(fmt::format("library is a JSON {}, not an object", j.type_name())));
  read(j, start);
  return start;
}

}  // namespace


Result<Library> DecodeLibrary(std::string_view bytes, Library start) { return decode(bytes, false, std::move(start)); }

Result<Library> DecodeLibraryText(const std::string& text, Library start) {
  return decode(text, true, std::move(start));
}

}  // namespace kestrova::core
