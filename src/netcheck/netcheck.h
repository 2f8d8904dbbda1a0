#pragma once
// The connection check: a probe times five HTTPS requests, the five samples are evaluated
// against a threshold, and a result that is not good is explained by network diagnostics.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace kestrova::netcheck {

inline constexpr double kThresholdMS = 50;
inline constexpr double kMaxSampleMS = 5000;
inline constexpr std::size_t kSampleCount = 5;

struct Sample {
  bool OK = false;
  double MS = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct Measurement {
  std::optional<double> WarmupMS;
  std::vector<Sample> Samples;
  friend bool operator==(const Measurement&, const Measurement&) = default;
};

struct Diagnostics {
  bool Complete = false;
  std::vector<std::string> Findings;
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// "measuring", "diagnosing", "ready", "warning" or "unknown".
struct Result {
  std::optional<double> WarmupMS;
  std::vector<Sample> Samples;
  std::optional<double> AverageMS;
  std::string Phase = "unknown";
  std::optional<netcheck::Diagnostics> Diagnostics;
};

using Report = std::function<void(const Measurement&)>;
// Measures until done or until the context ends; `report` gets every interim measurement.
using Probe = std::function<Measurement(const Context&, const Report&)>;
using Diagnose = std::function<netcheck::Diagnostics(const Context&)>;
using Progress = std::function<void(const Result&)>;

// A finite value with 0 < ms <= 5000.
bool ValidMS(double ms);

// Phase and average of a finished measurement; the warm-up is carried along, never judged.
Result Evaluate(std::optional<double> warmupMS, const std::vector<Sample>& samples);

// The whole check: the probe in the background, interim progress as "measuring", then the
// evaluation and, when the result is not "ready", the diagnostics ("diagnosing" first). The
// context's end gives "unknown" with empty, incomplete diagnostics.
Result Run(const Context& ctx, const Probe& probe, const Diagnose& diagnose, const Progress& progress);

Json ToJson(const Sample& s);
Json ToJson(const Measurement& m);
Json ToJson(const Diagnostics& d);
Json ToJson(const Result& r);

}  // namespace kestrova::netcheck
