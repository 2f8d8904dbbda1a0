/*
 * Checks the connection test without a network. Evaluate turns a warm-up time and samples into a
 * phase and an average, and Run drives a probe and a diagnoser, both passed in as callables, and
 * reports interim results to a sink. Scripted probes fix the samples, and progressLog keeps the
 * reports so that their order and number can be compared. Contexts with a short deadline cover a
 * probe or a diagnoser that hangs.
 */
#include "netcheck/netcheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace kestrova::netcheck {
namespace {

// Samples that all succeeded, with the given times.
std::vector<Sample> good(std::initializer_list<double> ms) {
  std::vector<Sample> v;
  for (double m : ms) v.push_back({true, m});
  return v;
}

TEST(Evaluate, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::string phase;
    std::optional<double> average;
  };
  // An average needs exactly five samples, each successful, finite, above 0 and at most 5000 ms;
  // otherwise the phase is "unknown" and there is no average. Up to and including 50 is "ready",
  // above it "warning": 50+50+50+50+51 = 251, and 251 / 5 = 50.2.
  const Case cases[] = {
      {"average exactly at the threshold", good({40, 45, 50, 55, 60}), "ready", 50},
      {"just above the threshold", good({50, 50, 50, 50, 51}), "warning", 50.2},
      {"slow", good({400, 400, 400, 400, 400}), "warning", 400},
      {"largest valid sample", good({5000, 1, 1, 1, 1}), "warning", 1000.8},
      {"one failed", {{true, 10}, {true, 10}, {true, 10}, {true, 10}, {false, 10}}, "unknown", {}},
      {"four samples", good({10, 10, 10, 10}), "unknown", {}},
      {"six samples", good({10, 10, 10, 10, 10, 10}), "unknown", {}},
      {"none", {}, "unknown", {}},
      {"zero ms", good({0, 10, 10, 10, 10}), "unknown", {}},
      {"negative", good({-1, 10, 10, 10, 10}), "unknown", {}},
      {"above 5000", good({5000.1, 10, 10, 10, 10}), "unknown", {}},
      {"NaN", good({nan, 10, 10, 10, 10}), "unknown", {}},
      {"infinite", good({inf, 10, 10, 10, 10}), "unknown", {}},
  };
  for (const auto& c : cases) {
    const Result r = Evaluate(123.5, c.samples);
    EXPECT_EQ(r.Phase, c.phase) << c.name;
    // Compared exactly, without a tolerance. This holds because the sums in the table are whole
    // numbers and one division rounds the same way as the literal; averaging in fractional steps
    // could miss by the last bit.
    EXPECT_EQ(r.AverageMS, c.average) << c.name;
    EXPECT_EQ(r.WarmupMS, 123.5) << c.name;
    // Samples that cannot be judged are still kept in the result.
    EXPECT_EQ(r.Samples.size(), c.samples.size()) << c.name;
    EXPECT_FALSE(r.Diagnostics) << c.name;
  }
}

// A missing warm-up and one of 99999 ms, far above the limit for a sample, both leave the phase
// "ready".
TEST(Evaluate, WarmupIsNeverJudged) {
  EXPECT_EQ(Evaluate(std::nullopt, good({10, 10, 10, 10, 10})).Phase, "ready");
  EXPECT_EQ(Evaluate(99999, good({10, 10, 10, 10, 10})).Phase, "ready");
}

TEST(ResultJson, FieldsAndOmissions) {
  Result r = Evaluate(12.5, good({40, 45, 50, 55, 60}));
  // The comparison is of text, so the order of the keys counts as well as their values.
  EXPECT_EQ(ToJson(r).dump(),
            R"({"warmupMs":12.5,"samples":[{"ok":true,"ms":40.0},{"ok":true,"ms":45.0},{"ok":true,"ms":50.0},)"
            R"({"ok":true,"ms":55.0},{"ok":true,"ms":60.0}],"averageMs":50.0,"phase":"ready"})");
  // A default Result has no warm-up and no average: their keys are left out rather than written as
  // null, while an empty sample list is still written as [].
  Result u;
  u.Diagnostics = Diagnostics{true, {"x"}};
  EXPECT_EQ(ToJson(u).dump(), R"({"samples":[],"phase":"unknown","diagnostics":{"complete":true,"findings":["x"]}})");
}

// Records the progress the check reports, in order.
struct progressLog {
  // Guards seen in sink() and phases(). Tests read seen directly only after Run has returned.
  std::mutex mu;
  std::vector<Result> seen;
  // The returned callable holds a pointer to this log, so the log must outlive the run.
  Progress sink() {
    return [this](const Result& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
    };
  }
  std::vector<std::string> phases() {
    std::lock_guard lock(mu);
    std::vector<std::string> p;
    for (const auto& r : seen) p.push_back(r.Phase);
    return p;
  }
};

// A probe that reports its measurement as it grows: once empty, once with the warm-up, then once
// after each sample. Five samples therefore give 2 + 5 = 7 reports. The samples and the warm-up
// are captured by value, so the probe does not depend on the caller's arguments.
Probe scripted(std::vector<Sample> samples, double warmup = 30) {
  return [samples, warmup](const Context&, const Report& report) {
    Measurement m;
    report(m);
    m.WarmupMS = warmup;
    report(m);
    for (const auto& s : samples) {
      m.Samples.push_back(s);
      report(m);
    }
    return m;
  };
}

