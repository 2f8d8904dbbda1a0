/*
 * Checks how the library's records become JSON text and come back, along with time text, account
 * and study keys, and entry digests. The tree form, ToJson and FromJson over a parsed Json, serves
 * as the reference: the direct text writer and the two text readers are compared with it on the
 * same input. Most checks start from fullLibrary, which fills the optional fields so that their
 * keys appear, or from a default Library, which shows what is left out. Tables of cases carry the
 * edge values, and a failing row prints its name or text. Each test builds its own data, so they
 * can run in any order.
 */
#include "core/model.h"

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using namespace std::chrono;

// The arguments are the clock reading in the zone given by offset, in minutes east of UTC, not the
// UTC time. With the defaults the two are the same.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}, int offset = 0) {
  const auto point = sys_days{year{y} / mo / d} + hours(h) + minutes(mi) + seconds(s) + frac;
  // The offset is taken away to get the instant: 21:32:26 with offset 180 is the instant 18:32:26
  // UTC. The offset itself is passed on too, because it is part of the value and decides how the
  // time is written. The cast brings the nanosecond sum to the resolution Time stores.
  return Time::At(time_point_cast<Time::Point::duration>(point - minutes(offset)), offset);
}

// ---- times ----

struct TimeCase {
  std::string_view text;
  // When false, the parse must give nothing, and the written text of the row is left empty and not
  // compared.
  bool valid;
  std::string_view written;  // how the parsed time is written again
};

constexpr TimeCase kTimeCases[] = {
    {"0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z"},
    {"0001-01-01T03:00:00+03:00", true, "0001-01-01T00:00:00Z"},  // the zero instant in another zone
    {"2026-12-15T18:32:26Z", true, "2026-12-15T18:32:26Z"},
    {"2026-12-15T18:32:26.5Z", true, "2026-12-15T18:32:26.5Z"},
    {"2026-12-15T18:32:26.000Z", true, "2026-12-15T18:32:26Z"},
    {"2026-12-15T18:32:26.120000+03:00", true, "2026-12-15T18:32:26.12+03:00"},
    {"2026-12-15T18:32:26.123456789+03:00", true, "2026-12-15T18:32:26.123456789+03:00"},
    {"2026-12-15T18:32:26-05:30", true, "2026-12-15T18:32:26-05:30"},
    {"2026-12-15T18:32:26+00:00", true, "2026-12-15T18:32:26Z"},
    {"2024-02-29T23:59:59Z", true, "2024-02-29T23:59:59Z"},
    {"2026-02-29T00:00:00Z", false, ""},
    {"2026-12-15T24:00:00Z", false, ""},
    {"2026-12-15T18:60:00Z", false, ""},
    {"2026-12-15 18:32:26Z", false, ""},
    {"2026-12-15T18:32:26", false, ""},
    {"2026-12-15T18:32:26.Z", false, ""},
    {"2026-12-15T18:32:26+3:00", false, ""},
    {"2026-12-15T18:32:26+03:00x", false, ""},
    {"2026-12-15", false, ""},
    {"", false, ""},
};

TEST(Time, ParseAndFormatTable) {
  for (const auto& c : kTimeCases) {
    auto t = Time::Parse(c.text);
    // The verdict is compared before the value is touched, and a wrong one ends the table here,
    // while a wrong format only marks its row and lets the others run.
    ASSERT_EQ(t.has_value(), c.valid) << c.text;
    if (t) {
      EXPECT_EQ(t->Format(), c.written) << c.text;
    }
  }
}

// Unset has no flag of its own in the text: a default Time writes the first instant of year 1, and
// reading that text gives an unset time again. Code that stores a time must therefore treat this
// one instant as "no time", while 1970 stays usable.
TEST(Time, ZeroTimeIsUnset) {
  EXPECT_FALSE(Time().IsSet());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::Parse("0001-01-01T00:00:00Z")->IsSet());
  EXPECT_TRUE(Time::Parse("1970-01-01T00:00:00Z")->IsSet());  // the epoch is a real time
}

TEST(Time, OffsetKeepsTheInstant) {
  auto moscow = Time::Parse("2026-12-15T21:32:26.25+03:00");
  auto utc = Time::Parse("2026-12-15T18:32:26.25Z");
  // The optional results are dereferenced below, so the test has to stop here if either text was
  // refused.
  ASSERT_TRUE(moscow && utc);
  EXPECT_EQ(moscow->Instant(), utc->Instant());
  EXPECT_EQ(moscow->OffsetMinutes(), 180);
  // Equality of Time covers the offset as well as the instant. Code that wants to know whether two
  // times are the same moment has to compare Instant().
  EXPECT_NE(*moscow, *utc);  // written differently
  EXPECT_EQ(at(2026, 12, 15, 21, 32, 26, milliseconds(250), 180), *moscow);
}

// ---- omission rules and key order ----

struct EncodeCase {
  const char* name;
  // Encoded while the table is being built, so a row holds the finished tree and the loop only has
  // to dump it.
  Json encoded;
  std::string_view expected;
};

