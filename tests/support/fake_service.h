#pragma once
// A fake of the service's desktop API for tests and the demo: an HTTPS server on loopback with a
// test CA made at start, scripted accounts, records, files, packages, viewers and updates,
// expiring tokens, faults on demand (delays, stalls, cut connections, error replies, an HTML
// 502, redirects, oversized replies) and a log of every request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fetch.h"
#include "core/json.h"
#include "core/model.h"

namespace kestrova::test {

inline constexpr std::string_view kFakeAPIBase = "/api/desktop/v1";

struct LoggedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  core::Headers headers;
  std::string body;  // empty for a GET: the server library does not read GET bodies
  std::string Header(std::string_view name) const { return core::HeaderValue(headers, name); }
};

struct FakeAccount {
  core::Account account;  // kind, id, name, capabilities
  std::string login;
  std::string password;
  std::string email;
  std::string phone;
};

// A part of a download: `length` bytes of `bytes` from `offset`, shared between downloads.
struct FakePiece {
  std::shared_ptr<const std::string> bytes;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Bytes the fake serves as a download.
struct FakePackage {
  std::string content;
  // Instead of `content`: the download as pieces, hashed only when it is first described, so
  // that large downloads sharing their bytes cost little at start. Needs a `path`.
  std::vector<FakePiece> pieces;
  std::string adapter = "file-bin";
  std::string version;
  std::string id;             // empty: the content's SHA-256
  std::int64_t expanded = 0;  // 0: the content's size
  std::string path;           // where it is served; empty: /api/desktop/v1/packages/<sha256>/content
};

// Misbehaviour of the downloads served at one path.
struct DownloadFault {
  std::optional<std::size_t> cutAfter;    // close the connection after this many body bytes
  std::optional<std::size_t> stallAfter;  // after this many body bytes send nothing ...
  std::chrono::milliseconds stallFor{0};  // ... for this long; 0: until the client leaves or the fake stops
  bool ignoreRange = false;               // answer 200 with the whole file even to a Range
  std::optional<std::string> etag;        // sent instead of the real ETag; "" sends none
  std::optional<std::string> contentRange;  // sent instead of the right Content-Range
  bool noContentLength = false;           // chunked, without Content-Length
  std::string extra;                      // bytes sent after the content
  int status = 0;                         // answer this status with an error envelope instead
  int times = -1;                         // how many requests it applies to; -1: all
};

// Misbehaviour of API calls (and downloads) at one path.
struct Fault {
  enum class Kind {
    Delay,      // wait `delay`, then answer normally
    Hold,       // wait until the test lets held requests go (ReleaseHeld), then answer normally
    Error,      // an error envelope with `status`, `error`, `reason`, `retryAfter`, `retryAfterHeader`
    Html502,    // 502 with an HTML page
    Redirect,   // 302 to `location` with a successful envelope as its body
    Oversized,  // 200 with a valid envelope of more than `size` bytes
    Cut,        // the connection is closed before any answer
    Stall,      // headers and part of the body, then nothing for `delay`, then the rest
    Raw,        // `status` with `body` of `contentType`
  };
  Kind kind = Kind::Error;
  std::string method;  // empty: any
  std::string path;    // under the API base ("/health") or a full path; empty: any
  int status = 0;
  std::string error;
  std::string reason;
  std::int64_t retryAfter = 0;
  std::string retryAfterHeader;  // sent with every kind but Delay and Hold
  std::string location;
  std::size_t size = 0;
  std::chrono::milliseconds delay{0};
  std::string body;
  std::string contentType = "application/json";
  int times = 1;  // -1: every matching request