TEST(NetcheckRun, GoodConnectionIsReadyWithoutDiagnostics) {
  progressLog log;
  std::atomic<int> diagnosed{0};
  const Result r = netcheck::Run(Context::Background(), scripted(good({40, 45, 50, 55, 60})),
                       [&](const Context&) {
                         ++diagnosed;
                         return Diagnostics{true, {}};
                       },
                       log.sink());
  EXPECT_EQ(r.Phase, "ready");
  EXPECT_EQ(r.AverageMS, 50);
  EXPECT_EQ(r.WarmupMS, 30);
  EXPECT_FALSE(r.Diagnostics);
  // A "ready" result never calls the diagnoser.
  EXPECT_EQ(diagnosed, 0);
  // The sink sees only the probe's seven reports; the final phase comes back from Run and is not
  // reported.
  EXPECT_EQ(log.phases(), std::vector<std::string>(7, "measuring"));
  EXPECT_EQ(log.seen.back().Samples.size(), 5u);
}

TEST(NetcheckRun, SlowConnectionIsDiagnosed) {
  progressLog log;
  const Result r = netcheck::Run(Context::Background(), scripted(good({50, 50, 50, 50, 51})),
                       [](const Context&) { return Diagnostics{true, {"В Windows настроен прокси."}}; }, log.sink());
  EXPECT_EQ(r.Phase, "warning");
  EXPECT_EQ(r.AverageMS, 50.2);
  ASSERT_TRUE(r.Diagnostics);
  EXPECT_EQ(*r.Diagnostics, (Diagnostics{true, {"В Windows настроен прокси."}}));
  const auto phases = log.phases();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "diagnosing");
  // The average is already known in the "diagnosing" report, so it can be shown while the
  // diagnosis runs.
  EXPECT_EQ(log.seen.back().AverageMS, 50.2);
}

TEST(NetcheckRun, NoSamplesIsUnknownAndDiagnosed) {
  // Also shows that Run accepts a null sink.
  const Result r = netcheck::Run(Context::Background(), [](const Context&, const Report&) { return Measurement{}; },
                       [](const Context&) { return Diagnostics{false, {"a"}}; }, nullptr);
  EXPECT_EQ(r.Phase, "unknown");
  EXPECT_FALSE(r.AverageMS);
  EXPECT_EQ(r.Diagnostics, (Diagnostics{false, {"a"}}));
}

TEST(NetcheckRun, DeadlineDuringMeasurementKeepsLastInterim) {
  // The deadline comes long before the probe's 10-second wait would end by itself.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  std::atomic<bool> diagnosed{false};
  const Result r = netcheck::Run(ctx,
                       [](const Context& c, const Report& report) {
                         report(Measurement{20, good({12})});
                         // Hangs until its context ends, then returns what it had, as a real probe does;
                         // whether the end or that return is seen first, the outcome is the same.
                         c.WaitFor(std::chrono::seconds(10));
                         return Measurement{20, good({12})};
                       },
                       [&](const Context&) {
                         diagnosed = true;
                         return Diagnostics{true, {"x"}};
                       },
                       nullptr);
  EXPECT_EQ(r.Phase, "unknown");
  EXPECT_EQ(r.Samples, good({12}));
  EXPECT_EQ(r.WarmupMS, 20);
  // Diagnostics is an optional: comparing it with an empty value requires it to be present. A run
  // cut short by its deadline thus differs from a "ready" run, which has none.
  EXPECT_EQ(r.Diagnostics, Diagnostics{});
  EXPECT_FALSE(diagnosed);
}

TEST(NetcheckRun, DeadlineDuringDiagnosticsKeepsPhaseWithEmptyDiagnostics) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  // The samples arrive at once, so the deadline falls in the diagnosis. The phase judged from them
  // stays, and the findings returned after the deadline are dropped.
  const Result r = netcheck::Run(ctx, scripted(good({100, 100, 100, 100, 100})),
                       [](const Context& c) {
                         c.WaitFor(std::chrono::seconds(10));
                         return Diagnostics{true, {"late"}};
                       },
                       nullptr);
  EXPECT_EQ(r.Phase, "warning");
  EXPECT_EQ(r.Diagnostics, Diagnostics{});
}

TEST(NetcheckRun, ManyInterimReportsWaitForTheCheck) {
  // More reports than the queue holds: none is lost and the probe is not stuck.
  progressLog log;
  // The diagnoser is null, which works here because five samples of 1 ms are "ready" and nothing
  // is diagnosed.
  const Result r = netcheck::Run(Context::Background(),
                       [](const Context&, const Report& report) {
                         for (int i = 0; i < 40; ++i) report(Measurement{i + 1.0, {}});
                         return Measurement{1, good({1, 1, 1, 1, 1})};
                       },
                       nullptr, log.sink());
  EXPECT_EQ(r.Phase, "ready");
  ASSERT_EQ(log.seen.size(), 40u);
  // Report i carries the warm-up i + 1, so the value 40 at index 39 shows that the last report
  // arrived last.
  EXPECT_EQ(log.seen[39].WarmupMS, 40);
}

}  // namespace
}  // namespace kestrova::netcheck