// The expected text is compared whole, which fixes key order, default values and the keys left
// out. An empty Record has no phone, center, time, duplicate, files, services or note, yet it
// writes contentTypes as null. An empty Library leaves out viewerRemoval, account, running and
// online, but writes viewers, studies and jobs as empty lists.
TEST(Codec, EmptyRecordsTable) {
  const EncodeCase cases[] = {
      {"Record", ToJson(Record{}),
       R"({"id":0,"name":"","date":"","birth":"","doctor":"","direction":false,"contentTypes":null})"},
      {"File", ToJson(File{}),
       R"({"id":0,"recordId":0,"name":"","type":"","size":0,"ct":false,"online":false,"mark":0,"note":""})"},
      {"Package", ToJson(Package{}),
       R"({"id":"","version":"","sha256":"","bytes":0,"expanded":0,"url":"","adapter":"","etag":""})"},
      {"Account", ToJson(Account{}), R"({"kind":"","id":0,"name":"","capabilities":{}})"},
      {"Settings", ToJson(Settings{}),
       R"({"theme":"light","fontSize":14,"dataDir":"","remember":true,"defaultViewer":"","explicitDataDir":false,"hideViewerReminder":false})"},
      {"Running", ToJson(Running{}), R"({"pid":0,"created":0,"study":"","viewer":""})"},
      {"ViewerRemoval", ToJson(ViewerRemoval{}),
       R"({"package":{"id":"","version":"","sha256":"","bytes":0,"expanded":0,"url":"","adapter":"","etag":""},"path":"","status":"","done":0,"total":0})"},
      {"InstalledViewer", ToJson(InstalledViewer{}),
       R"({"package":{"id":"","version":"","sha256":"","bytes":0,"expanded":0,"url":"","adapter":"","etag":""},"path":"","installedAt":"0001-01-01T00:00:00Z"})"},
      {"StudyAccess", ToJson(StudyAccess{}),
       R"({"record":{"id":0,"name":"","date":"","birth":"","doctor":"","direction":false,"contentTypes":null},"verifiedAt":"0001-01-01T00:00:00Z"})"},
      {"Library", ToJson(Library{}),
       R"({"schema":1,"settings":{"theme":"light","fontSize":14,"dataDir":"","remember":true,"defaultViewer":"","explicitDataDir":false,"hideViewerReminder":false},"viewers":[],"studies":[],"jobs":[],"device":""})"},
  };
  // dump() without arguments writes one line without spaces, which is why the expected texts are
  // compact, unlike the indented text of EncodeLibrary.
  for (const auto& c : cases) EXPECT_EQ(c.encoded.dump(), c.expected) << c.name;
}

// Keys are returned in the order the object iterates them, so comparing the result with a list
// checks the order as well as the set. This relies on Json keeping insertion order instead of
// sorting, as the service with "z" before "a" in the reading table also does.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

using Keys = std::vector<std::string>;

// A Job writes its error even when it is empty, while an empty ViewerRemoval leaves its error out,
// so the rule is set per record and can't be carried from one to another. An unset completedAt is
// written as the year 1 text instead of being dropped.
TEST(Codec, EmptyJobAndStudyKeepOnlyAlwaysWrittenKeys) {
  EXPECT_EQ(keysOf(ToJson(Job{})), (Keys{"id", "kind", "owner", "fileId", "record", "package", "viewerId", "root",
                                         "status", "done", "total", "error", "createdAt", "completedAt"}));
  EXPECT_EQ(ToJson(Job{})["completedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(keysOf(ToJson(Study{})), (Keys{"key", "owner", "fileId", "record", "revision", "path", "dcm", "txt",
                                           "bytes", "downloadedAt", "missing"}));
}

// Every field gets a value other than its default, so each optional key has to show up in the
// output. A field added to Record needs a value here too, or the key order and round trip tests
// will not see it.
Record fullRecord() {
  Record r;
  r.id = 7;
  r.name = "Иванов Иван";
  r.phone = "+7 900";
  r.date = "2026-12-01";
  r.birth = "1980-05-04";
  r.doctor = "Петров";
  r.center = "Центр";
  r.time = "10:30";
  r.direction = true;
  r.duplicate = true;
  r.files = {File{.id = 512, .recordId = 7, .name = "КТ", .type = "zip", .size = 1, .ct = true}};
  // "z" stands before "a" on purpose of the checks: a codec that sorted the keys of free-form
  // objects would change this text. The null inside the list has to survive as well.
  r.services = {Json::parse(R"({"z":1,"a":[true,null]})")};
  r.contentTypes = {"ct"};
  r.note = "n";
  return r;
}

// The common fixture. Other tests index into it directly: studies[0], its "clinic-5" access, its
// first service and jobs[0], and they rely on values such as done being 1 and fileId 512. Adding
// entries in front or changing these values changes what those tests compare.
Library fullLibrary() {
  Library l;
  l.viewerRemoval = ViewerRemoval{.package = {.id = "v1"}, .path = "/v", .status = "error", .error = "сбой"};
  l.settings.dataDir = "/data";
  l.settings.defaultViewer = "v1";
  l.settings.explicitDataDir = true;
  l.settings.hideViewerReminder = true;
  // One capability is true and one false, since a false entry must be kept in the map and not be
  // treated as missing.
  l.account = Account{.kind = "doctor", .id = 17, .name = "Д", .capabilities = {{"lab", true}, {"payments", false}}};
  l.viewers = {InstalledViewer{.package = {.id = "v1", .sha256 = "v1"}, .path = "/data/Viewers/v1",
                               .installedAt = at(2026, 1, 2, 3, 4, 5)}};
  Study s;
  s.imported = true;
  s.importDigest = "d";
  s.access["clinic-5"] = StudyAccess{.record = fullRecord(), .verifiedAt = at(2026, 3, 1, 0, 0, 0, {}, 180)};
  s.shared = true;
  s.dataRoot = "/data";
  s.recordFolder = "Иванов";
  s.key = "doctor-17-512-abc";
  s.owner = "doctor-17";
  s.fileId = 512;
  s.record = fullRecord();
  s.revision = "abc";
  s.path = "/p";
  s.dcm = "/p/a.dcm";
  s.txt = "/p/a.txt";
  s.bytes = 99;
  // One nanosecond past midnight is the smallest step the text can show. It makes the writer use
  // all nine digits of the fraction, and a loss of precision on the way breaks the round trip.
  s.downloadedAt = at(2026, 3, 1, 0, 0, 0, nanoseconds(1));
  s.missing = true;
  s.serverDeleted = true;
  s.attachment = "folder";
  l.studies = {s};
  Job j;
  j.viewerFolder = "vf";
  j.recordFolder = "rf";
  j.reinstall = true;
  j.id = "0123456789abcdef0123456789abcdef";
  j.kind = "ct";
  j.owner = "doctor-17";
  j.fileId = 9007199254740993;  // 2^53 + 1
  j.record = fullRecord();
  j.package = Package{.id = "p", .version = "1", .sha256 = "abc", .bytes = 5, .expanded = 6, .url = "u",
                      .adapter = "ct-dcm-txt-v1", .etag = "e"};
  j.viewerId = "v1";
  j.root = "/data";
  j.status = "error";
  j.done = 1;
  j.total = 5;
  j.error = "Ошибка";
  // Noon and a half second at five hours west of UTC, so the instant is 17:00:00.5 UTC while the
  // text keeps 12:00:00.5-05:00. completedAt is left unset, so the fixture also carries a time
  // without a value.
  j.createdAt = at(2026, 3, 1, 12, 0, 0, milliseconds(500), -300);
  l.jobs = {j};
  // Both numbers are the largest their unsigned widths hold, 32 bits for pid and 64 bits for
  // created. Passing either through a signed type of the same width would show at once.
  l.running = Running{.pid = 4294967295u, .created = 18446744073709551615ull, .study = "doctor-17-512-abc",
                      .viewer = "v1"};
  l.device = "fedcba9876543210fedcba9876543210";
  // The online fields are set while study and viewer stay empty, which lets the key order test
  // show that those two are still written. The file number is negative and beyond 2^53 in size, so
  // both sign and exactness are tried.
  l.online = {Running{.pid = 1, .created = 2, .onlineOwner = "doctor-17", .onlineFile = -9007199254740993,
                      .onlineRecord = 7, .onlineEntry = "e"}};
  return l;
}

