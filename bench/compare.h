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

// Every goal line ends with "   PASS" or "   FAIL": scripts/run-bench counts them, says how many
// goals were met and lists the misses.
inline const char* Verdict(bool met) { return met ? "PASS" : "FAIL"; }

// The smallest and largest of `v` as " [min..max]", or nothing for fewer than two values.
inline std::string Spread(const std::vector<double>& v, const char* format = "%.3f") {
  if (v.size() < 2) return {};
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char a[32], b[32];
  std::snprintf(a, sizeof a, format, *lo);
  std::snprintf(b, sizeof b, format, *hi);
  return std::string(" [") + a + ".." + b + "]";
}

// Prints "<ours>: 1.234 s   <theirs>: 1.000 s   ratio: 1.234 (goal <= 1.1)   FAIL" and answers the ratio.
inline double ReportRatio(const char* ours, double oursSeconds, const char* theirs, double theirsSeconds,
                          double goal) {
  const double ratio = oursSeconds / theirsSeconds;
  std::printf("%s: %.3f s   %s: %.3f s   ratio: %.3f (goal <= %.2f)   %s\n", ours, oursSeconds, theirs, theirsSeconds,
              ratio, goal, Verdict(ratio <= goal));
  return ratio;
}

// The same over rounds that alternated the two sides: the medians of each side, the median of
// the rounds' ratios with their smallest and largest. Answers the median ratio.
inline double ReportRatio(const char* ours, const std::vector<double>& oursRuns, const char* theirs,
                          const std::vector<double>& theirsRuns, double goal) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < oursRuns.size() && i < theirsRuns.size(); ++i)
    if (theirsRuns[i] > 0) ratios.push_back(oursRuns[i] / theirsRuns[i]);
  if (ratios.empty()) return ReportRatio(ours, Median(oursRuns), theirs, Median(theirsRuns), goal);
  const double ratio = Median(ratios);
  std::printf("%s: %.3f s   %s: %.3f s   ratio: %.3f%s (goal <= %.2f)   %s\n", ours, Median(oursRuns), theirs,
              Median(theirsRuns), ratio, Spread(ratios).c_str(), goal, Verdict(ratio <= goal));
  return ratio;
}

// Prints "<what>: 0.812 s [0.790..0.901] (goal < 1 s)   PASS" for a goal of a time alone.
inline bool ReportBelow(const char* what, const std::vector<double>& seconds, double goalSeconds) {
  const double median = Median(seconds);
  const bool met = median < goalSeconds;
  std::printf("%s: %.3f s%s (goal < %g s)   %s\n", what, median, Spread(seconds).c_str(), goalSeconds, Verdict(met));
  return met;
}

}  // namespace kestrova::bench
