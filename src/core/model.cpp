#include "core/model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace kestrova::core {

namespace {

// ---- writing ----
// One list of fields per record (`fields`, below) serves two writers: a JSON tree for the state
// map and the library's text directly, which a large library needs (a tree of it costs several
// times the text). Both give the same bytes as the tree's two-space dump.

template <typename T>
struct isVector : std::false_type {};
template <typename T>
struct isVector<std::vector<T>> : std::true_type {};
template <typename T>
struct isMap : std::false_type {};
template <typename T>
struct isMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};

template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (isOptional<T>::value)
    return !v.has_value();
  else
    return v.empty();
}

template <typename W> void fields(W& w, const Settings& s);
template <typename W> void fields(W& w, const Account& a);
template <typename W> void fields(W& w, const File& f);
template <typename W> void fields(W& w, const Record& r);
template <typename W> void fields(W& w, const Package& p);
template <typename W> void fields(W& w, const Job& j);
template <typename W> void fields(W& w, const StudyAccess& a);
template <typename W> void fields(W& w, const Study& s);
template <typename W> void fields(W& w, const InstalledViewer& v);
template <typename W> void fields(W& w, const ViewerRemoval& r);
template <typename W> void fields(W& w, const Running& r);
template <typename W> void fields(W& w, const Library& l);

// Writes fields into a JSON tree.
class TreeWriter {
 public:
  template <typename T>
  TreeWriter& put(const char* key, const T& v) {
    j_[key] = tree(v);
    return *this;
  }
  // For fields omitted when empty.
  template <typename T>
  TreeWriter& opt(const char* key, const T& v) {
    if (!isEmpty(v)) put(key, v);
    return *this;
  }
  TreeWriter& null(const char* key) {
    j_[key] = nullptr;
    return *this;
  }
  Json done() { return std::move(j_); }

  template <typename T>
  static Json tree(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || std::is_same_v<T, Json>) {
      return Json(v);
    } else if constexpr (std::is_same_v<T, Time>) {
      return v.Format();
    } else if constexpr (isVector<T>::value) {
      Json a = Json::array();
      for (const auto& e : v) a.push_back(tree(e));
      return a;
    } else if constexpr (isMap<T>::value) {
      Json o = Json::object();
      for (const auto& [k, e] : v) o[k] = tree(e);
      return o;
    } else if constexpr (isOptional<T>::value) {
      return v ? tree(*v) : Json(nullptr);
    } else {
      TreeWriter w;
      fields(w, v);
      return w.done();
    }
  }

 private:
  Json j_ = Json::object();
};

// The length of the valid UTF-8 sequence at `p` (of `n` bytes left), or 0.
std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The bytes a JSON string holds as they are: printable ASCII other than the quote and the
// backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[std::size_t(c)] = c != '"' && c != '\\';
  return t;
}();

