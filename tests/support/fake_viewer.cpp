/*
 * Builds the fake viewer's home, either as ZIP bytes for a package or as files on disk, and
 * exchanges small files with the program that runs in it. Both forms share the folder layout and
 * the jar's content, around a copy of the built program. WriteScenario has to come before the
 * viewer's start, as the program reads the scenario once, when it starts. ReadFakeViewerLog and
 * FakeViewerImageList then read what the program left in the home.
 */
#include "support/fake_viewer.h"

#include <fstream>
#include <sstream>

#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace kestrova::test {
namespace fs = std::filesystem;

namespace {

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string programBytes() {
  const std::string bytes = readBytes(BinPath("kestrova-fake-viewer"));
  // readBytes gives an empty string for a file it can't open, so this check catches a program that
  // is absent as well as an empty one.
  if (bytes.empty()) throw std::runtime_error("kestrova-fake-viewer is not built");
  return bytes;
}

// The space after \x06 ends the hex escape; without it the f of "fake" would be read as another
// hex digit.
constexpr const char* kJar = "PK\x05\x06 fake viewer jar";

}  // namespace

namespace {

std::vector<ZipFixtureEntry> packageEntries(const std::string& folder) {
  ZipFixtureEntry exe = ZipFixtureEntry::File(folder + "/jre_x64/bin/javaw.exe", programBytes(), true);
  // Octal mode of a regular file with rwxr-xr-x.
  exe.unixMode = 0100755;
  return {ZipFixtureEntry::Folder(folder + "/"), ZipFixtureEntry::File(folder + "/RomexisViewer.jar", kJar),
          ZipFixtureEntry::Folder(folder + "/lib64/"), ZipFixtureEntry::Folder(folder + "/jre_x64/"),
          ZipFixtureEntry::Folder(folder + "/jre_x64/bin/"), exe};
}

}  // namespace

std::string FakeViewerPackageZip(const std::string& folder) { return ZipBytes(packageEntries(folder)); }

fs::path InstallFakeViewer(const fs::path& home) {
  fs::create_directories(home / "jre_x64" / "bin");
  fs::create_directories(home / "lib64");
  std::ofstream(home / "RomexisViewer.jar", std::ios::binary) << kJar;
  // A copy, not a link: the process image must lie inside the home.
  fs::copy_file(BinPath("kestrova-fake-viewer"), home / "jre_x64" / "bin" / "javaw.exe",
                fs::copy_options::overwrite_existing);
  fs::permissions(home / "jre_x64" / "bin" / "javaw.exe", fs::perms::owner_all);
  return home;
}

// Replaces any earlier scenario. The keys must match those the viewer programs look up, and flags
// go out as 1 or 0 because they are read as numbers. A line break in a text value would end it
// early.
void WriteScenario(const fs::path& home, const FakeViewerScenario& s) {
  std::ofstream out(home / "kestrova-fake-viewer.scenario", std::ios::trunc);
  out << "delay_ms=" << s.delayMs << "\n"
      << "splash_ms=" << s.splashMs << "\n"
      << "title=" << s.title << "\n"
      << "class=" << s.windowClass << "\n"
      << "frame=" << (s.frame ? 1 : 0) << "\n"
      << "disabled=" << (s.disabled ? 1 : 0) << "\n"
      << "owned_only=" << (s.ownedOnly ? 1 : 0) << "\n"
      << "no_window=" << (s.noWindow ? 1 : 0) << "\n"
      << "hung=" << (s.hung ? 1 : 0) << "\n"
      << "refuse_close=" << (s.refuseClose ? 1 : 0) << "\n"
      << "exit_after_ms=" << s.exitAfterMs << "\n"
      << "exit_code=" << s.exitCode << "\n"
      << "children=" << s.children << "\n";
}

// A start line opens a new run and the lines after it belong to that run; lines before the first
// start and unknown keys such as window are dropped. Example: start=41, arg=a, close-request give
// one run with pid 41, one argument and closeRequested set.
std::vector<FakeViewerRun> ReadFakeViewerLog(const fs::path& home) {
  std::vector<FakeViewerRun> runs;
  std::ifstream in(home / "kestrova-fake-viewer.log");
  std::string line;
  while (std::getline(in, line)) {
    // Only the first = splits, so an argument may contain more of them. A close-request line has
    // none: the key is then the whole line and the value is empty.
    const auto eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "start") {
      runs.emplace_back().pid = std::stoi(value);
    } else if (runs.empty()) {
      continue;
    } else if (key == "arg") {
      runs.back().args.push_back(value);
    } else if (key == "cwd") {
      runs.back().cwd = value;
    } else if (key == "close-request") {
      runs.back().closeRequested = true;
    }
  }
  return runs;
}

core::Package OfferFakeViewer(FakeService& service, const std::string& version) {
  FakePackage p;
  // Built once, so that the archive and the declared unpacked size come from the same entries.
  const auto entries = packageEntries(kFakeViewerFolder);
  p.content = ZipBytes(entries);
  p.adapter = "romexis-viewer-zip-v1";
  p.version = version;
  // The install checks the declared unpacked size against the archive's content.
  for (const auto& e : entries) p.expanded += static_cast<std::int64_t>(e.data.size());
  return service.AddViewer(std::move(p));
}

std::string FakeViewerImageList(const fs::path& home) { return readBytes(home / "kestrova-fake-viewer.image-list"); }

}  // namespace kestrova::test