// Checks the order of keys at each level where optional ones are mixed with fixed ones. The order
// is part of the saved form: inserting a new key in the middle changes the text of existing
// libraries even if no value changed.
TEST(Codec, FullRecordsWriteEveryKeyInOrder) {
  const Library l = fullLibrary();
  const Json j = ToJson(l);
  EXPECT_EQ(keysOf(j), (Keys{"viewerRemoval", "schema", "settings", "account", "viewers", "studies", "jobs",
                             "running", "device", "online"}));
  EXPECT_EQ(keysOf(j["studies"][0]),
            (Keys{"imported", "importDigest", "access", "shared", "dataRoot", "recordFolder", "key", "owner",
                  "fileId", "record", "revision", "path", "dcm", "txt", "bytes", "downloadedAt", "missing",
                  "serverDeleted", "attachment"}));
  EXPECT_EQ(keysOf(j["jobs"][0]),
            (Keys{"viewerFolder", "recordFolder", "reinstall", "id", "kind", "owner", "fileId", "record", "package",
                  "viewerId", "root", "status", "done", "total", "error", "createdAt", "completedAt"}));
  EXPECT_EQ(keysOf(j["jobs"][0]["record"]),
            (Keys{"id", "name", "phone", "date", "birth", "doctor", "center", "time", "direction", "duplicate",
                  "files", "services", "contentTypes", "note"}));
  EXPECT_EQ(keysOf(j["online"][0]), (Keys{"pid", "created", "study", "viewer", "onlineOwner", "onlineFile",
                                          "onlineRecord", "onlineEntry"}));
  EXPECT_EQ(keysOf(j["viewerRemoval"]), (Keys{"package", "path", "status", "done", "total", "error"}));
  // The three times cover the writer's forms together: a shortened fraction with a negative zone,
  // nine digits with Z, and no fraction with a positive zone.
  EXPECT_EQ(j["jobs"][0]["createdAt"], "2026-03-01T12:00:00.5-05:00");
  EXPECT_EQ(j["studies"][0]["downloadedAt"], "2026-03-01T00:00:00.000000001Z");
  EXPECT_EQ(j["studies"][0]["access"]["clinic-5"]["verifiedAt"], "2026-03-01T00:00:00+03:00");
}

TEST(Codec, LibraryRoundTripIsExact) {
  const Library l = fullLibrary();
  const std::string bytes = EncodeLibrary(l);
  auto back = DecodeLibrary(bytes, Library{});
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a library.
  ASSERT_TRUE(back) << back.error().Detail();
  EXPECT_EQ(*back, l);
  // Comparing the bytes after comparing the values shows that a read followed by a write leaves an
  // unchanged library byte for byte the same.
  EXPECT_EQ(EncodeLibrary(*back), bytes);
}

