// The model's JSON writers: the tree of each record and the library's text.
#include "core/model.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/text_encoding.h"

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
// Matches string-keyed maps only, since these become JSON objects. A map with another key type
// would fall through to the record branch of each writer and look for a `fields` overload.
template <typename T>
struct isMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};

// Decides what `opt` leaves out: false, zero, an optional without a value, or whatever the type's
// own empty() reports. An optional counts as present as soon as it holds a value, so one holding
// an empty string is still written.
template <typename T>
bool isEmpty(const T& v) {
  // bool is an arithmetic type too, but it has its own branch first so that the numeric comparison
  // deals with numbers alone.
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (isOptional<T>::value)
    return !v.has_value();
  else
    return v.empty();
}

// Declared ahead because the calls go both ways: a writer meeting a record calls `fields`, which
// calls the writer's put, opt and null, which may meet a nested record. A new record type needs
// one overload, and the last branch of each writer then picks it up.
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
  // An optional without a value becomes an explicit null here, whereas `opt` drops the key
  // altogether.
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
  // Moves the tree out, so the writer is finished after this call.
  Json done() { return std::move(j_); }

  // Picks the form by static type and recurses through lists, maps and optionals. The last branch
  // takes every type not named before it as a record, so a new plain type needs a branch of its
  // own above it.
  template <typename T>
  static Json tree(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || std::is_same_v<T, Json>) {
      return Json(v);
    } else if constexpr (std::is_same_v<T, Time>) {
      return v.Format();
    } else if constexpr (isVector<T>::value) {
      // Starting from an explicit array makes an empty list come out as [] and not as null; the
      // object in the map branch does the same for {}.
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
      // Each nested record gets a writer of its own, so its keys land in a separate object and not
      // among those of the outer record.
      TreeWriter w;
      fields(w, v);
      return w.done();
    }
  }

 private:
  Json j_ = Json::object();
};

// The bytes a JSON string holds as they are: printable ASCII other than the quote and the
// backslash.
constexpr auto kPlain = [] {
  // The table also marks 0x7F as plain. Bytes below 0x20 and from 0x80 up stay false and take the
  // slower path in `quote`.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[std::size_t(c)] = c != '"' && c != '\\';
  return t;
}();

