// The fake service with the demo's sample data. Prints its origin and the CA file to trust,
// then serves until its standard input ends (or until it is stopped, with --forever).
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/init.h"
#include "support/fake_service.h"

namespace {

void usage() {
  std::fputs(
      "kestrova-fake-service [--host 127.0.0.1|localhost] [--port N] [--dir FOLDER] [--forever]\n"
      "  [--doctor-login L] [--doctor-password P] [--clinic-login L] [--clinic-password P]\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  kestrova::test::FakeServiceOptions options;
  kestrova::test::SampleOptions sample;
  bool forever = false;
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
    else if (a == "--dir") options.dir = next();
    else if (a == "--forever") forever = true;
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
    service.AddSampleData(sample);
    std::cout << "origin " << service.Origin() << "\n" << "ca " << service.CAPath().string() << "\n" << std::flush;
    if (forever) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
