#pragma once
// Helpers of the whole-process comparisons: our side against a plain tool or a bare program
// doing the same work, reported as one ratio against its goal.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// The median of the runs' values.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `bytes` bytes that do not compress, the same on every run.
inline std::string RandomContent(std::size_t bytes) {
  std::string content(bytes, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  return content;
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
