// The fake service with the demo's sample data. Prints its origin and the CA file to trust,
// then serves until its standard input ends (or until it is stopped, with --forever).
// Meanwhile every line of standard input is one command, answered by one line of output,
// {"ok":true,...} or {"error":"..."}:
//   {"command":"setReply","method":"GET","path":"/records","data":{...}}  the envelope's data for
//       that call (path under the API base, without the query) in place of the built-in answer
//   {"command":"clearReply","method":"GET","path":"/records"}  the built-in answer again
//   {"command":"addRecords","owner":"doctor-17","from":100001,"count":400}  generated records
//       "Пациент <id>" with the ids from..from+count-1, visible to that account
//   {"command":"removeRecords","from":100001,"count":400}  answers the number removed
//   {"command":"requests","path":"/records","method":"GET"}  the requests so far, oldest first,
//       each {"method","target","range"}; method optional
//   {"command":"stallDownload","fileId":5004,"after":16}  the file's download sends that many
//       bytes, then nothing until the client leaves; answers the download's path
//   {"command":"addFault","kind":"redirect","path":"/health","location":"https://..."}  the next
//       call at that path answers 302 to `location`; "kind":"stall" with "delayMs" sends the
//       headers and part of the body, then nothing for that long; "kind":"delay" with "delayMs"
//       answers only after that long; "kind":"cut" closes the connection before any answer
//   {"command":"clearFaults"}  every download and call behaves again
//   {"command":"offerNextBuild","program":"/path"}  the demo's update offer: that program as the
//       next version of this build (support/demo_samples.h); answers the version
//   {"command":"setComponent","content":"MZ","repeat":3,"chunked":false,"length":6,"status":200,
//       "redirects":1,"location":"https://..."}  the download site's runtime installer: `content`
//       `repeat` times (1), sent chunked or announcing `length`; or `status`; the next `redirects`
//       requests answer 302 to `location` (default: the installer's own address); all but
//       content optional
// and the rest of FakeService, one command a call, for the Windows build's FakeService
// (fake_service_windows.cpp), with the data as support/fake_service_wire.h writes it:
//   addAccount, addRecord, setFilePackage, addViewer, setUpdate, clearUpdate, addDownload,
//   setComponent (with "content64"), removeRecord, setOnlineSaveXML, setVisitFeature,
//   setTokenLifetime, setDownloadPace, addSampleData, issueTokens, expireAccessTokens,
//   revokeRefreshTokens, startAddress, addFault (any kind), setDownloadFault, filePackagePath,
//   waitHeld, releaseHeld, requests (each with its path, headers and body; all without "path"),
//   clearLog.
// --empty starts it without the sample data.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/json.h"
#include "core/paths.h"
#include "kestrova/build_info.h"
#include "platform/init.h"
#include "support/demo_samples.h"
#include "support/fake_service.h"
#include "support/fake_service_wire.h"