// A JSON string as the tree's dump writes it (UTF-8 kept, control characters escaped).
void quote(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t run = 0;  // start of the bytes still to copy
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Two-byte letters (Cyrillic) are most of the text that is not ASCII.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (p[i + 1] & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      const std::size_t len = utf8Length(p + i, s.size() - i);
      if (len == 0) {
        // Not UTF-8: the tree's writer replaces what it cannot read.
        out.resize(start);
        out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void indent(std::string& out, int depth) { out.append(std::size_t(depth) * 2, ' '); }

// A free-form value as the tree's two-space dump writes it at `depth`.
void jsonText(std::string& out, const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
      const bool object = v.is_object();
      if (v.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? "{\n" : "[\n";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        indent(out, depth + 1);
        if (object) {
          quote(out, it.key());
          out += ": ";
        }
        jsonText(out, *it, depth + 1);
      }
      out += '\n';
      indent(out, depth);
      out += object ? '}' : ']';
      return;
    }
    case Json::value_t::string: quote(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_integer: {
      const fmt::format_int digits(v.get<std::int64_t>());
      out.append(digits.data(), digits.size());
      return;
    }
    case Json::value_t::number_unsigned: {
      const fmt::format_int digits(v.get<std::uint64_t>());
      out.append(digits.data(), digits.size());
      return;
    }
    default: {
      // Fractions and what no parse makes: the tree's own dump, moved to this depth (its strings
      // hold no raw line breaks, so every line break is the dump's own).
      const std::string dumped = v.dump(2, ' ', false, Json::error_handler_t::replace);
      for (char c : dumped) {
        out += c;
        if (c == '\n') indent(out, depth);
      }
    }
  }
}

// Hands the text over as it grows, a piece once at least `size` bytes are new.
class Pieces {
 public:
  Pieces(const std::string& out, std::size_t size, const std::function<void(std::string_view)>& piece)
      : out_(out), size_(size), piece_(piece) {}
  void Check() {
    if (out_.size() - handed_ < size_) return;
    piece_(std::string_view(out_).substr(handed_));
    handed_ = out_.size();
  }

 private:
  const std::string& out_;
  std::size_t size_;
  const std::function<void(std::string_view)>& piece_;
  std::size_t handed_ = 0;
};

template <typename T>
void listInBlocks(std::string& out, const std::vector<T>& v, int depth, Pieces& pieces);
// From this many elements on, a list handed over in pieces is made by several threads.
constexpr std::size_t kBlock = 256;
constexpr std::size_t kBlocksFrom = 4 * kBlock;

// Writes fields as indented JSON text at `depth`; with `pieces`, the lists directly inside are
// handed over element by element.
class TextWriter {
 public:
  TextWriter(std::string& out, int depth, Pieces* pieces = nullptr) : out_(out), depth_(depth), pieces_(pieces) {}

  // The keys of the records are plain ASCII literals: written without quoting.
  template <std::size_t N, typename T>
  TextWriter& put(const char (&key)[N], const T& v) {
    nextKnown(std::string_view(key, N - 1));
    text(out_, v, depth_ + 1, pieces_);
    return *this;
  }
  template <std::size_t N, typename T>
  TextWriter& opt(const char (&key)[N], const T& v) {
    if (!isEmpty(v)) put(key, v);
    return *this;
  }
  template <std::size_t N>
  TextWriter& null(const char (&key)[N]) {
    nextKnown(std::string_view(key, N - 1));
    out_ += "null";
    return *this;
  }
  void finish() {
    if (count_ == 0) {
      out_ += "{}";
      return;
    }
    out_ += '\n';
    indent(out_, depth_);
    out_ += '}';
  }

  // The elements [from, to) of a list at `depth`, each but the first after a comma.
  template <typename T>
  static void elements(std::string& out, const std::vector<T>& v, std::size_t from, std::size_t to, int depth) {
    for (std::size_t i = from; i < to; ++i) {
      if (i > 0) out += ",\n";
      indent(out, depth + 1);
      text(out, v[i], depth + 1);
    }
  }

  template <typename T>
  static void text(std::string& out, const T& v, int depth, [[maybe_unused]] Pieces* pieces = nullptr) {
    if constexpr (std::is_same_v<T, std::string>) {
      quote(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
      const fmt::format_int digits(v);
      out.append(digits.data(), digits.size());
    } else if constexpr (std::is_same_v<T, Time>) {
      out += '"';  // digits and signs only
      out += v.Format();
      out += '"';
    } else if constexpr (std::is_same_v<T, Json>) {
      jsonText(out, v, depth);
    } else if constexpr (isVector<T>::value) {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      if (pieces && v.size() >= kBlocksFrom) {
        listInBlocks(out, v, depth, *pieces);
      } else {
        for (std::size_t i = 0; i < v.size(); ++i) {
          elements(out, v, i, i + 1, depth);
          if (pieces) pieces->Check();
        }
      }
      out += '\n';
      indent(out, depth);
      out += ']';
    } else if constexpr (isMap<T>::value) {
      TextWriter w(out, depth);
      for (const auto& [k, e] : v) w.next(k), text(out, e, depth + 1);
      w.finish();
    } else if constexpr (isOptional<T>::value) {
      if (v)
        text(out, *v, depth);
      else
        out += "null";
    } else {
      TextWriter w(out, depth);
      fields(w, v);
      w.finish();
    }
  }

 private:
  void next(std::string_view key) {
    out_ += count_++ == 0 ? "{\n" : ",\n";
    indent(out_, depth_ + 1);
    quote(out_, key);
    out_ += ": ";
  }
  void nextKnown(std::string_view key) {
    out_.append(count_++ == 0 ? "{\n" : ",\n", 2);
    indent(out_, depth_ + 1);
    out_ += '"';
    out_ += key;
    out_.append("\": ", 3);
  }

  std::string& out_;
  int depth_;
  Pieces* pieces_;
  int count_ = 0;
};

// A large list is made in blocks of elements by a few threads, each into a text of its own,
// and the blocks are joined in order: the same text as one thread makes, in a fraction of the
// time. A few blocks at most wait to be joined.
template <typename T>
void listInBlocks(std::string& out, const std::vector<T>& v, int depth, Pieces& pieces) {
  const std::size_t count = (v.size() + kBlock - 1) / kBlock;
  const std::size_t helpers = std::min<std::size_t>(3, std::max(1u, std::thread::hardware_concurrency()) - 1);
  const std::size_t ahead = 4 * helpers;
  std::vector<std::string> blocks(count);
  std::vector<bool> ready(count, false);
  std::mutex mu;
  std::condition_variable changed;
  std::size_t next = 0, joined = 0;
  bool stop = false;
  std::exception_ptr failure;
  const auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return stop || next == count || next < joined + ahead; });
      if (stop || next == count) return;
      const std::size_t b = next++;
      lock.unlock();
      std::string text;
      std::exception_ptr failed;
      try {
        TextWriter::elements(text, v, b * kBlock, std::min(v.size(), (b + 1) * kBlock), depth);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed && !failure) failure = failed;
      blocks[b] = std::move(text);
      ready[b] = true;
      changed.notify_all();
    }
  };
  struct crew {
    std::vector<std::thread> threads;
    std::function<void()> halt;
    ~crew() {
      halt();
      for (auto& t : threads) t.join();
    }
  } team{{}, [&] {
           std::lock_guard lock(mu);
           stop = true;
           changed.notify_all();
         }};
  try {
    for (std::size_t i = 0; i < helpers; ++i) team.threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads, or none: this one makes what is left.
  }
  for (std::size_t b = 0; b < count; ++b) {
    std::string block;
    {
      std::unique_lock lock(mu);
      if (team.threads.empty() && next == b) {
        ++next;
        lock.unlock();
        TextWriter::elements(out, v, b * kBlock, std::min(v.size(), (b + 1) * kBlock), depth);
        pieces.Check();
        continue;
      }
      changed.wait(lock, [&] { return ready[b]; });
      if (failure) std::rethrow_exception(failure);
      block = std::move(blocks[b]);
      joined = b + 1;
      changed.notify_all();
    }
    out += block;
    pieces.Check();
  }
}

