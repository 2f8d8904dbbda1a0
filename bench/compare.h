#pragma once
// Helpers of the whole-process comparisons: our side against a plain tool or a bare program
// doing the same work, reported as one ratio against its goal.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace kestrova::bench {

// The value of `--name=value` on the command line, or `fallback`.
inline std::string Arg(int argc, char** argv, std::string_view name, std::string fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') return std::string(a.substr(name.size() + 1));
  }
  return fallback;
}

// Wall time of one call.
template <typename F>
double Seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Prints "<ours>: 1.234 s   <theirs>: 1.000 s   ratio: 1.234 (goal <= 1.1)" and answers the ratio.
inline double ReportRatio(const char* ours, double oursSeconds, const char* theirs, double theirsSeconds,
                          double goal) {
  const double ratio = oursSeconds / theirsSeconds;
  std::printf("%s: %.3f s   %s: %.3f s   ratio: %.3f (goal <= %.1f)\n", ours, oursSeconds, theirs, theirsSeconds,
              ratio, goal);
  return ratio;
}

}  // namespace kestrova::bench
