#pragma once
// The records of the client's persisted state, stored together as library.json and sent to the
// page inside the state map, with their JSON codec.
//
// Codec rules: keys are written in a fixed order; fields marked "omitted when empty" are left
// out when false, 0, "", absent or an empty list or map. Reading ignores unknown keys, keeps the
// starting value for missing keys and gives a value of the wrong type the record's default
// (a wrong element of a list or map is dropped); null reads as an empty list. Reading never
// throws.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timestamp.h"

namespace kestrova::core {

struct Settings {
  std::string theme = "light";  // "light", "dark" or "kestrova"
  int fontSize = 14;            // 12..18
  std::string dataDir;
  bool remember = true;
  std::string defaultViewer;
  bool explicitDataDir = false;
  bool hideViewerReminder = false;

  bool operator==(const Settings&) const = default;
};

struct Account {
  std::string kind;  // "doctor" or "clinic"
  std::int64_t id = 0;
  std::string name;
  std::map<std::string, bool> capabilities;

  // kind + "-" + id, unchecked; see ValidAccountKey.
  std::string Key() const;
  bool operator==(const Account&) const = default;
};

// ^(doctor|clinic)-[1-9][0-9]*$
bool ValidAccountKey(std::string_view key);

struct File {
  std::int64_t id = 0;
  std::int64_t recordId = 0;
  std::string name;
  std::string type;
  std::int64_t size = 0;
  bool ct = false;
  bool online = false;
  std::int64_t mark = 0;
  std::string note;

  bool operator==(const File&) const = default;
};

struct Record {
  std::int64_t id = 0;
  std::string name;
  std::string phone;  // omitted when empty
  std::string date;
  std::string birth;
  std::string doctor;
  std::string center;  // omitted when empty
  std::string time;    // omitted when empty
  bool direction = false;
  bool duplicate = false;      // omitted when false
  std::vector<File> files;     // omitted when empty
  std::vector<Json> services;  // omitted when empty; free-form objects carried unchanged
  std::vector<std::string> contentTypes;
  std::string note;  // omitted when empty

  bool operator==(const Record&) const = default;
};

struct Package {
  std::string id;
  std::string version;
  std::string sha256;
  std::int64_t bytes = 0;
  std::int64_t expanded = 0;
  std::string url;
  std::string adapter;
  std::string etag;

  bool operator==(const Package&) const = default;
};

struct Job {
  std::string viewerFolder;  // omitted when empty
  std::string recordFolder;  // omitted when empty
  bool reinstall = false;    // omitted when false
  std::string id;
  std::string kind;   // "ct", "attachment" or "viewer"
  std::string owner;  // account key
  std::int64_t fileId = 0;
  Record record;
  Package package;
  std::string viewerId;
  std::string root;
  std::string status;  // "queued", "downloading", "extracting", "paused", "error", "cancelled", "done"
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string error;
  Time createdAt;
  Time completedAt;

  bool operator==(const Job&) const = default;
};

struct StudyAccess {
  Record record;
  Time verifiedAt;

  bool operator==(const StudyAccess&) const = default;
};

struct Study {
  bool imported = false;                      // omitted when false
  std::string importDigest;                   // omitted when empty
  std::map<std::string, StudyAccess> access;  // by account key; omitted when empty
  bool shared = false;                        // omitted when false; for the page only
  std::string dataRoot;                       // omitted when empty
  std::string recordFolder;                   // omitted when empty
  std::string key;
  std::string owner;
  std::int64_t fileId = 0;
  Record record;
  std::string revision;
  std::string path;
  std::string dcm;
  std::string txt;
  std::int64_t bytes = 0;
  Time downloadedAt;
  bool missing = false;  // for the page only, always written
  bool serverDeleted = false;  // omitted when false
  std::string attachment;      // omitted when empty

  bool operator==(const Study&) const = default;
};

// owner + "-" + fileId + "-" + revision: the key of a downloaded study.
std::string StudyKey(std::string_view owner, std::int64_t fileId, std::string_view revision);

struct InstalledViewer {
  Package package;
  std::string path;
  Time installedAt;

  bool operator==(const InstalledViewer&) const = default;
};

struct ViewerRemoval {
  Package package;
  std::string path;
  std::string status;  // "checking", "deleting", "verifying", "done" or "error"
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string error;  // omitted when empty

