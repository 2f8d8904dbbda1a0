#pragma once
// The fake viewer package: a viewer home laid out like a real version, whose
// jre_x64/bin/javaw.exe is a copy of build/bin/kestrova-fake-viewer, and the scenario and log
// files that steer and record it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/model.h"

namespace kestrova::test {

inline constexpr const char* kFakeViewerFolder = "RomexisViewer_6.4.7";

struct FakeViewerScenario {
  int delayMs = 0;          // before the main window
  int splashMs = -1;        // >= 0: a splash window first, for this long
  std::string title = "Planmeca Romexis Viewer 6.4.7";
  std::string windowClass = "SunAwtFrame";
  bool frame = true;        // false: fixed size, no decorations
  bool disabled = false;    // the window takes no input
  bool ownedOnly = false;   // the only shown window has an owner
  bool noWindow = false;
  bool hung = false;        // never answers the window manager's ping
  bool refuseClose = false;
  int exitAfterMs = -1;     // >= 0: exits by itself
  int exitCode = 0;
  int children = 0;         // child processes (sleep) below the viewer
};

// The home's content as ZIP entries under `folder`/ (RomexisViewer.jar, lib64/,
// jre_x64/bin/javaw.exe with the program's bytes, executable).
std::string FakeViewerPackageZip(const std::string& folder = kFakeViewerFolder);

// Lays the home out at `home` (created) and returns it.
std::filesystem::path InstallFakeViewer(const std::filesystem::path& home);

void WriteScenario(const std::filesystem::path& home, const FakeViewerScenario& scenario);

// What the fake viewer recorded: one entry per start.
struct FakeViewerRun {
  int pid = 0;
  std::vector<std::string> args;  // argv[0] included
  std::string cwd;
  bool closeRequested = false;
};
std::vector<FakeViewerRun> ReadFakeViewerLog(const std::filesystem::path& home);
// The bytes of the image list the last start was given.
std::string FakeViewerImageList(const std::filesystem::path& home);

}  // namespace kestrova::test

namespace kestrova::test {
class FakeService;
// Offers the fake viewer package in the fake service's catalogue as Romexis `version`.
core::Package OfferFakeViewer(FakeService& service, const std::string& version = "6.4.7");
}  // namespace kestrova::test
