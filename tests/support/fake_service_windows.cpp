// The fake service for the Windows build's tests: the FakeService of the native (Linux) program
// kestrova-fake-service, which runs beside the tests under Wine (the server side needs
// cpp-httplib and OpenSSL). Each call is one command of that program (fake_service_main.cpp);
// the service ends with this object.
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/model.h"
#include "core/paths.h"
#include "support/fake_service.h"
#include "support/fake_service_wire.h"
#include "support/fake_viewer.h"
#include "support/native_service.h"

namespace kestrova::test {

// Turns calls on the public class into JSON commands, passes them to the native program and
// unpacks its answers. The constructor starts that program and copies out its origin, port and CA
// path, which do not change afterwards, so the getters read them without the lock or a round trip.
// Accounts, records, faults and the request log live in the other process. After construction,
// calls reach the link through command(), which holds `mu` until the answer is back, so a slow
// command makes calls from other threads wait.
struct FakeService::Impl {
  std::unique_ptr<NativeService> native;
  // Calls come from the test and from the App's callbacks; the link takes one at a time.
  mutable std::mutex mu;
  std::string origin;
  std::string hostPort;
  int port = 0;
  std::filesystem::path caPath;

  Json command(Json c) const {
    std::lock_guard lock(mu);
    return native->Command(c);
  }
};

namespace {

// Starts the program empty, because sample data comes later through AddSampleData. Options left at
// their defaults add no argument: port 0 lets the program pick a free port.
std::vector<std::string> startArguments(const FakeServiceOptions& o) {
  // The host is always localhost: Wine matches the certificate against its DNS names only.
  std::vector<std::string> args = {"--empty", "--token-lifetime", std::to_string(o.tokenLifetime.count())};
  if (o.port > 0) args.insert(args.end(), {"--port", std::to_string(o.port)});
  if (!o.dir.empty()) {
    // Created on this side first, so that the folder exists before the program is told to use it.
    // NativePathOf turns the path into the form the native program can open.
    std::filesystem::create_directories(o.dir);
    args.insert(args.end(), {"--dir", NativePathOf(o.dir)});
  }
  if (!o.stateFile.empty()) args.insert(args.end(), {"--state-file", NativePathOf(o.stateFile)});
  return args;
}

// at() throws when the answer has no "package", so a reply of another shape cannot pass as an
// empty package.
core::Package packageOf(const Json& answer) {
  core::Package p;
  core::FromJson(answer.at("package"), p);
  return p;
}

}  // namespace

FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->native = std::make_unique<NativeService>(startArguments(options));
  impl_->origin = impl_->native->Origin();
  impl_->hostPort = impl_->origin.substr(impl_->origin.find("://") + 3);
  impl_->port = std::stoi(impl_->hostPort.substr(impl_->hostPort.rfind(':') + 1));
  impl_->caPath = core::PathFromUtf8(impl_->native->CAFile());
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
FakeService::~FakeService() = default;

const std::string& FakeService::Origin() const { return impl_->origin; }
std::string FakeService::HostPort() const { return impl_->hostPort; }
int FakeService::Port() const { return impl_->port; }
const std::filesystem::path& FakeService::CAPath() const { return impl_->caPath; }

void FakeService::AddAccount(FakeAccount account) {
  impl_->command({{"command", "addAccount"}, {"account", AccountToWire(account)}});
}

void FakeService::AddRecord(const core::Record& record, std::vector<std::string> owners) {
  impl_->command({{"command", "addRecord"}, {"record", core::ToJson(record)}, {"owners", owners}});
}

core::Package FakeService::SetFilePackage(std::int64_t fileId, FakePackage package) {
  return packageOf(impl_->command({{"command", "setFilePackage"}, {"fileId", fileId}, {"package", PackageToWire(package)}}));
}

core::Package FakeService::AddViewer(FakePackage package) {
  return packageOf(impl_->command({{"command", "addViewer"}, {"package", PackageToWire(package)}}));
}

core::Package FakeService::SetUpdate(FakePackage package, Json changes) {
  return packageOf(impl_->command({{"command", "setUpdate"}, {"package", PackageToWire(package)}, {"changes", changes}}));
}

// The double braces matter: nlohmann::json reads a list of pairs that begin with strings as an
// object, here {"command":"clearUpdate"}.
void FakeService::ClearUpdate() { impl_->command({{"command", "clearUpdate"}}); }

core::Package FakeService::AddDownload(FakePackage package) {
  return packageOf(impl_->command({{"command", "addDownload"}, {"package", PackageToWire(package)}}));
}

// The component's fields sit beside "command" rather than in a nested object. The program reads
// them from the command itself, and takes this form instead of the plain "content" one when it
// finds "content64".
void FakeService::SetComponent(FakeComponent component) {
  Json c = ComponentToWire(component);
  c["command"] = "setComponent";
  impl_->command(std::move(c));
}

void FakeService::SetReply(std::string method, std::string path, Json data) {
  impl_->command({{"command", "setReply"}, {"method", method}, {"path", path}, {"data", data}});
}

void FakeService::ClearReply(const std::string& method, const std::string& path) {
  impl_->command({{"command", "clearReply"}, {"method", method}, {"path", path}});
}

// "removed" is a boolean here, unlike the number that the program's removeRecords command answers.
bool FakeService::RemoveRecord(std::int64_t id) {
  return impl_->command({{"command", "removeRecord"}, {"id", id}}).at("removed").get<bool>();
}

void FakeService::SetOnlineSaveXML(std::string xml) { impl_->command({{"command", "setOnlineSaveXML"}, {"xml", xml}}); }

void FakeService::SetVisitFeature(bool on) { impl_->command({{"command", "setVisitFeature"}, {"on", on}}); }

void FakeService::SetTokenLifetime(std::chrono::seconds lifetime) {
  impl_->command({{"command", "setTokenLifetime"}, {"seconds", lifetime.count()}});
}

void FakeService::SetDownloadPace(std::size_t bytesPerSecond) {
  impl_->command({{"command", "setDownloadPace"}, {"bytesPerSecond", bytesPerSecond}});
}

void FakeService::AddSampleData(const SampleOptions& o) {
  // "fakeViewer" is sent as false whatever `o` says, since the program takes a missing key as true
  // and would offer its own viewer.
  impl_->command({{"command", "addSampleData"},
                  {"doctorLogin", o.doctorLogin},
                  {"doctorPassword", o.doctorPassword},
                  {"clinicLogin", o.clinicLogin},
                  {"clinicPassword", o.clinicPassword},
                  {"realisticCTs", o.realisticCTs},
                  {"fakeViewer", false}});
  // The sample viewer's launcher is this build's fake viewer, a Windows program.
  if (o.fakeViewer) OfferFakeViewer(*this, "6.4.7.R");
}

FakeTokens FakeService::IssueTokens(const std::string& accountKey) {
  return TokensFromWire(impl_->command({{"command", "issueTokens"}, {"account", accountKey}}).at("tokens"));
}

void FakeService::ExpireAccessTokens() { impl_->command({{"command", "expireAccessTokens"}}); }

void FakeService::RevokeRefreshTokens() { impl_->command({{"command", "revokeRefreshTokens"}}); }

std::string FakeService::StartAddress(std::int64_t fileId, const std::string& accountKey) {
  return impl_->command({{"command", "startAddress"}, {"fileId", fileId}, {"account", accountKey}}).at("address").get<std::string>();
}

// Flat like SetComponent, because the program decodes the fault from the whole command object.
// SetDownloadFault nests its fault under "fault" instead.
void FakeService::AddFault(Fault fault) {
  Json f = FaultToWire(fault);
  f["command"] = "addFault";
  impl_->command(std::move(f));
}

void FakeService::SetDownloadFault(std::string path, DownloadFault fault) {
  impl_->command({{"command", "setDownloadFault"}, {"path", path}, {"fault", DownloadFaultToWire(fault)}});
}

std::string FakeService::FilePackagePath(std::int64_t fileId) const {
  return impl_->command({{"command", "filePackagePath"}, {"fileId", fileId}}).at("path").get<std::string>();
}

void FakeService::ClearFaults() { impl_->command({{"command", "clearFaults"}}); }

// Keeps the link busy until a request is held or the limit passes; the default limit is sent as
// 10000. A ReleaseHeld from another thread gets its turn only after that, so the fault has to be
// set before this call.
bool FakeService::WaitHeld(std::chrono::milliseconds limit) const {
  return impl_->command({{"command", "waitHeld"}, {"limitMs", limit.count()}}).at("held").get<bool>();
}

void FakeService::ReleaseHeld() { impl_->command({{"command", "releaseHeld"}}); }

namespace {

std::vector<LoggedRequest> requestsOf(const Json& answer) {
  std::vector<LoggedRequest> out;
  for (const auto& r : answer.at("requests")) out.push_back(RequestFromWire(r));
  return out;
}

}  // namespace

// Without a "path" key the program returns the whole log.
std::vector<LoggedRequest> FakeService::Requests() const { return requestsOf(impl_->command({{"command", "requests"}})); }

// Both keys are always sent. An empty method matches every method, but an empty path still selects
// the filtered lookup, not the whole log.
std::vector<LoggedRequest> FakeService::Requests(std::string_view path, std::string_view method) const {
  return requestsOf(impl_->command({{"command", "requests"}, {"path", std::string(path)}, {"method", std::string(method)}}));
}

// Counts on this side, so each call transfers the matching requests with their headers and bodies.
std::size_t FakeService::Count(std::string_view path, std::string_view method) const {
  return Requests(path, method).size();
}

void FakeService::ClearLog() { impl_->command({{"command", "clearLog"}}); }

}  // namespace kestrova::test