// ---- the fields of each record, keys in their fixed order ----

template <typename W>
void fields(W& w, const Settings& s) {
  w.put("theme", s.theme)
      .put("fontSize", s.fontSize)
      .put("dataDir", s.dataDir)
      .put("remember", s.remember)
      .put("defaultViewer", s.defaultViewer)
      .put("explicitDataDir", s.explicitDataDir)
      .put("hideViewerReminder", s.hideViewerReminder);
}

template <typename W>
void fields(W& w, const Account& a) {
  w.put("kind", a.kind).put("id", a.id).put("name", a.name).put("capabilities", a.capabilities);
}

template <typename W>
void fields(W& w, const File& f) {
  w.put("id", f.id)
      .put("recordId", f.recordId)
      .put("name", f.name)
      .put("type", f.type)
      .put("size", f.size)
      .put("ct", f.ct)
      .put("online", f.online)
      .put("mark", f.mark)
      .put("note", f.note);
}

template <typename W>
void fields(W& w, const Record& r) {
  w.put("id", r.id)
      .put("name", r.name)
      .opt("phone", r.phone)
      .put("date", r.date)
      .put("birth", r.birth)
      .put("doctor", r.doctor)
      .opt("center", r.center)
      .opt("time", r.time)
      .put("direction", r.direction)
      .opt("duplicate", r.duplicate)
      .opt("files", r.files)
      .opt("services", r.services);
  // A record that never had content types (a viewer job's empty record) writes them as absent.
  if (r.contentTypes.empty())
    w.null("contentTypes");
  else
    w.put("contentTypes", r.contentTypes);
  w.opt("note", r.note);
}

