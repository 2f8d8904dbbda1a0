/*
 * Initialises the process, then prints the program's name and build version and exits with 0,
 * whatever the arguments.
 */
#include <cstdio>
#include <cstring>

#include "app/version.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Kestrova %s\n", kestrova::BuildVersion().c_str());
    return 0;
  }
  std::printf("Kestrova %s\n", kestrova::BuildVersion().c_str());
  return 0;
}