// The library's text is written directly; it must be the tree's own two-space dump.
TEST(Codec, LibraryTextEqualsTheTreeDump) {
  const auto treeDump = [](const Library& l) { return ToJson(l).dump(2, ' ', false, Json::error_handler_t::replace); };
  EXPECT_EQ(EncodeLibrary(fullLibrary()), treeDump(fullLibrary()));
  EXPECT_EQ(EncodeLibrary(Library{}), treeDump(Library{}));

  // Control characters, quotes and whole characters stand beside byte runs that are not valid
  // UTF-8: overlong, surrogate, cut short, out of range and stray bytes. The last entry states its
  // length of 6, because a view made from the literal alone would end at the NUL after "nul".
  const std::string_view tricky[] = {"", "\"quoted\" \\ back", "\b\t\n\f\r\x01\x1f\x7f", "Пациент ё 🦷", "\xc0\x80",
                                     "\xed\xa0\x80", "\xe2\x82", "a\xf5z", "\x80", "\xf4\x90\x80\x80", "\xf0\x9f\xa6\xb7",
                                     "\xef\xbf\xbf", std::string_view("nul\0in", 6)};
  Library l = fullLibrary();
  // Empty containers matter because the dump writes {} and [] without a line break inside, while
  // filled ones are spread over indented lines.
  l.studies[0].record.services.push_back(Json::object());
  l.studies[0].record.services.push_back(Json::parse(R"({"a":[],"b":{},"c":[{"d":[1,2,{"e":"x\ny"}]}]})"));
  // Every kind of value a service may carry.
  l.studies[0].record.services.push_back(Json::parse(
      R"({"n":null,"t":true,"f":false,"i":-7,"u":18446744073709551615,"x":0.1,"e":1e300,"m":-2.5e-8,"z":0.0,
          "l":[null,[],[[]],{"":{}}],"s":"\u0001\""})"));
  // The library is not reset between rounds, so each text is tried as a value, a map key and a
  // service's key, and again beside the texts that follow it.
  for (auto t : tricky) {
    l.settings.dataDir = std::string(t);
    l.account->capabilities[std::string(t)] = true;
    l.studies[0].record.services.push_back(Json{{std::string("k") + std::string(t), std::string(t)}});
    EXPECT_EQ(EncodeLibrary(l), treeDump(l)) << testing::PrintToString(std::string(t));
  }

  // The fixed seed makes a failing round repeat with the same library build. The pool mixes whole
  // characters with loose bytes, so joining pieces can also create a character: "\xc3" followed by
  // "\x80" is valid, while either one alone has to be replaced.
  std::mt19937 rng(7);
  const std::string pool[] = {"a", "\"", "\\", "\n", "\x01", "\x7f", "я", "\xe2\x82\xac", "\xf0\x9f\xa6\xb7",
                              "\x80", "\xc3", "\xed\xbf\xbf", "\xf8", "\xe0\x80\x80"};
  for (int round = 0; round < 300; ++round) {
    std::string s;
    // The count is drawn once, in the loop's start, so a text has 0 to 8 pieces and the empty text
    // is among the cases.
    for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n)
      s += pool[std::uniform_int_distribution<std::size_t>(0, std::size(pool) - 1)(rng)];
    Library r;
    r.settings.theme = s;
    // The same text goes in as a plain field, a nested field, a service's key and value, and a
    // list element, because each of these may be escaped by a different path of the writer.
    r.jobs.push_back(Job{.id = s, .record = Record{.name = s, .services = {Json{{s, s}}}, .contentTypes = {s}}});
    ASSERT_EQ(EncodeLibrary(r), treeDump(r)) << testing::PrintToString(s);
  }
}

// The callback gets finished parts of the text while the rest is still being made, and the return
// value is the whole text in any case. What is handed over must be an exact start of that text, so
// a receiver can write it out early and add only the remainder.
TEST(Codec, TextHandedOverInPiecesIsTheWholeText) {
  // 40 studies are made one by one; a few thousand by several threads, joined in order.
  for (const int studies : {40, 3000}) {
    Library l = fullLibrary();
    for (int i = 0; i < studies; ++i) {
      l.studies.push_back(l.studies[0]);
      // Each copy gets its own number, so studies joined in the wrong order would give a different
      // text.
      l.studies.back().fileId = i;
    }
    const std::string whole = EncodeLibrary(l);
    ASSERT_EQ(whole, ToJson(l).dump(2, ' ', false, Json::error_handler_t::replace)) << studies;
    // Size 1 lets a piece go out as soon as possible, 700 makes the writer collect first, and one
    // more than the whole length can't be reached, so no piece may come at all.
    for (const std::size_t size : {std::size_t(1), std::size_t(700), whole.size() + 1}) {
      std::vector<std::string> pieces;
      // The view is copied into a string within the callback, so the checks below do not depend on
      // how long the writer keeps its buffer.
      const std::string text = EncodeLibrary(l, 0, size, [&](std::string_view p) { pieces.emplace_back(p); });
      EXPECT_EQ(text, whole) << studies << ", " << size;
      std::string joined;
      for (const auto& p : pieces) {
        // The size is a lower bound, not an exact length: a piece runs on to the end of a list
        // element.
        EXPECT_GE(p.size(), size);
        joined += p;
      }
      ASSERT_TRUE(whole.starts_with(joined)) << studies << ", " << size;
      // Each piece ends with an element of a list, and the text after the last one is short.
      if (!pieces.empty()) { EXPECT_EQ(joined.back(), '}') << size; }
      EXPECT_EQ(pieces.empty(), size > whole.size()) << size;
    }
    // Other values for the second argument and the size must not change the returned text.
    EXPECT_EQ(EncodeLibrary(l, whole.size(), 1 << 20, [](std::string_view) {}), whole);
  }
}

// With no viewerRemoval set, "schema" comes first. The text ends at the closing brace, so code
// that adds a line break or compares lengths has to count from there.
TEST(Codec, EncodedLibraryIsIndentedWithoutFinalLineBreak) {
  const std::string bytes = EncodeLibrary(Library{});
  EXPECT_TRUE(bytes.starts_with("{\n  \"schema\": 1,\n  \"settings\": {\n    \"theme\": \"light\",")) << bytes;
  EXPECT_EQ(bytes.back(), '}');
}

// A double holds whole numbers exactly only up to 2^53, so 9007199254740993 read through one would
// come back as 9007199254740992. The ends of the signed and unsigned 64-bit ranges are read for
// the same reason, and the text written again must show the same digits.
TEST(Codec, IdsBeyondDoublePrecisionStayExact) {
  const std::string bytes =
      R"({"jobs":[{"fileId":9007199254740993,"record":{"id":-9223372036854775808,"files":[{"id":9223372036854775807}]}}],
          "running":{"pid":4294967295,"created":18446744073709551615}})";
  auto l = DecodeLibrary(bytes, Library{});
  ASSERT_TRUE(l);
  ASSERT_EQ(l->jobs.size(), 1u);
  EXPECT_EQ(l->jobs[0].fileId, 9007199254740993);
  EXPECT_EQ(l->jobs[0].record.id, INT64_MIN);
  EXPECT_EQ(l->jobs[0].record.files.at(0).id, INT64_MAX);
  EXPECT_EQ(l->running->pid, 4294967295u);
  EXPECT_EQ(l->running->created, 18446744073709551615ull);
  const std::string again = EncodeLibrary(*l);
  EXPECT_NE(again.find("\"fileId\": 9007199254740993"), std::string::npos);
  EXPECT_NE(again.find("\"created\": 18446744073709551615"), std::string::npos);
}

// ---- reading: wrong types, nulls, unknown and missing keys ----