namespace {

using kestrova::Json;
using kestrova::test::FakeService;

// Enough for any test, and well inside the ids the page accepts.
constexpr std::int64_t kMaxGenerated = 100000;

std::int64_t positive(const Json& command, const char* key) {
  const Json& v = command.at(key);
  if (!v.is_number_integer() || v.get<std::int64_t>() <= 0)
    throw std::invalid_argument(std::string(key) + " must be a positive integer");
  return v.get<std::int64_t>();
}

// The ids from..from+count-1, checked before anything is changed.
std::pair<std::int64_t, std::int64_t> idRange(const Json& command) {
  const std::int64_t from = positive(command, "from"), count = positive(command, "count");
  if (count > kMaxGenerated || from > (std::int64_t{1} << 53) - count)
    throw std::invalid_argument("from and count are out of range");
  return {from, count};
}

Json packageAnswer(const kestrova::core::Package& p) { return {{"ok", true}, {"package", kestrova::core::ToJson(p)}}; }

// The calls of FakeService that the Windows build's FakeService forwards, one for one.
Json runServiceCommand(FakeService& service, const std::string& name, const Json& command) {
  using namespace kestrova::test;
  const Json ok = {{"ok", true}};
  if (name == "addAccount") {
    service.AddAccount(AccountFromWire(command.at("account")));
    return ok;
  }
  if (name == "addRecord") {
    kestrova::core::Record r;
    kestrova::core::FromJson(command.at("record"), r);
    service.AddRecord(r, command.at("owners").get<std::vector<std::string>>());
    return ok;
  }
  if (name == "setFilePackage")
    return packageAnswer(service.SetFilePackage(command.at("fileId").get<std::int64_t>(), PackageFromWire(command.at("package"))));
  if (name == "addViewer") return packageAnswer(service.AddViewer(PackageFromWire(command.at("package"))));
  if (name == "setUpdate")
    return packageAnswer(service.SetUpdate(PackageFromWire(command.at("package")), command.value("changes", Json::array())));
  if (name == "clearUpdate") {
    service.ClearUpdate();
    return ok;
  }
  if (name == "addDownload") return packageAnswer(service.AddDownload(PackageFromWire(command.at("package"))));
  if (name == "removeRecord") return {{"ok", true}, {"removed", service.RemoveRecord(command.at("id").get<std::int64_t>())}};
  if (name == "setOnlineSaveXML") {
    service.SetOnlineSaveXML(command.at("xml").get<std::string>());
    return ok;
  }
  if (name == "setVisitFeature") {
    service.SetVisitFeature(command.at("on").get<bool>());
    return ok;
  }
  if (name == "setTokenLifetime") {
    service.SetTokenLifetime(std::chrono::seconds(command.at("seconds").get<std::int64_t>()));
    return ok;
  }
  if (name == "setDownloadPace") {
    service.SetDownloadPace(command.at("bytesPerSecond").get<std::size_t>());
    return ok;
  }
  if (name == "addSampleData") {
    SampleOptions o;
    o.doctorLogin = command.value("doctorLogin", o.doctorLogin);
    o.doctorPassword = command.value("doctorPassword", o.doctorPassword);
    o.clinicLogin = command.value("clinicLogin", o.clinicLogin);
    o.clinicPassword = command.value("clinicPassword", o.clinicPassword);
    o.realisticCTs = command.value("realisticCTs", false);
    o.fakeViewer = command.value("fakeViewer", true);
    service.AddSampleData(o);
    return ok;
  }
  if (name == "issueTokens") return {{"ok", true}, {"tokens", TokensToWire(service.IssueTokens(command.at("account").get<std::string>()))}};
  if (name == "expireAccessTokens") {
    service.ExpireAccessTokens();
    return ok;
  }
  if (name == "revokeRefreshTokens") {
    service.RevokeRefreshTokens();
    return ok;
  }
  if (name == "startAddress")
    return {{"ok", true},
            {"address", service.StartAddress(command.at("fileId").get<std::int64_t>(), command.at("account").get<std::string>())}};
  if (name == "setDownloadFault") {
    service.SetDownloadFault(command.at("path").get<std::string>(), DownloadFaultFromWire(command.at("fault")));
    return ok;
  }
  if (name == "filePackagePath") return {{"ok", true}, {"path", service.FilePackagePath(command.at("fileId").get<std::int64_t>())}};
  if (name == "waitHeld")
    return {{"ok", true}, {"held", service.WaitHeld(std::chrono::milliseconds(command.at("limitMs").get<std::int64_t>()))}};
  if (name == "releaseHeld") {
    service.ReleaseHeld();
    return ok;
  }
  if (name == "clearLog") {
    service.ClearLog();
    return ok;
  }
  throw std::invalid_argument("unknown command " + name);
}

Json runCommand(FakeService& service, const Json& command) {
  const std::string name = command.at("command").get<std::string>();
  if (name == "setReply") {
    service.SetReply(command.at("method").get<std::string>(), command.at("path").get<std::string>(), command.at("data"));
    return {{"ok", true}};
  }
  if (name == "clearReply") {
    service.ClearReply(command.at("method").get<std::string>(), command.at("path").get<std::string>());
    return {{"ok", true}};
  }
  if (name == "addRecords") {
    const std::string owner = command.at("owner").get<std::string>();
    const auto [from, count] = idRange(command);
    for (std::int64_t id = from; id < from + count; ++id) {
      kestrova::core::Record r;
      r.id = id;
      r.name = "Пациент " + std::to_string(id);
      r.date = "01.12.2026";
      r.birth = "01.01.1980";
      r.doctor = "Соколова Анна Викторовна";
      r.contentTypes = {"ct"};
      service.AddRecord(r, {owner});
    }
    return {{"ok", true}};
  }
  if (name == "removeRecords") {
    const auto [from, count] = idRange(command);
    std::int64_t removed = 0;
    for (std::int64_t id = from; id < from + count; ++id) removed += service.RemoveRecord(id) ? 1 : 0;
    return {{"ok", true}, {"removed", removed}};
  }
  if (name == "requests") {
    const std::string method = command.value("method", "");
    Json items = Json::array();
    const auto requests = command.contains("path") ? service.Requests(command.at("path").get<std::string>(), method)
                                                   : service.Requests();
    for (const auto& r : requests) items.push_back(kestrova::test::RequestToWire(r));
    return {{"ok", true}, {"requests", items}};
  }
  if (name == "stallDownload") {
    const std::string path = service.FilePackagePath(positive(command, "fileId"));
    if (path.empty()) throw std::invalid_argument("the file has no download");
    kestrova::test::DownloadFault fault;
    fault.stallAfter = static_cast<std::size_t>(positive(command, "after"));
    service.SetDownloadFault(path, fault);
    return {{"ok", true}, {"path", path}};
  }
  if (name == "addFault") {
    service.AddFault(kestrova::test::FaultFromWire(command));
    return {{"ok", true}};
  }
  if (name == "setComponent" && command.contains("content64")) {
    service.SetComponent(kestrova::test::ComponentFromWire(command));
    return {{"ok", true}};
  }
  if (name == "setComponent") {
    kestrova::test::FakeComponent c;
    const std::string piece = command.at("content").get<std::string>();
    const std::int64_t repeat = command.contains("repeat") ? positive(command, "repeat") : 1;
    if (repeat > (64 << 20) / std::max<std::int64_t>(1, static_cast<std::int64_t>(piece.size())))
      throw std::invalid_argument("the component is too large");
    for (std::int64_t i = 0; i < repeat; ++i) c.content += piece;
    c.chunked = command.value("chunked", false);
    if (command.contains("length")) c.length = command.at("length").get<std::size_t>();
    c.status = command.value("status", 200);
    c.redirects = command.value("redirects", 0);
    c.location = command.value("location", "");
    service.SetComponent(std::move(c));
    return {{"ok", true}};
  }
  if (name == "clearFaults") {
    service.ClearFaults();
    return {{"ok", true}};
  }
  if (name == "offerNextBuild") {
    const auto version = kestrova::test::OfferNextBuild(service, kestrova::core::PathFromUtf8(command.at("program").get<std::string>()),
                                                       kestrova::build::kVersion);
    if (!version) throw std::invalid_argument("no next build of that program");
    return {{"ok", true}, {"version", *version}};
  }
  return runServiceCommand(service, name, command);
}

Json answer(FakeService& service, const std::string& line) {
  try {
    const Json command = Json::parse(line);
    if (!command.is_object()) throw std::invalid_argument("a command is a JSON object");
    return runCommand(service, command);
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

// A test under Wine hands the service one end of a socket as its standard input and output, and
// Wine keeps its sockets non-blocking: a read would end the commands at once.
void blockingStandardStreams() {
  for (int fd : {0, 1}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
}

void usage() {
  std::fputs(
      "kestrova-fake-service [--host 127.0.0.1|localhost] [--port N] [--dir FOLDER] [--forever] [--empty]\n"
      "  [--token-lifetime SECONDS] [--state-file FILE]\n"
      "  [--doctor-login L] [--doctor-password P] [--clinic-login L] [--clinic-password P]\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  blockingStandardStreams();
  kestrova::test::FakeServiceOptions options;
  kestrova::test::SampleOptions sample;
  bool forever = false, empty = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") options.host = next();
    else if (a == "--port") options.port = std::stoi(next());
    else if (a == "--dir") options.dir = kestrova::core::PathFromUtf8(next());
    else if (a == "--forever") forever = true;
    else if (a == "--empty") empty = true;
    else if (a == "--token-lifetime") options.tokenLifetime = std::chrono::seconds(std::stoll(next()));
    else if (a == "--state-file") options.stateFile = kestrova::core::PathFromUtf8(next());
    else if (a == "--doctor-login") sample.doctorLogin = next();
    else if (a == "--doctor-password") sample.doctorPassword = next();
    else if (a == "--clinic-login") sample.clinicLogin = next();
    else if (a == "--clinic-password") sample.clinicPassword = next();
    else {
      usage();
      return 2;
    }
  }
  try {
    kestrova::test::FakeService service(options);
    if (!empty) service.AddSampleData(sample);
    std::cout << "origin " << service.Origin() << "\n" << "ca " << kestrova::core::Utf8Of(service.CAPath()) << "\n" << std::flush;
    if (forever) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::cout << answer(service, line).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
