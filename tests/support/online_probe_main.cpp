// The program's connection probe, run as its own process but pointed at a health address of the
// test's own: "<its own path>.health" holds the address, "<its own path>.watchdog" (optional) the
// watchdog in milliseconds (and the limit of its start), "<its own path>.ca" (optional) a test CA trusted for the health
// address's host, and the profile goes into its own folder. Tests copy it into a folder
// of their own.
#include <cstdio>
#include <fstream>
#include <string>

#include "app/online/probe.h"
#include "platform/init.h"
#include "platform/process.h"
#include "core/paths.h"

namespace {
std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}
}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  auto self = kestrova::platform::ProgramPath();
  if (!self || argc != 3 || std::string(argv[1]) != "--online-probe") return 1;
  kestrova::OnlineProbeOptions options;
  options.healthAddress = firstLine(kestrova::core::PathFromUtf8(kestrova::core::Utf8Of(*self) + ".health"));
  options.configDir = self->parent_path();
  if (auto ca = kestrova::core::PathFromUtf8(kestrova::core::Utf8Of(*self) + ".ca"); std::ifstream(ca))
    options.serviceCA = kestrova::core::Utf8Of(ca);
  if (auto ms = firstLine(kestrova::core::PathFromUtf8(kestrova::core::Utf8Of(*self) + ".watchdog")); !ms.empty())
    options.watchdog = options.startLimit = std::chrono::milliseconds(std::stoi(ms));
  if (auto st = kestrova::runOnlineProbe(argv[2], options); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