template <typename W>
void fields(W& w, const Package& p) {
  w.put("id", p.id)
      .put("version", p.version)
      .put("sha256", p.sha256)
      .put("bytes", p.bytes)
      .put("expanded", p.expanded)
      .put("url", p.url)
      .put("adapter", p.adapter)
      .put("etag", p.etag);
}

template <typename W>
void fields(W& w, const Job& j) {
  w.opt("viewerFolder", j.viewerFolder)
      .opt("recordFolder", j.recordFolder)
      .opt("reinstall", j.reinstall)
      .put("id", j.id)
      .put("kind", j.kind)
      .put("owner", j.owner)
      .put("fileId", j.fileId)
      .put("record", j.record)
      .put("package", j.package)
      .put("viewerId", j.viewerId)
      .put("root", j.root)
      .put("status", j.status)
      .put("done", j.done)
      .put("total", j.total)
      .put("error", j.error)
      .put("createdAt", j.createdAt)
      .put("completedAt", j.completedAt);
}

template <typename W>
void fields(W& w, const StudyAccess& a) {
  w.put("record", a.record).put("verifiedAt", a.verifiedAt);
}

template <typename W>
void fields(W& w, const Study& s) {
  w.opt("imported", s.imported)
      .opt("importDigest", s.importDigest)
      .opt("access", s.access)
      .opt("shared", s.shared)
      .opt("dataRoot", s.dataRoot)
      .opt("recordFolder", s.recordFolder)
      .put("key", s.key)
      .put("owner", s.owner)
      .put("fileId", s.fileId)
      .put("record", s.record)
      .put("revision", s.revision)
      .put("path", s.path)
      .put("dcm", s.dcm)
      .put("txt", s.txt)
      .put("bytes", s.bytes)
      .put("downloadedAt", s.downloadedAt)
      .put("missing", s.missing)
      .opt("serverDeleted", s.serverDeleted)
      .opt("attachment", s.attachment);
}

template <typename W>
void fields(W& w, const InstalledViewer& v) {
  w.put("package", v.package).put("path", v.path).put("installedAt", v.installedAt);
}

template <typename W>
void fields(W& w, const ViewerRemoval& r) {
  w.put("package", r.package)
      .put("path", r.path)
      .put("status", r.status)
      .put("done", r.done)
      .put("total", r.total)
      .opt("error", r.error);
}

template <typename W>
void fields(W& w, const Running& r) {
  w.put("pid", r.pid)
      .put("created", r.created)
      .put("study", r.study)
      .put("viewer", r.viewer)
      .opt("onlineOwner", r.onlineOwner)
      .opt("onlineFile", r.onlineFile)
      .opt("onlineRecord", r.onlineRecord)
      .opt("onlineEntry", r.onlineEntry);
}

template <typename W>
void fields(W& w, const Library& l) {
  w.opt("viewerRemoval", l.viewerRemoval)
      .put("schema", l.schema)
      .put("settings", l.settings)
      .opt("account", l.account)
      .put("viewers", l.viewers)
      .put("studies", l.studies)
      .put("jobs", l.jobs)
      .opt("running", l.running)
      .put("device", l.device)
      .opt("online", l.online);
}

template <typename T>
Json toTree(const T& v) {
  return TreeWriter::tree(v);
}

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

std::string Account::Key() const { return kind + "-" + std::to_string(id); }