// A JSON string as the tree's dump writes it (UTF-8 kept, control characters escaped).
void quote(std::string& out, std::string_view s) {
  // Remembered from before the opening quote, so that the fallback for broken UTF-8 can drop all
  // that this call has written and start again.
  const std::size_t start = out.size();
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t run = 0;  // start of the bytes still to copy
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    // Plain bytes are only stepped over; they are copied in one append when an escape or the end
    // of the string is reached.
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Two-byte letters (Cyrillic) are most of the text that is not ASCII.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (p[i + 1] & 0xC0) == 0x80) {
        // The lead byte range and the continuation check together prove a valid pair, so the
        // general check is skipped. D0 94, for example, passes and moves on by two bytes, still
        // inside the run to be copied.
        i += 2;
        continue;
      }
      // The remaining length is passed along so that a sequence cut off by the end of the string
      // is not read past it. A result of zero is taken as invalid.
      const std::size_t len = Utf8SequenceLength(p + i, s.size() - i);
      if (len == 0) {
        // Not UTF-8: the tree's writer replaces what it cannot read.
        out.resize(start);
        // The dump brings its own quotes and escapes the whole string anew, so nothing may be
        // added after it.
        out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
      i += len;
      continue;
    }
    // Copies the untouched bytes before the one to be escaped. For a"b the run holds a, then the
    // escaped quote is written and the next run starts at index 2, which leaves b for the final
    // append.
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
    // Steps past the escaped byte and starts the next run there; leaving `run` behind would copy
    // the raw byte as well.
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
      // Empty containers stay on one line, as in the dump; the general path would put a line break
      // between the brackets.
      if (v.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? "{\n" : "[\n";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        // `depth` is the level of the line holding the opening bracket. Members sit one level
        // deeper, and the closing bracket returns to `depth`.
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
    // Signed and unsigned integers are read through their own 64-bit type, so values at either end
    // of both ranges keep their digits.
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
  // Keeps references to the text and the callback, so both must outlive this object.
  Pieces(const std::string& out, std::size_t size, const std::function<void(std::string_view)>& piece)
      : out_(out), size_(size), piece_(piece) {}
  // To be called only where the text so far is final, since a piece handed over cannot be taken
  // back. The size is a lower bound: with 100 asked for and 250 new bytes, one piece of 250 goes
  // out. The view points into the growing text and may dangle once the text is appended to, so the
  // callback must use or copy it before returning.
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
// That is 1024 elements; shorter lists are written by the calling thread.
constexpr std::size_t kBlocksFrom = 4 * kBlock;

// Writes fields as indented JSON text at `depth`; with `pieces`, the lists directly inside are
// handed over element by element.
class TextWriter {
 public:
  // `depth` is the level of the line on which the object opens; its keys go one level deeper.
  // Without `pieces` nothing is handed over on the way.
  TextWriter(std::string& out, int depth, Pieces* pieces = nullptr) : out_(out), depth_(depth), pieces_(pieces) {}

  // The keys of the records are plain ASCII literals: written without quoting.
  template <std::size_t N, typename T>
  TextWriter& put(const char (&key)[N], const T& v) {
    // N counts the literal's closing zero byte, which must not reach the text.
    nextKnown(std::string_view(key, N - 1));
    // Only here are the pieces passed on. The writers made in `text` for nested records and maps
    // get none, so handover happens between elements of the outer object's own lists and never in
    // the middle of an element.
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
  // To be called once, after the last field. The opening brace is written along with the first
  // key, so an object without keys has none yet and gets both braces here.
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
      // Tests against the start of the list, not of the range. A block starting at element 256
      // therefore begins with its comma, and blocks can be joined without adding anything between
      // them.
      if (i > 0) out += ",\n";
      indent(out, depth + 1);
      text(out, v[i], depth + 1);
    }
  }

  // Text counterpart of TreeWriter::tree: the branches must give the same values as there, or the
  // two outputs drift apart. The caller has already written the key or indentation before the
  // value; `depth` only matters for lines after the first.
  template <typename T>
  static void text(std::string& out, const T& v, int depth, [[maybe_unused]] Pieces* pieces = nullptr) {
    if constexpr (std::is_same_v<T, std::string>) {
      quote(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      // Must come before the arithmetic branch, which would take a bool as a number.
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
          // One element at a time, so that each check falls on a complete element.
          elements(out, v, i, i + 1, depth);
          if (pieces) pieces->Check();
        }
      }
      out += '\n';
      indent(out, depth);
      out += ']';
    } else if constexpr (isMap<T>::value) {
      TextWriter w(out, depth);
      // Map keys are data, not known literals, so they go through `next`, which escapes them.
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
  // The separator comes before each key, so no trailing comma has to be removed at the end.
  void next(std::string_view key) {
    out_ += count_++ == 0 ? "{\n" : ",\n";
    indent(out_, depth_ + 1);
    quote(out_, key);
    out_ += ": ";
  }
  void nextKnown(std::string_view key) {
    // Both literals are exactly two bytes long, which the fixed length relies on.
    out_.append(count_++ == 0 ? "{\n" : ",\n", 2);
    indent(out_, depth_ + 1);
    out_ += '"';
    out_ += key;
    out_.append("\": ", 3);
  }

  std::string& out_;
  int depth_;
  // Null when the text is not handed over while it grows.
  Pieces* pieces_;
  int count_ = 0;
};

// A large list is made in blocks of elements by a few threads, each into a text of its own,
// and the blocks are joined in order: the same text as one thread makes, in a fraction of the
// time. A few blocks at most wait to be joined.
template <typename T>
void listInBlocks(std::string& out, const std::vector<T>& v, int depth, Pieces& pieces) {
  // Rounds up so that a short last block is counted: 1100 elements give 5 blocks, the last with
  // elements 1024 to 1099.
  const std::size_t count = (v.size() + kBlock - 1) / kBlock;
  // The calling thread joins the blocks, so one hardware thread is left for it. An unknown count
  // is reported as 0 and treated as 1, which gives no helpers.
  const std::size_t helpers = std::min<std::size_t>(3, std::max(1u, std::thread::hardware_concurrency()) - 1);
  // Limits the finished text held in memory: with three helpers, at most 12 blocks are taken but
  // not yet joined.
  const std::size_t ahead = 4 * helpers;
  std::vector<std::string> blocks(count);
  std::vector<bool> ready(count, false);
  std::mutex mu;
  std::condition_variable changed;
  // `next` is the first block nobody has taken, `joined` the number already appended to `out`.
  // These two, `blocks`, `ready`, `stop` and `failure` are shared and are touched only under `mu`
  // once helpers run.
  std::size_t next = 0, joined = 0;
  bool stop = false;
  std::exception_ptr failure;
  const auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      // A helper sleeps while it is too far ahead of the joining thread, and leaves when told to
      // stop or when no block is left to take.
      changed.wait(lock, [&] { return stop || next == count || next < joined + ahead; });
      if (stop || next == count) return;
      const std::size_t b = next++;
      // The block is made without the lock, otherwise the helpers would run one after another.
      // Taking the number under the lock already made the block this helper's own.
      lock.unlock();
      std::string text;
      std::exception_ptr failed;
      // An exception leaving a thread's function would end the program, so it is caught and
      // carried to the calling thread.
      try {
        TextWriter::elements(text, v, b * kBlock, std::min(v.size(), (b + 1) * kBlock), depth);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed && !failure) failure = failed;
      blocks[b] = std::move(text);
      // Set for a failed block too; the calling thread would otherwise wait for it forever.
      ready[b] = true;
      changed.notify_all();
    }
  };
  // Stops and joins the helpers on every way out, including an exception from the callback. It is
  // declared after the state the helpers use and so is destroyed before it. A thread still
  // joinable at its destruction would end the program.
  struct crew {
    std::vector<std::thread> threads;
    std::function<void()> halt;
    ~crew() {
      halt();
      for (auto& t : threads) t.join();
    }
  } team{{}, [&] {
           std::lock_guard lock(mu);
           // Set under the lock so that a helper between checking its condition and falling asleep
           // cannot miss the notification.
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
      // Without helpers nobody else advances `next`, so it equals `b` on every round and this
      // thread writes straight into `out`, with no text in between.
      if (team.threads.empty() && next == b) {
        ++next;
        lock.unlock();
        TextWriter::elements(out, v, b * kBlock, std::min(v.size(), (b + 1) * kBlock), depth);
        pieces.Check();
        continue;
      }
      // Blocks may be finished in any order; waiting for number `b` keeps the list in its own
      // order.
      changed.wait(lock, [&] { return ready[b]; });
      // Reports the first failure recorded, whichever block it came from. The lock is released on
      // leaving the inner scope, before the crew's destructor needs it.
      if (failure) std::rethrow_exception(failure);
      block = std::move(blocks[b]);
      // Moves the helpers' window on by one block; the notification wakes those that were held
      // back by it.
      joined = b + 1;
      changed.notify_all();
    }
    // Appended outside the lock, so helpers go on while the text is copied. The callback too runs
    // on the calling thread only, and without the lock.
    out += block;
    pieces.Check();
  }
}