struct ReadCase {
  const char* name;
  std::string_view json;
  // A plain function pointer, so the checks in the table have to be lambdas without captures.
  bool (*check)(const Library&);
};

// Rows are read onto a default Library, so a refused value shows as the default. 4294967312 is
// 2^32 + 16: cut to 32 bits it would pass as font size 16, so the expected 14 proves the range is
// checked first. A whole number written as 17.0 is not taken as an integer. A wrong element is
// dropped from its list and its neighbours stay. A schema of the wrong type reads as 0, not as the
// default 1, so it can't pass for a current library.
const ReadCase kReadCases[] = {
    {"theme not text", R"({"settings":{"theme":5}})", [](const Library& l) { return l.settings.theme == "light"; }},
    {"fontSize as text", R"({"settings":{"fontSize":"12"}})",
     [](const Library& l) { return l.settings.fontSize == 14; }},
    {"fontSize with fraction", R"({"settings":{"fontSize":12.5}})",
     [](const Library& l) { return l.settings.fontSize == 14; }},
    {"fontSize beyond int", R"({"settings":{"fontSize":4294967312}})",
     [](const Library& l) { return l.settings.fontSize == 14; }},
    {"remember not boolean", R"({"settings":{"remember":0}})",
     [](const Library& l) { return l.settings.remember; }},
    {"settings not object", R"({"settings":[1]})", [](const Library& l) { return l.settings == Settings{}; }},
    {"account not object", R"({"account":"doctor-1"})", [](const Library& l) { return !l.account; }},
    {"account null", R"({"account":null})", [](const Library& l) { return !l.account; }},
    {"account id as float", R"({"account":{"kind":"doctor","id":17.0}})",
     [](const Library& l) { return l.account && l.account->kind == "doctor" && l.account->id == 0; }},
    {"capability not boolean dropped", R"({"account":{"capabilities":{"lab":true,"payments":"yes"}}})",
     [](const Library& l) { return l.account->capabilities == std::map<std::string, bool>{{"lab", true}}; }},
    {"studies not list", R"({"studies":{"a":1}})", [](const Library& l) { return l.studies.empty(); }},
    {"studies null", R"({"studies":null})", [](const Library& l) { return l.studies.empty(); }},
    {"job not object dropped", R"({"jobs":[1,"x",{"id":"a"},null]})",
     [](const Library& l) { return l.jobs.size() == 1 && l.jobs[0].id == "a"; }},
    {"time not text", R"({"jobs":[{"createdAt":5}]})",
     [](const Library& l) { return !l.jobs[0].createdAt.IsSet(); }},
    {"time unreadable", R"({"jobs":[{"createdAt":"yesterday"}]})",
     [](const Library& l) { return !l.jobs[0].createdAt.IsSet(); }},
    {"zero time unset", R"({"jobs":[{"completedAt":"0001-01-01T00:00:00Z"}]})",
     [](const Library& l) { return !l.jobs[0].completedAt.IsSet(); }},
    {"pid negative", R"({"running":{"pid":-1,"created":5}})",
     [](const Library& l) { return l.running->pid == 0 && l.running->created == 5; }},
    {"pid beyond 32 bits", R"({"running":{"pid":4294967296}})", [](const Library& l) { return l.running->pid == 0; }},
    {"created negative", R"({"running":{"created":-5}})", [](const Library& l) { return l.running->created == 0; }},
    {"id beyond 64 bits", R"({"jobs":[{"fileId":9223372036854775808}]})",
     [](const Library& l) { return l.jobs[0].fileId == 0; }},
    {"contentTypes null", R"({"jobs":[{"record":{"contentTypes":null,"files":null,"services":null}}]})",
     [](const Library& l) { return l.jobs[0].record == Record{}; }},
    {"content type not text dropped", R"({"jobs":[{"record":{"contentTypes":["ct",1]}}]})",
     [](const Library& l) { return l.jobs[0].record.contentTypes == std::vector<std::string>{"ct"}; }},
    {"access null", R"({"studies":[{"access":null,"key":"k"}]})",
     [](const Library& l) { return l.studies[0].access.empty() && l.studies[0].key == "k"; }},
    {"access entry not object dropped", R"({"studies":[{"access":{"clinic-5":{},"doctor-1":true}}]})",
     [](const Library& l) { return l.studies[0].access.size() == 1 && l.studies[0].access.contains("clinic-5"); }},
    {"services keep objects as they are", R"({"jobs":[{"record":{"services":[{"z":[1,{"b":2,"a":1}],"a":"x"},5]}}]})",
     [](const Library& l) {
       // The bare 5 after the object is dropped, hence the size of 1. The dump then shows that the
       // object kept its own key order at both levels.
       return l.jobs[0].record.services.size() == 1 &&
              l.jobs[0].record.services[0].dump() == R"({"z":[1,{"b":2,"a":1}],"a":"x"})";
     }},
    {"unknown keys ignored", R"({"colour":"red","settings":{"theme":"dark","extra":{"x":1}},"jobs":[{"zz":1}]})",
     [](const Library& l) { return l.settings.theme == "dark" && l.jobs.size() == 1 && l.jobs[0] == Job{}; }},
    {"schema not integer refused later", R"({"schema":"1"})", [](const Library& l) { return l.schema == 0; }},
    {"schema 2 kept for the open to refuse", R"({"schema":2})", [](const Library& l) { return l.schema == 2; }},
};

TEST(Codec, ReadTable) {
  for (const auto& c : kReadCases) {
    // A wrong type inside the object is not an error of the read: every row must decode, and only
    // the affected field falls back.
    auto l = DecodeLibrary(c.json, Library{});
    ASSERT_TRUE(l) << c.name << ": " << l.error().Detail();
    EXPECT_TRUE(c.check(*l)) << c.name << ":\n" << EncodeLibrary(*l);
  }
}