bool ValidAccountKey(std::string_view key) {
  std::string_view rest;
  if (key.starts_with("doctor-"))
    rest = key.substr(7);
  else if (key.starts_with("clinic-"))
    rest = key.substr(7);
  else
    return false;
  if (rest.empty() || rest[0] < '1' || rest[0] > '9') return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string StudyKey(std::string_view owner, std::int64_t fileId, std::string_view revision) {
  return fmt::format("{}-{}-{}", owner, fileId, revision);
}

// ---- encoders ----

Json ToJson(const Time& t) { return t.Format(); }
Json ToJson(const Settings& v) { return toTree(v); }
Json ToJson(const Account& v) { return toTree(v); }
Json ToJson(const File& v) { return toTree(v); }
Json ToJson(const Record& v) { return toTree(v); }
Json ToJson(const Package& v) { return toTree(v); }
Json ToJson(const Job& v) { return toTree(v); }
Json ToJson(const StudyAccess& v) { return toTree(v); }
Json ToJson(const Study& v) { return toTree(v); }
Json ToJson(const InstalledViewer& v) { return toTree(v); }
Json ToJson(const ViewerRemoval& v) { return toTree(v); }
Json ToJson(const Running& v) { return toTree(v); }
Json ToJson(const Library& v) { return toTree(v); }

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
      const std::size_t len = utf8Length(p + i, n - i);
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
  // Forgets the value made, keeping the pool's memory.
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

// A list at the top of the library read element by element while the file is parsed: a large
// library's parsed form is then never held whole, only one element's at a time.
template <typename T>
struct streamedList {
  std::string_view key;
  std::vector<T> items;
  std::size_t member = std::size_t(-1);  // which member of the top object the items came from
};

// The parser's events for the library: passed on to the document, except the elements of the
// top object's lists of studies and of jobs, which are read at once and leave an empty list in
// the document.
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
      element_.Key(s, n);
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
    } to{element_};
    pass(to);
  }
  bool start(bool object) {
    const int list = std::exchange(next_, 0);
    if (inElement()) {
      ++elementDepth_;
      object ? element_.StartObject() : element_.StartArray();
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
    element_.End();
    if (--elementDepth_ == 0) finishElement();
    return true;
  }
  template <typename T>
  void begin(streamedList<T>& list) {
    list.items.clear();
    list.member = members_ - 1;
  }
  void finishElement() {
    if (streaming_ == 1)
      readElement(studies_);
    else
      readElement(jobs_);
    element_.Reset();
  }
  template <typename T>
  void readElement(streamedList<T>& list) {
    T item{};
    if (readValue(element_.Value(), item))
      list.items.push_back(std::move(item));
    else
      noteMistyped();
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

  rapidjson::Document& doc_;
  int depth_ = 0;          // containers open in the document
  std::size_t members_ = 0;  // members of the top object so far
  int next_ = 0;           // the list the value after the last top key is: 1 studies, 2 jobs
  int streaming_ = 0;      // the list whose elements are being read
  int elementDepth_ = 0;   // containers open in the element being read
  valueBuilder element_;
  streamedList<Study> studies_{"studies", {}, std::size_t(-1)};
  streamedList<Job> jobs_{"jobs", {}, std::size_t(-1)};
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

void CopyAllButLists(const Library& from, Library& to) {
  to.viewerRemoval = from.viewerRemoval;
  to.schema = from.schema;
  to.settings = from.settings;
  to.account = from.account;
  to.viewers = from.viewers;
  to.running = from.running;
  to.device = from.device;
  to.online = from.online;
}

Result<Library> DecodeLibrary(std::string_view bytes, Library start) { return decode(bytes, false, std::move(start)); }

Result<Library> DecodeLibraryText(const std::string& text, Library start) {
  return decode(text, true, std::move(start));
}

namespace {

std::string reserved(std::size_t expectedSize, std::string room = {}) {
  room.clear();
  // Room for a little growth, so that a large library is not moved while it is written.
  if (room.capacity() < expectedSize) room.reserve(expectedSize + expectedSize / 16 + 4096);
  return room;
}

}  // namespace

std::string EncodeLibrary(const Library& library, std::size_t expectedSize) {
  std::string out = reserved(expectedSize);
  TextWriter::text(out, library, 0);
  return out;
}

std::string EncodeLibrary(const Library& library, std::size_t expectedSize, std::size_t pieceSize,
                          const std::function<void(std::string_view)>& piece, std::string room) {
  std::string out = reserved(expectedSize, std::move(room));
  Pieces pieces(out, pieceSize, piece);
  TextWriter w(out, 0, &pieces);
  fields(w, library);
  w.finish();
  return out;
}

}  // namespace kestrova::core