// ---- the fields of each record, keys in their fixed order ----

template <typename W>
void fields(W& w, const Settings& s) {
  // The order of the calls is the order of keys in the text and of words in the digest, so moving,
  // renaming or adding a `put` changes both. A new field added with `opt` leaves them as they were
  // wherever it is empty.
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
  // Stands apart from the chain above so that contentTypes, written either as null or as a list,
  // keeps its place before the note.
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
  // These come first and only when they hold something; a job without them begins with its id.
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
  // The outermost record, and the one EncodeLibrary writes with pieces: its own lists are the ones
  // handed over bit by bit or made in blocks.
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

// Folds fields into two 64-bit lanes: each value with a tag of its kind and, for texts and
// lists, its length, so that no two different sequences of fields give the same words.
class DigestWriter {
 public:
  template <std::size_t N, typename T>
  DigestWriter& put(const char (&key)[N], const T& v) {
    bytes(std::string_view(key, N - 1));
    value(v);
    return *this;
  }
  template <std::size_t N, typename T>
  DigestWriter& opt(const char (&key)[N], const T& v) {
    // An omitted field adds neither key nor value, so the digest follows what the text would show.
    if (!isEmpty(v)) put(key, v);
    return *this;
  }
  template <std::size_t N>
  DigestWriter& null(const char (&key)[N]) {
    bytes(std::string_view(key, N - 1));
    word(kNull);
    return *this;
  }

  template <typename T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      bytes(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      // The tag is the value here, so no second word follows.
      word(v ? kTrue : kFalse);
    } else if constexpr (std::is_integral_v<T>) {
      word(kNumber);
      word(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, Time>) {
      // The offset is folded in besides the instant, so the same moment in two time zones gives
      // two digests.
      word(kTime);
      word(v.IsSet());
      word(static_cast<std::uint64_t>(v.Instant().time_since_epoch().count()));
      word(static_cast<std::uint64_t>(v.OffsetMinutes()));
    } else if constexpr (std::is_same_v<T, Json>) {
      json(v);
    } else if constexpr (isVector<T>::value) {
      word(kList);
      // The length marks where the list ends. Without it, elements of one list could pass for
      // those of the next.
      word(v.size());
      for (const auto& e : v) value(e);
    } else if constexpr (isMap<T>::value) {
      word(kMap);
      word(v.size());
      for (const auto& [k, e] : v) bytes(k), value(e);
    } else if constexpr (isOptional<T>::value) {
      if (v)
        value(*v);
      else
        word(kNull);
    } else {
      // A record's number of fields varies with `opt`, so it is bracketed by a start and an end
      // tag in place of a length.
      word(kRecord);
      fields(*this, v);
      word(kEnd);
    }
  }

  // Leaves the lanes as they are and mixes copies of them, so that late words also reach every
  // part of the result.
  EntryDigest done() const { return {avalanche(a_), avalanche(b_ ^ kSeedB)}; }

 private:
  // The numbers enter the digest: inserting or reordering a tag changes the digests of values that
  // use the shifted ones.
  enum : std::uint64_t { kNull = 1, kTrue, kFalse, kNumber, kNegative, kReal, kTime, kText, kList, kMap, kRecord, kEnd };
  static constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full,
                                 kP3 = 0x165667B19E3779F9ull, kP4 = 0xD6E8FEB86659FD93ull,
                                 kSeedA = 0x27D4EB2F165667C5ull, kSeedB = 0x85EBCA77C2B2AE63ull;

  // `r` must lie between 1 and 63, as a shift by 64 is undefined; the callers use 31 and 27.
  static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  // Each step can be undone (a shifted xor, a product with an odd constant), so two different
  // lanes never become equal here.
  static std::uint64_t avalanche(std::uint64_t h) {
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
  }

  // Both lanes take each word but combine it differently, one by xor and one by addition. The
  // rotation and product after each word make the result depend on the order of the words.
  void word(std::uint64_t w) {
    a_ = rotl(a_ ^ (w * kP2), 31) * kP1;
    b_ = rotl(b_ + (w ^ kP3) * kP4, 27) * kP2 + kP3;
  }
  void bytes(std::string_view s) {
    word(kText);
    // The length tells a short text from the same text with zero bytes at its end, which the
    // padding below would make alike. An 11-byte text gives four words: the tag, 11, one full word
    // and one with 3 bytes and zeros.
    word(s.size());
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      // Copied with memcpy because the text need not be aligned for a 64-bit read. The word takes
      // the machine's byte order, so the digest does too.
      std::memcpy(&w, s.data() + i, 8);
      word(w);
    }
    if (i < s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      word(w);
    }
  }
  void json(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
        word(kMap);
        word(v.size());
        for (const auto& [k, e] : v.items()) bytes(k), json(e);
        break;
      case Json::value_t::array:
        word(kList);
        word(v.size());
        for (const auto& e : v) json(e);
        break;
      case Json::value_t::string:
        bytes(v.get_ref<const std::string&>());
        break;
      case Json::value_t::boolean:
        word(v.get<bool>() ? kTrue : kFalse);
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: {
        // Both kinds write the same digits for the same number.
        const bool negative = v.is_number_integer() && v.get<std::int64_t>() < 0;
        word(negative ? kNegative : kNumber);
        word(negative ? static_cast<std::uint64_t>(v.get<std::int64_t>()) : v.get<std::uint64_t>());
        break;
      }
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        std::uint64_t w;
        // Takes the bits of the number, so 0.0 and -0.0 differ, as they do in the text. The tag
        // keeps 1.0 apart from the integer 1.
        std::memcpy(&w, &d, 8);
        word(kReal);
        word(w);
        break;
      }
      default:  // null, and the kinds JSON text has no form for
        word(kNull);
    }
  }

  std::uint64_t a_ = kSeedA, b_ = kSeedB;
};