  static Fault Delay(std::string path, std::chrono::milliseconds d, int times = 1);
  static Fault Hold(std::string path, int times = 1);
  static Fault Status(std::string path, int status, std::string error = {}, std::string reason = {},
                      std::int64_t retryAfter = 0, std::string retryAfterHeader = {}, int times = 1);
  static Fault Html502(std::string path, int times = 1);
  static Fault Redirect(std::string path, std::string location, int times = 1);
  static Fault Oversized(std::string path, std::size_t size, int times = 1);
  static Fault Cut(std::string path, int times = 1);
  static Fault Stall(std::string path, std::chrono::milliseconds d, int times = 1);
  static Fault Raw(std::string path, int status, std::string body, std::string contentType, int times = 1);
};

// The download site's web-view runtime installer, served at kFakeComponentPath to anyone (no
// sign-in is asked), as these say.
inline constexpr std::string_view kFakeComponentPath = "/downloads/components/webview2-x64.exe";
struct FakeComponent {
  std::string content;
  bool chunked = false;                 // no Content-Length
  std::optional<std::size_t> length;    // announced instead of the content's size; the body ends with the content
  int status = 200;                     // another status answers it with a short text
  int redirects = 0;                    // the next this many requests answer 302 to `location`
  std::string location;                 // empty: the component's own address on this origin
};

struct FakeTokens {
  std::string access;
  std::string refresh;
  std::int64_t expires = 0;
  core::Account account;
};

struct FakeServiceOptions {
  std::string host = "127.0.0.1";  // or "localhost"
  int port = 0;                    // 0: a free port
  std::filesystem::path dir;       // where the CA goes; empty: a fresh temporary folder
  std::chrono::seconds tokenLifetime{3600};
  // Where the tokens it has issued and the visits it has counted are kept, so that a sign-in
  // outlives the fake's process (the demo's next run); empty: nowhere.
  std::filesystem::path stateFile;
};

struct SampleOptions {
  std::string doctorLogin = "doctor";
  std::string doctorPassword = "doctor-pass";
  std::string clinicLogin = "clinic";
  std::string clinicPassword = "clinic-pass";
  // CTs of a real study's size (18 to 40 MB, sharing one made-up volume) instead of a few
  // hundred bytes each, so that a download's progress can be watched (the demo).
  bool realisticCTs = false;
  // The fake viewer offered as Romexis 6.4.7.R. The Windows build's FakeService offers its own
  // fake viewer instead of the native service's.
  bool fakeViewer = true;
};

class FakeService {
 public:
  // Starts serving at once; throws std::runtime_error when it cannot.
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://127.0.0.1:<port>".
  const std::string& Origin() const;
  // "127.0.0.1:<port>": the host as the client's endpoint guard compares it.
  std::string HostPort() const;
  int Port() const;
  // The test CA's certificate (PEM), to give the client as its CA file.
  const std::filesystem::path& CAPath() const;

  // --- data -------------------------------------------------------------------------------------
  void AddAccount(FakeAccount account);
  // A record visible to the accounts with the keys `owners` (e.g. "doctor-17", "clinic-5").
  void AddRecord(const core::Record& record, std::vector<std::string> owners);
  // Makes `content` the download of file `fileId` (a file of some record); the metadata call
  // returns the package. Returns the package as described to the client.
  core::Package SetFilePackage(std::int64_t fileId, FakePackage package);
  // A Romexis version in the catalogue ("viewers" and "online-viewers").
  core::Package AddViewer(FakePackage package);
  // The offered program build; served at /api/desktop/v1/updates/<id>/content.
  core::Package SetUpdate(FakePackage package, Json changes = Json::array());
  void ClearUpdate();
  // Any download at `package.path`.
  core::Package AddDownload(FakePackage package);
  // The runtime installer of the download site; none is served until it is set.
  void SetComponent(FakeComponent component);
  // The envelope's `data` for `method` and `path` (under the API base, without the query),
  // in place of the built-in answer.
  void SetReply(std::string method, std::string path, Json data);
  // The built-in answer for `method` and `path` again.
  void ClearReply(const std::string& method, const std::string& path);
  // False when there was no record `id`.
  bool RemoveRecord(std::int64_t id);
  // The XML document the online save hands out.
  void SetOnlineSaveXML(std::string xml);
  // Whether health announces the visit call.
  void SetVisitFeature(bool on);
  void SetTokenLifetime(std::chrono::seconds lifetime);
  // Every download is sent at about this many bytes a second (0: as fast as it goes).
  void SetDownloadPace(std::size_t bytesPerSecond);
  // The sample data of the demo: a doctor and a clinic (with two more doctors nobody signs in
  // as), 32 records of both with CTs, several-page PDFs and a radiograph in varied mixes,
  // and one Romexis version.
  void AddSampleData(const SampleOptions& options = {});

  // --- tokens -----------------------------------------------------------------------------------
  // Signs `accountKey` in as the login call would.
  FakeTokens IssueTokens(const std::string& accountKey);
  // Every access token issued so far is refused from now on.
  void ExpireAccessTokens();
  // Every refresh token issued so far is refused from now on.
  void RevokeRefreshTokens();

  // The online viewer's start address for file `fileId`, as the launch gives it to `accountKey`.
  std::string StartAddress(std::int64_t fileId, const std::string& accountKey);

  // --- faults -----------------------------------------------------------------------------------
  void AddFault(Fault fault);
  void SetDownloadFault(std::string path, DownloadFault fault);
  // Where the download of file `fileId` is served; empty when it has none.
  std::string FilePackagePath(std::int64_t fileId) const;
  void ClearFaults();
  // Waits until a request is held by a Hold fault: the call it belongs to has reached the service.
  // False when none arrives within `limit`.
  bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Lets every request held so far go on.
  void ReleaseHeld();

  // --- log --------------------------------------------------------------------------------------
  std::vector<LoggedRequest> Requests() const;
  // Requests to `path` (under the API base or full, without the query), and of `method` when given.
  std::vector<LoggedRequest> Requests(std::string_view path, std::string_view method = {}) const;
  std::size_t Count(std::string_view path, std::string_view method = {}) const;
  void ClearLog();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test