// The library file is read by a parser of its own; what it reads must be what the tree reads
// from the same text, down to repeated keys, number forms and escapes, and it must refuse what
// the tree refuses.
TEST(Codec, LibraryReadingAgreesWithTheTreeReading) {
  struct Case {
    const char* name;
    std::string_view json;
  };
  // No expected result is written down, because the tree reading of the same text supplies it. The
  // NUL case gives its length of 5 so that the bytes after the NUL belong to the text.
  const Case cases[] = {
      {"repeated key: the last counts", R"({"device":"a","device":"b"})"},
      {"repeated key: the last of another type", R"({"device":"a","device":5})"},
      {"repeated key: the first of another type", R"({"device":5,"device":"b"})"},
      {"repeated record: only the last is read", R"({"settings":{"theme":"dark"},"settings":{"fontSize":16}})"},
      {"repeated map entry: the last counts", R"({"account":{"capabilities":{"lab":true,"lab":"x","pay":1,"pay":false}}})"},
      {"repeated key in a free-form object", R"({"jobs":[{"record":{"services":[{"a":1,"b":2,"a":{"c":3}}]}}]})"},
      {"numbers kept in a free-form object",
       R"({"jobs":[{"record":{"services":[{"n":[-0,0,1.0,1e2,0.1,-5,18446744073709551615,18446744073709551616,
           -9223372036854775808,-9223372036854775809,1.7976931348623157e308,5e-324,123456789012345678901234567890]}]}}]})"},
      {"integer forms", R"({"settings":{"fontSize":-0},"jobs":[{"fileId":1e1,"done":16.0,"total":-9223372036854775809}]})"},
      {"integer out of double range", R"({"settings":{"fontSize":1e400}})"},
      {"escapes", R"({"device":"a\u0000b\/\"\\\b\f\n\r\t\u00e9\ud83d\ude00","settings":{"th\u0065me":"dark"}})"},
      {"unknown keys at every level", R"({"x":[{"y":null}],"studies":[{"z":1,"record":{"w":{}}}],"online":[{"v":1}]})"},
      {"nulls", R"({"viewerRemoval":null,"account":null,"running":null,"online":null,"settings":null,"device":null})"},
      {"whitespace", " \t\r\n{ \"device\" :\n\"x\" } \n"},
      {"byte order mark", "\xEF\xBB\xBF{\"device\":\"x\"}"},
      {"half of a surrogate pair", R"({"device":"\udc00"})"},
      {"a NUL after the object", std::string_view("{}\0{}", 5)},
      {"text after the object", R"({} {})"},
      {"not UTF-8", "{\"device\":\"\xC3\x28\"}"},
      {"a surrogate written as UTF-8", "{\"device\":\"\xED\xA0\x80\"}"},
      {"repeated list: the last counts", R"({"studies":[{"key":"a"}],"jobs":[{"id":"j"}],"studies":[{"key":"b"},{"key":"c"}]})"},
      {"repeated list: the last not a list", R"({"studies":[{"key":"a"}],"studies":null,"jobs":[{"id":"j"}],"jobs":{"id":"k"}})"},
      {"list after a value of another type", R"({"studies":5,"studies":[{"key":"a"}]})"},
      {"list elements of other types",
       R"({"studies":[[1],{"key":"k","record":{"files":[{"id":1},[2]]}},"s",3.5,null,{"access":{"c":{},"c":5}}]})"},
      {"lists of the same names further down", R"({"settings":{"studies":[1]},"jobs":[{"record":{"jobs":[2]}}]})"},
      {"empty lists", R"({"studies":[],"jobs":[],"online":[]})"},
  };
  // The starting values differ from the defaults, so a reader that resets a field and one that
  // leaves it alone give different results and the comparison can tell them apart.
  Library start;
  start.settings.theme = "kestrova";
  start.device = "start";
  for (const auto& c : cases) {
    auto fast = DecodeLibrary(c.json, start);
    Json tree;
    // The base exception type is caught because the tree parser reports more than syntax errors: a
    // number such as 1e400 is thrown as out of range. In each such case both text readers have to
    // refuse too.
    try {
      tree = Json::parse(c.json);
    } catch (const Json::exception&) {
      EXPECT_FALSE(fast) << c.name;
      EXPECT_FALSE(DecodeLibraryText(std::string(c.json), start)) << c.name;
      continue;
    }
    ASSERT_TRUE(fast) << c.name << ": " << fast.error().Detail();
    Library read = start;
    // FromJson writes over what the target already holds, so it gets a copy of the same start that
    // the text readers were given.
    FromJson(tree, read);
    EXPECT_EQ(*fast, read) << c.name;
    // In nlohmann/json 1 and 1.0 compare as equal but are written differently, so comparing the
    // encoded text also catches a number that changed its form in a free-form service.
    EXPECT_EQ(EncodeLibrary(*fast), EncodeLibrary(read)) << c.name;
    // The same through the reading of a whole string, which scans the text in wider steps.
    auto whole = DecodeLibraryText(std::string(c.json), start);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(*whole, read) << c.name;
  }
  // The plain syntax check follows the same limits as the readers: a leading byte order mark is
  // accepted, half of a surrogate pair is not. The top level may be a list here, which
  // DecodeLibrary refuses.
  EXPECT_TRUE(IsJson(R"({"a":[1,2.5,"x"]})"));
  EXPECT_TRUE(IsJson("\xEF\xBB\xBF[]"));
  EXPECT_FALSE(IsJson(R"({"a":"\udc00"})"));
  EXPECT_FALSE(IsJson("{ not json"));
}

