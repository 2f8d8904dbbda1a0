#pragma once
// What the demo offers beyond the sample service's records, shared with the page server so that
// tests walk the same roads: a sample disc served as drive D: by a drive map, a sample CT export
// to import, and the next build of the program offered as an update.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "support/fake_service.h"

namespace kestrova::test {

// Makes, when missing, under `root`: disc/ (a CT of a patient the service does not know, with
// its patient file), drives.json (C: and the disc as D:) and the sample export (a ZIP of a CT
// and its patient file, without any of Kestrova's own markers).
Status SeedDemoSamples(const std::filesystem::path& root);
// The sample export's file under `root`.
std::filesystem::path DemoSampleExport(const std::filesystem::path& root);
// Offers `program`, a build of version `running`, as the next version: its bytes with every
// copy of that version's text replaced by the next one of the same length (the last number
// plus one), so that the whole update road ends in a build that names the new version. The
// offered version, or none when there is no such version or the program cannot be read.
std::optional<std::string> OfferNextBuild(FakeService& service, const std::filesystem::path& program,
                                          const std::string& running);
// OfferNextBuild for a demo that restarts into what it installed: the version offered is kept in
// `record`, and a program already running that version is offered nothing, so that after the
// update the demo ends as a real installation does, up to date.
std::optional<std::string> OfferNextBuildOnce(FakeService& service, const std::filesystem::path& program,
                                              const std::string& running, const std::filesystem::path& record);

}  // namespace kestrova::test
