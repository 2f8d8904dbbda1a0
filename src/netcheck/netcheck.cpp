/*
 * Times a connection through a caller-supplied probe, grades the samples and, unless the grade is
 * "ready", asks for diagnostics. Run starts a prober, a watcher and, when needed, a diagnoser
 * thread; they share one mutex-guarded handOver, while Run's own thread takes results out and
 * makes the progress calls. Interim measurements are drained before the final one is taken, so
 * progress keeps its order. Evaluate does the grading without threads, and the ToJson overloads
 * turn the results into JSON.
 */
#include "netcheck/netcheck.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kestrova::netcheck {

namespace {

constexpr std::size_t kInterimCapacity = 8;

// What the probe's task hands to the check: interim measurements, bounded, and the final one.
struct handOver {
  std::mutex mu;
  // One variable serves several conditions (room in the queue, new data, the end), so wakers use
  // notify_all; notify_one could wake a thread whose condition is still false.
  std::condition_variable cv;
  std::deque<Measurement> interim;
  std::optional<Measurement> final;
  std::optional<netcheck::Diagnostics> diagnostics;
  bool ended = false;  // the run's context ended
};

// Wakes every waiter of `h` once `ctx` ends; the thread ends with the context.
std::thread watchEnd(const Context& ctx, const std::shared_ptr<handOver>& h) {
  return std::thread([ctx, h] {
    // The hourly wait is simply repeated until the context ends, so the run's context must be
    // cancelled before this thread can be joined.
    while (!ctx.WaitFor(std::chrono::hours(1))) {
    }
    std::lock_guard lock(h->mu);
    h->ended = true;
    h->cv.notify_all();
  });
}

Result fromMeasurement(const Measurement& m, std::string phase) {
  Result r;
  r.WarmupMS = m.WarmupMS;
  r.Samples = m.Samples;
  r.Phase = std::move(phase);
  return r;
}

// The result when the context ends before a final measurement: the last interim samples stay,
// without an average. With no interim taken, the samples are empty.
Result cutShort(const Measurement& last) {
  Result r = fromMeasurement(last, "unknown");
  r.Diagnostics = netcheck::Diagnostics{};
  return r;
}

}  // namespace

bool ValidMS(double ms) { return std::isfinite(ms) && ms > 0 && ms <= kMaxSampleMS; }

Result Evaluate(std::optional<double> warmupMS, const std::vector<Sample>& samples) {
  Result r;
  r.WarmupMS = warmupMS;
  r.Samples = samples;
  r.Phase = "unknown";
  // A missing, failed or out-of-range sample leaves the phase "unknown" and the average unset, so
  // no average is ever made from fewer than five samples.
  if (samples.size() != kSampleCount) return r;
  double sum = 0;
  for (const auto& s : samples) {
    if (!s.OK || !ValidMS(s.MS)) return r;
    sum += s.MS;
  }
  r.AverageMS = sum / static_cast<double>(kSampleCount);
  // The threshold itself still passes: 40, 45, 50, 55 and 60 add up to 250, average 50 and give
  // "ready"; with 65 as the last, the average is 51 and gives "warning".
  r.Phase = *r.AverageMS <= kThresholdMS ? "ready" : "warning";
  return r;
}

Result Run(const Context& ctx, const Probe& probe, const Diagnose& diagnose, const Progress& progress) {
  auto [runCtx, cancelRun] = ctx.WithCancel();
  auto h = std::make_shared<handOver>();
  std::thread watcher = watchEnd(runCtx, h);

  std::thread prober([runCtx, h, probe] {
    const Report report = [&runCtx, &h](const Measurement& m) {
      std::unique_lock lock(h->mu);
      // A full queue holds the probe back until Run takes an item. The test for the end releases
      // it when Run has stopped draining.
      h->cv.wait(lock, [&] { return h->ended || h->interim.size() < kInterimCapacity; });
      if (h->ended) return;
      h->interim.push_back(m);
      h->cv.notify_all();
    };
    Measurement m = probe ? probe(runCtx, report) : Measurement{};
    std::lock_guard lock(h->mu);
    h->final = std::move(m);
    h->cv.notify_all();
  });
  std::thread diagnoser;

  // Every task sees its context end before the check returns, so none outlives the check.
  auto finish = [&](Result r) {
    // Cancelling must come first: it makes the watcher set the end flag, which frees a prober
    // blocked on a full queue. The joins then rely on the probe and the diagnosis returning once
    // their context ends.
    cancelRun();
    prober.join();
    if (diagnoser.joinable()) diagnoser.join();
    watcher.join();
    return r;
  };

  Measurement last;
  std::optional<Measurement> final;
  while (!final) {
    std::unique_lock lock(h->mu);
    h->cv.wait(lock, [&] { return h->ended || !h->interim.empty() || h->final; });
    if (!h->interim.empty()) {
      last = std::move(h->interim.front());
      h->interim.pop_front();
      h->cv.notify_all();
      // The callback runs without the lock, so a slow one does not block the threads that hand
      // over data.
      lock.unlock();
      if (progress && !ctx.Done()) progress(fromMeasurement(last, "measuring"));
      continue;
    }
    if (h->ended) {
      lock.unlock();  // the tasks joined by finish take this lock
      return finish(cutShort(last));
    }
    final = std::move(h->final);
  }

  Result r = Evaluate(final->WarmupMS, final->Samples);
  // The context may end just after the last sample. The samples and a computed average are kept,
  // but the phase is withdrawn.
  if (ctx.Done()) {
    r.Phase = "unknown";
    r.Diagnostics = netcheck::Diagnostics{};
    return finish(std::move(r));
  }
  if (r.Phase == "ready") return finish(std::move(r));

  if (progress) {
    Result interim = r;
    interim.Phase = "diagnosing";
    progress(interim);
  }
  diagnoser = std::thread([runCtx, h, diagnose] {
    netcheck::Diagnostics d = diagnose ? diagnose(runCtx) : netcheck::Diagnostics{};
    std::lock_guard lock(h->mu);
    h->diagnostics = std::move(d);
    h->cv.notify_all();
  });
  {
    std::unique_lock lock(h->mu);
    h->cv.wait(lock, [&] { return h->ended || h->diagnostics; });
    // Findings that arrive as the caller's context ends are dropped for empty, incomplete ones.
    r.Diagnostics = h->diagnostics && !ctx.Done() ? *h->diagnostics : netcheck::Diagnostics{};
  }
  return finish(std::move(r));
}

Json ToJson(const Sample& s) { return Json{{"ok", s.OK}, {"ms", s.MS}}; }

namespace {
// An absent warm-up leaves its key out, while the samples are written even when empty, as an empty
// array.
void putMeasurement(Json& j, const std::optional<double>& warmup, const std::vector<Sample>& samples) {
  if (warmup) j["warmupMs"] = *warmup;
  Json list = Json::array();
  for (const auto& s : samples) list.push_back(ToJson(s));
  j["samples"] = std::move(list);
}
}  // namespace

Json ToJson(const Measurement& m) {
  Json j = Json::object();
  putMeasurement(j, m.WarmupMS, m.Samples);
  return j;
}

Json ToJson(const Diagnostics& d) { return Json{{"complete", d.Complete}, {"findings", d.Findings}}; }

Json ToJson(const Result& r) {
  Json j = Json::object();
  putMeasurement(j, r.WarmupMS, r.Samples);
  if (r.AverageMS) j["averageMs"] = *r.AverageMS;
  j["phase"] = r.Phase;
  if (r.Diagnostics) j["diagnostics"] = ToJson(*r.Diagnostics);
  return j;
}

}  // namespace kestrova::netcheck