// Long lists are parsed in batches that other threads read: the records come back in their
// order, wrong elements dropped wherever they fall, and of a list given twice only the last.
TEST(Codec, LongListsReadInBatchesKeepTheirOrder) {
  Library l = fullLibrary();
  const Study study = l.studies[0];
  const Job job = l.jobs[0];
  l.studies.clear();
  l.jobs.clear();
  std::string wrong;  // the same studies with wrong elements among them
  for (int i = 0; i < 700; ++i) {
    Study s = study;
    s.fileId = i;
    // Escaped quotes in each name make sure that finding where an element ends does not mistake a
    // quote inside a text for its end.
    s.record.name = "Пациент \"" + std::to_string(i) + "\"";
    l.studies.push_back(s);
    // True for i = 0, 97, 194 and so on up to 679, so eight groups of three wrong elements are
    // spread through the list, one of them at its very start.
    if (i % 97 == 0) wrong += "5,[1],null,";
    wrong += ToJson(s).dump() + ",";
  }
  for (int i = 0; i < 300; ++i) {
    Job j = job;
    j.done = i;
    l.jobs.push_back(j);
  }
  // Takes off the comma after the last study, which would make the list invalid JSON.
  wrong.pop_back();
  const std::string text = EncodeLibrary(l);
  for (const bool whole : {false, true}) {
    auto back = whole ? DecodeLibraryText(text, Library{}) : DecodeLibrary(text, Library{});
    ASSERT_TRUE(back) << back.error().Detail();
    EXPECT_EQ(*back, l) << whole;
  }
  // substr(1) drops the opening brace of the encoded library, so its keys continue this object and
  // its closing brace ends it. The studies thus occur three times and the jobs twice, and the last
  // of each comes from the library's own text, which is why the result must equal l.
  const std::string twice = R"({"studies":[)" + wrong + R"(],"jobs":[],"studies":[)" + wrong + "]," +
                            text.substr(1);
  auto back = DecodeLibraryText(twice, Library{});
  ASSERT_TRUE(back);
  Library read;
  FromJson(Json::parse(twice), read);
  EXPECT_EQ(*back, read);
  EXPECT_EQ(*back, l);
  // The short list comes after the long one, so any of the 700 studies already read or still being
  // read for the first list must not end up in the result.
  const std::string shortLast = R"({"studies":[)" + wrong + R"(],"studies":[{"fileId":1}]})";
  auto one = DecodeLibraryText(shortLast, Library{});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->studies.size(), 1u);
  EXPECT_EQ(one->studies[0].fileId, 1);
}

// Reading is a merge at each level of objects: the settings keep dataDir while theme changes, and
// the account keeps kind "clinic" and id 5, giving the key "clinic-5", although only its name was
// in the text. A caller that wants nothing carried over has to pass a default Library.
TEST(Codec, MissingKeysKeepTheStartingValues) {
  Library start;
  start.settings.dataDir = "D:\\Kestrova";
  start.device = "0123456789abcdef0123456789abcdef";
  start.account = Account{.kind = "clinic", .id = 5, .name = "Клиника"};
  auto l = DecodeLibrary(R"({"settings":{"theme":"dark"},"account":{"name":"Новое"}})", start);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->settings.theme, "dark");
  EXPECT_EQ(l->settings.dataDir, "D:\\Kestrova");
  EXPECT_EQ(l->device, start.device);
  ASSERT_TRUE(l->account);
  EXPECT_EQ(l->account->Key(), "clinic-5");
  EXPECT_EQ(l->account->name, "Новое");
}

// The service's records: a value of another type is no such record, wherever it stands; the
// lenient reading of the same JSON (library.json's) still takes the defaults.
TEST(Codec, ExactReadingRefusesValuesOfAnotherType) {
  struct Case {
    const char* name;
    const char* json;
    // The expected result of FromJsonExactly: true even when keys are missing, unknown or null,
    // false as soon as a present value has the wrong type.
    bool exact;
  };
  constexpr Case kPackages[] = {
      {"well typed", R"({"id":"a","version":"1.0.0","sha256":"a","bytes":5,"url":"/u","adapter":"x"})", true},
      {"unknown key and null", R"({"id":"a","other":[1],"etag":null})", true},
      {"missing keys", R"({})", true},
      {"number for text", R"({"version":5})", false},
      {"text for a number", R"({"bytes":"5"})", false},
      {"fraction for a number", R"({"bytes":5.5})", false},
      {"negative too large", R"({"expanded":-1e30})", false},
      {"not an object", R"([1])", false},
  };
  for (const auto& c : kPackages) {
    // A new target for each row, since reading leaves fields untouched when their keys are
    // missing.
    Package p;
    EXPECT_EQ(FromJsonExactly(Json::parse(c.json), p), c.exact) << c.name;
  }
  // The strictness has to reach nested records and list elements. The lenient reading would drop
  // the 3 from the files and keep the rest, whereas here one such element refuses the whole
  // record.
  constexpr Case kRecords[] = {
      {"well typed", R"({"id":5,"name":"Иванов","files":[{"id":7,"ct":true}],"contentTypes":["ct"]})", true},
      {"null list", R"({"id":5,"files":null})", true},
      {"list element of another type", R"({"id":5,"files":[{"id":7},3]})", false},
      {"field of a nested record", R"({"id":5,"files":[{"id":"7"}]})", false},
      {"text list with a number", R"({"contentTypes":["ct",1]})", false},
      {"list for a boolean", R"({"duplicate":[]})", false},
  };
  for (const auto& c : kRecords) {
    Record r;
    EXPECT_EQ(FromJsonExactly(Json::parse(c.json), r), c.exact) << c.name;
  }
  constexpr Case kAccounts[] = {
      {"well typed", R"({"kind":"doctor","id":17,"name":"А","capabilities":{"lab":true}})", true},
      {"capability of another type", R"({"kind":"doctor","id":17,"capabilities":{"lab":1}})", false},
      {"name of another type", R"({"kind":"doctor","id":17,"name":5})", false},
  };
  for (const auto& c : kAccounts) {
    Account a;
    EXPECT_EQ(FromJsonExactly(Json::parse(c.json), a), c.exact) << c.name;
  }
  // The lenient reading after an exact one is lenient again.
  Package lenient;
  FromJson(Json::parse(R"({"version":5,"id":"a"})"), lenient);
  EXPECT_EQ(lenient.id, "a");
  EXPECT_EQ(lenient.version, "");
  // An exact read that succeeds must also fill the target, not merely judge the JSON.
  Package read;
  ASSERT_TRUE(FromJsonExactly(Json::parse(R"({"id":"a","bytes":9})"), read));
  EXPECT_EQ(read.id, "a");
  EXPECT_EQ(read.bytes, 9);
}