  bool operator==(const ViewerRemoval&) const = default;
};

struct Running {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;  // Windows file time
  std::string study;
  std::string viewer;
  std::string onlineOwner;      // omitted when empty
  std::int64_t onlineFile = 0;  // omitted when 0
  std::int64_t onlineRecord = 0;  // omitted when 0
  std::string onlineEntry;        // omitted when empty

  bool operator==(const Running&) const = default;
};

struct Library {
  std::optional<ViewerRemoval> viewerRemoval;  // omitted when absent
  std::int64_t schema = 1;
  Settings settings;
  std::optional<Account> account;  // omitted when absent (signed out)
  std::vector<InstalledViewer> viewers;
  std::vector<Study> studies;
  std::vector<Job> jobs;
  std::optional<Running> running;  // omitted when absent
  std::string device;
  std::vector<Running> online;  // omitted when empty

  bool operator==(const Library&) const = default;
};

// A digest of everything an entry saves, for a reader that keeps what it made of each entry
// and must tell which ones changed without keeping a copy: equal entries have equal digests,
// and entries that differ have different ones but by a chance too small to meet.
struct EntryDigest {
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  bool operator==(const EntryDigest&) const = default;
};
EntryDigest DigestOf(const Study& s);
EntryDigest DigestOf(const Job& j);

// Copies every field of `from` into `to` but its two long lists, the studies and the jobs: what
// a reader of a large library's small parts keeps.
void CopyAllButLists(const Library& from, Library& to);
// The same, keeping of the studies those that `keep` takes: what a status asked for every few
// seconds reads of a large library.
template <typename Keep>
void CopyAllButLists(const Library& from, Library& to, Keep keep) {
  CopyAllButLists(from, to);
  for (const auto& s : from.studies)
    if (keep(s)) to.studies.push_back(s);
}

Json ToJson(const Time& t);
Json ToJson(const Settings& s);
Json ToJson(const Account& a);
Json ToJson(const File& f);
Json ToJson(const Record& r);
Json ToJson(const Package& p);
Json ToJson(const Job& j);
Json ToJson(const StudyAccess& a);
Json ToJson(const Study& s);
Json ToJson(const InstalledViewer& v);
Json ToJson(const ViewerRemoval& r);
Json ToJson(const Running& r);
Json ToJson(const Library& l);

// Reads `j` into `out`, which holds the starting values; see the rules at the top.
void FromJson(const Json& j, Time& out);
void FromJson(const Json& j, Settings& out);
void FromJson(const Json& j, Account& out);
void FromJson(const Json& j, File& out);
void FromJson(const Json& j, Record& out);
void FromJson(const Json& j, Package& out);
void FromJson(const Json& j, Job& out);
void FromJson(const Json& j, StudyAccess& out);
void FromJson(const Json& j, Study& out);
void FromJson(const Json& j, InstalledViewer& out);
void FromJson(const Json& j, ViewerRemoval& out);
void FromJson(const Json& j, Running& out);
void FromJson(const Json& j, Library& out);

// Reads a record of the service's reply as FromJson does, but false when `j` is not an object or
// when a field, a list element or a map entry has the wrong type (null is no value). The lenient
// reading suits library.json, whose older forms must still open; a reply whose fields are of
// other types than the service's is no such record.
bool FromJsonExactly(const Json& j, Account& out);
bool FromJsonExactly(const Json& j, Record& out);
bool FromJsonExactly(const Json& j, Package& out);

// Decodes library.json's bytes over `start`. Fails only when the bytes are not JSON or not a
// JSON object; the error's text is then the parser's.
Result<Library> DecodeLibrary(std::string_view bytes, Library start);
// The same over a whole string, whose closing NUL lets the parser read the text in wider steps.
Result<Library> DecodeLibraryText(const std::string& text, Library start);
// Whether `bytes` are one JSON value, as DecodeLibrary's parser reads them.
bool IsJson(std::string_view bytes);
// JSON with two-space indentation and no final line break. `expectedSize` (say, the size of the
// last encoding) is reserved up front.
std::string EncodeLibrary(const Library& library, std::size_t expectedSize = 0);
// The same text, also handed over in order while it is made, in pieces of at least `pieceSize`
// bytes that end with an element of a list; the text after the last piece is only returned.
// It is made in `room`'s memory where that is large enough.
std::string EncodeLibrary(const Library& library, std::size_t expectedSize, std::size_t pieceSize,
                          const std::function<void(std::string_view)>& piece, std::string room = {});

}  // namespace kestrova::core