template <typename T>
EntryDigest digestOf(const T& v) {
  DigestWriter w;
  w.value(v);
  return w.done();
}

}  // namespace

// Goes through the same field list as the text, so a member missing from `fields` changes neither
// the text nor the digest.
EntryDigest DigestOf(const Study& s) { return digestOf(s); }
EntryDigest DigestOf(const Job& j) { return digestOf(j); }

// ---- encoders ----

Json ToJson(const Time& t) { return t.Format(); }
// This and the encoders below share one path: the tree is built from the record's `fields`, nested
// records included.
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

namespace {

// Clearing keeps the capacity, so a buffer from an earlier run can be used again without a new
// allocation. For an expected 1,600,000 bytes a buffer that is too small grows to at least
// 1,704,096. The size is only a hint; a longer text still fits by growing.
std::string reserved(std::size_t expectedSize, std::string room = {}) {
  room.clear();
  // Room for a little growth, so that a large library is not moved while it is written.
  if (room.capacity() < expectedSize) room.reserve(expectedSize + expectedSize / 16 + 4096);
  return room;
}

}  // namespace

std::string EncodeLibrary(const Library& library, std::size_t expectedSize) {
  std::string out = reserved(expectedSize);
  // No pieces are passed, so the whole text is made on the calling thread, whatever the length of
  // its lists.
  TextWriter::text(out, library, 0);
  return out;
}

std::string EncodeLibrary(const Library& library, std::size_t expectedSize, std::size_t pieceSize,
                          const std::function<void(std::string_view)>& piece, std::string room) {
  std::string out = reserved(expectedSize, std::move(room));
  Pieces pieces(out, pieceSize, piece);
  // The outer writer is made here and not through `text`, which would create one without the
  // pieces.
  TextWriter w(out, 0, &pieces);
  fields(w, library);
  w.finish();
  // What was added after the last check has not been passed to `piece`. It is found only at the
  // end of the returned text, after as many bytes as the pieces held together.
  return out;
}

}  // namespace kestrova::core