// Text that is not JSON, is cut off, is not UTF-8 or has something other than an object at the top
// gives an error. A null is refused here, although a null for a single key inside the object is
// accepted.
TEST(Codec, DecodeFailsOnlyForNonObjects) {
  for (std::string_view bad : {"", "{", R"({"schema":1,)", "[1]", "\"x\"", "null", "{\"a\":\"\xff\"}"}) {
    auto l = DecodeLibrary(bad, Library{});
    ASSERT_FALSE(l) << bad;
    EXPECT_FALSE(l.error().Message().empty()) << bad;
  }
  // The parser's own wording must stay in the message, so that a cut file can be told from one
  // with the wrong kind of content.
  auto cut = DecodeLibrary(R"({"schema":1,)", Library{});
  EXPECT_NE(cut.error().Message().find("parse error"), std::string::npos) << cut.error().Message();
}

// The byte 0xff can't occur in UTF-8. The writer puts a replacement character in its place, so the
// library can still be read, but that path does not come back as it was.
TEST(Codec, TextThatIsNotUtf8StillEncodes) {
  Library l;
  l.settings.dataDir = "/data/\xff";
  const std::string bytes = EncodeLibrary(l);
  EXPECT_TRUE(DecodeLibrary(bytes, Library{}));
}

// ---- keys ----

TEST(AccountKey, KeyAndValidation) {
  // The parentheses around the account are needed: the macro would take the comma between the
  // braces as the start of another argument.
  EXPECT_EQ((Account{.kind = "clinic", .id = 5}).Key(), "clinic-5");
  EXPECT_EQ((Account{.kind = "doctor", .id = 9007199254740993}).Key(), "doctor-9007199254740993");
  struct Case {
    std::string_view key;
    bool valid;
  };
  // Each account has one spelling only: "doctor-05" is refused because it would be a second key
  // for id 5. Zero, a minus sign, other capitals, unknown kinds and anything after the digits are
  // refused too.
  constexpr Case cases[] = {{"doctor-17", true},  {"clinic-5", true},   {"doctor-1234567890123", true},
                            {"doctor-05", false}, {"doctor-0", false},  {"Doctor-5", false},
                            {"doctor-", false},   {"doctor5", false},   {"patient-5", false},
                            {"doctor--5", false}, {"doctor-5 ", false}, {"doctor-5/..", false},
                            {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidAccountKey(c.key), c.valid) << c.key;
}

// ---- entry digests ----

// Every saved change of an entry changes its digest, down to a text moved from one field to the
// next and a number nested in a free-form service; what decodes from an entry's own text keeps it.
TEST(EntryDigest, FollowsEverySavedChangeOfAnEntry) {
  const Library l = fullLibrary();
  const Study base = l.studies[0];
  // Each change is applied to a fresh copy of the same study. In the second row the two paths
  // joined together give "/p/a.dcm/p/a.txt" both before and after, so the digest has to take in
  // where one field ends and the next begins. The row with the time keeps the instant and changes
  // only the offset, which still alters the saved text.
  const struct {
    const char* change;
    std::function<void(Study&)> apply;
  } studyChanges[] = {
      {"the name", [](Study& s) { s.record.name += "а"; }},
      {"a text moved to the next field", [](Study& s) { s.dcm = "/p/a.dcm/p"; s.txt = "/a.txt"; }},
      {"an optional text set", [](Study& s) { s.record.phone.clear(); }},
      {"no content types against one empty one", [](Study& s) { s.record.contentTypes = {""}; }},
      {"a number inside a service", [](Study& s) { s.record.services[0]["z"] = 2; }},
      {"a negative number inside a service", [](Study& s) { s.record.services[0]["z"] = -1; }},
      {"a service's key", [](Study& s) { s.record.services[0] = Json::parse(R"({"y":1,"a":[true,null]})"); }},
      {"another account's record", [](Study& s) { s.access["clinic-5"].record.name = "Петров"; }},
      {"a file more", [](Study& s) { s.record.files.push_back(s.record.files[0]); }},
      {"the time's offset only", [](Study& s) { s.downloadedAt = Time::At(s.downloadedAt.Instant(), 180); }},
      {"a flag", [](Study& s) { s.missing = false; }},
  };
  for (const auto& c : studyChanges) {
    Study changed = base;
    c.apply(changed);
    EXPECT_NE(DigestOf(changed), DigestOf(base)) << c.change;
  }
  Job job = l.jobs[0];
  // Taken before the change, as the job is altered in place below and no copy of it is kept.
  const EntryDigest jobDigest = DigestOf(job);
  job.done = 2;
  EXPECT_NE(DigestOf(job), jobDigest);

  Study copy = base;
  EXPECT_EQ(DigestOf(copy), DigestOf(base));
  auto back = DecodeLibrary(EncodeLibrary(l), Library{});
  ASSERT_TRUE(back) << back.error().Detail();
  // This holds only if the digest is built from values that survive saving. A field that reading
  // changes or drops would make each reloaded entry look altered.
  EXPECT_EQ(DigestOf(back->studies[0]), DigestOf(base));
  EXPECT_EQ(DigestOf(back->jobs[0]), DigestOf(l.jobs[0]));
}

// The key is the owner, the file number and the uncut revision joined by dashes: 14 characters of
// "doctor-17-512-" and 64 of revision make 78. The same arguments must give the same key on each
// call, so nothing like a counter or the time may go into it.
TEST(StudyKey, DependsOnOwnerFileAndRevision) {
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(StudyKey("doctor-17", 512, a), "doctor-17-512-" + a);
  EXPECT_NE(StudyKey("doctor-17", 512, a), StudyKey("doctor-17", 512, b));
  EXPECT_EQ(StudyKey("doctor-17", 512, a), StudyKey("doctor-17", 512, a));
}

}  // namespace
}  // namespace kestrova::core
