/*
 * Delivers visit events to the service and keeps each in a journal file until it is accepted or
 * finally refused. Password, arm and deactivate go through reset, which starts a new generation
 * and cancels the request in flight. Password or confirm then makes the event, and step, repeated
 * by run, checks support, journals the event and sends it. The mutex mu guards the state but is
 * released during network calls, so step compares the generation after each. The functions at the
 * end that take a tracker pointer accept null.
 */
#include "app/shell/visits.h"

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "core/store.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/timestamp.h"
#include "app/shell/version.h"

namespace kestrova {

namespace {

// The journal's entries, or none when the file cannot be trusted.
std::optional<std::vector<pendingVisit>> loadJournal(const std::filesystem::path& path) {
  auto st = core::Fs().EntryStatus(path);
  if (!st) return std::nullopt;
  // No file yet is a normal start with an empty list; a failed status, an oversized file or
  // unreadable content gives none, which disables the tracker.
  if (!st->exists) return std::vector<pendingVisit>{};
  if (!st->isRegular || st->size > kVisitJournalMaxBytes) return std::nullopt;
  auto bytes = core::ReadFile(path);
  if (!bytes) return std::nullopt;
  return decodeVisitJournal(*bytes);
}

// Status codes that will never be accepted for this event.
bool finalStatus(int status) {
  return status == 400 || status == 403 || status == 409 || status == 413 || status == 415 || status == 422;
}

}  // namespace

VisitTransport ClientVisitTransport(client::Client& api) {
  // Both lambdas hold the client by reference, so it must outlive the transport and the tracker
  // that owns it.
  return {[&api](const Context& c) { return api.VisitSupported(c); },
          [&api](const Context& c, std::string_view key, const client::Visit& v) { return api.RecordVisit(c, key, v); }};
}

std::chrono::milliseconds visitRetryDelay(int attempts, std::int64_t retryAfter) {
  using namespace std::chrono;
  // The wait doubles from 5 s: the first attempt gives 5 s, the third 20 s, and from the seventh
  // on 320 s is cut to 300 s. Capping the power also keeps the shift small.
  const int power = std::min(std::max(attempts - 1, 0), 6);
  const milliseconds base = std::min<milliseconds>(milliseconds(5000) * (1 << power), milliseconds(300000));
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Adds up to a fifth of the base, so 5 s becomes 5 to 6 s and 300 s at most 360 s.
  std::uniform_int_distribution<std::int64_t> extra(0, base.count() / 5);
  const milliseconds backoff = base + milliseconds(extra(rng));
  // The service's wish is a lower bound in seconds: with 60 after a first failure the result is 60
  // s, not 5 s. Negative values count as 0.
  const milliseconds floor = seconds(std::clamp<std::int64_t>(retryAfter, 0, 31'536'000));
  return std::max(backoff, floor);
}

visitTracker::visitTracker(std::filesystem::path journal, std::string version, VisitTransport api, VisitOptions options)
    : path_(std::move(journal)),
      version_(std::move(version)),
      api_(std::move(api)),
      options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return core::SystemClock().Now(); };
  if (!options_.delay) options_.delay = visitRetryDelay;
  if (!options_.write)
    options_.write = [](const std::filesystem::path& p, std::string_view b) { return core::AtomicWrite(p, b, 0600); };
  // Gives step a usable context even before the first reset.
  std::tie(genCtx_, genCancel_) = Context::Background().WithCancel();
}

std::unique_ptr<visitTracker> newVisitTracker(const std::filesystem::path& journal, const std::string& version,
                                              VisitTransport api, VisitOptions options) {
  auto t = std::make_unique<visitTracker>(journal, version, std::move(api), std::move(options));
  auto loaded = loadJournal(journal);
  std::lock_guard lock(t->mu);
  if (loaded) {
    t->pending_ = std::move(*loaded);
  } else {
    // A disabled tracker makes no events and step returns at once, so the rejected file is not
    // overwritten.
    t->disabled_ = true;
  }
  return t;
}

// The caller holds mu. Raising the generation makes older tickets and answers still under way
// count for nothing; pending_ is kept, so another account's visits wait until that account is
// active again.
void visitTracker::reset(visitActor actor, std::string mode) {
  if (genCancel_) genCancel_();
  ++generation_;
  actor_ = std::move(actor);
  mode_ = std::move(mode);
  created_ = confirmed_ = false;
  current_.reset();
  std::tie(genCtx_, genCancel_) = Context::Background().WithCancel();
}

void visitTracker::makeEvent() {
  // created_ stays set after the event has moved to the journal, so confirming twice in one
  // generation still makes one visit.
  if (created_ || disabled_) return;
  created_ = true;
  current_ = pendingVisit{actor_, {core::RandomID(), mode_, version_}, 0, {}};
}

// Leaves the occasion unconfirmed: nothing is sent until confirm arrives with the matching ticket.
void visitTracker::arm(const std::string& kind, std::int64_t id, const std::string& device) {
  std::lock_guard lock(mu);
  reset({kind, id, device}, "remember");
}

void visitTracker::password(const std::string& kind, std::int64_t id, const std::string& device) {
  {
    std::lock_guard lock(mu);
    reset({kind, id, device}, "password");
    // With an invalid actor confirmed_ stays false, and step does nothing.
    if (!actor_.valid()) return;
    confirmed_ = true;
    makeEvent();
  }
  // Called after the block because wakeUp locks mu itself.
  wakeUp();
}

std::uint64_t visitTracker::ticket() {
  std::lock_guard lock(mu);
  return generation_;
}

void visitTracker::confirm(std::uint64_t generation, const std::string& kind, std::int64_t id,
                           const std::string& device) {
  {
    std::lock_guard lock(mu);
    const visitActor a{kind, id, device};
    // A ticket from before a reset no longer matches, so a late answer cannot confirm the account
    // that came after. The empty mode is what deactivate leaves.
    if (generation != generation_ || !(a == actor_) || !a.valid() || mode_.empty()) return;
    confirmed_ = true;
    makeEvent();
  }
  wakeUp();
}

void visitTracker::deactivate() {
  std::lock_guard lock(mu);
  reset({}, "");
}

void visitTracker::wakeUp() {
  {
    std::lock_guard lock(mu);
    // The flag is set under mu, so a wake that arrives while step is running is still seen by the
    // next wait.
    woken_ = true;
  }
  cv_.notify_all();
}

bool visitTracker::disabled() {
  std::lock_guard lock(mu);
  return disabled_;
}

std::vector<pendingVisit> visitTracker::pending() {
  std::lock_guard lock(mu);
  return pending_;
}

Status visitTracker::writeJournal() { return options_.write(path_, encodeVisitJournal(pending_)); }

void visitTracker::step() {
  // Keeps steps apart while mu is released; entries of pending_ are added and erased in step
  // alone, so those found before a request are still there after it.
  std::lock_guard stepLock(stepMu);
  std::unique_lock lock(mu);
  // The next due event: the actor's journal entries first, then the present occasion's.
  const auto due = [&]() -> std::optional<std::string> {
    const core::TimePoint t = now();
    for (const auto& p : pending_)
      if (p.actor == actor_ && p.nextAttempt <= t) return p.event.visitId;
    if (current_ && current_->nextAttempt <= t) return current_->event.visitId;
    return std::nullopt;
  };
  if (disabled_ || !confirmed_ || !due()) return;
  const std::uint64_t gen = generation_;
  const Context genCtx = genCtx_;
  const bool checkSupport = now() >= supportDue_;
  lock.unlock();
  // Derived from the generation's context, so a reset ends the calls as well as the time limit
  // does.
  auto [deadline, cancel] = genCtx.WithTimeout(options_.stepLimit);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  if (checkSupport) {
    auto s = api_.supported(deadline);
    lock.lock();
    if (gen != generation_) return;
    if (!s) {
      // Failed support checks have their own count and delay, apart from the attempts of the
      // visits.
      healthTries_ = std::min(healthTries_ + 1, kVisitMaxAttempts);
      supported_ = false;
      const APIError* api = s.error().FindAPIError();
      supportDue_ = now() + options_.delay(healthTries_, api ? api->retryAfter : 0);
    } else {
      healthTries_ = 0;
      supported_ = *s;
      supportDue_ = now() + options_.supportRecheck;
    }
  } else {
    lock.lock();
  }
  if (gen != generation_ || !confirmed_ || !supported_) return;
  // Asked again because time has passed and an entry earlier in the order may have become due.
  auto id = due();
  if (!id) return;
  if (current_ && current_->event.visitId == *id) {
    // At 4096 entries one more would make a journal the decoder refuses, so the tracker disables
    // itself instead.
    if (pending_.size() >= kVisitJournalMaxEvents) {
      disabled_ = true;
      return;
    }
    pending_.push_back(std::move(*current_));
    current_.reset();
  }
  auto find = [&]() { return std::find_if(pending_.begin(), pending_.end(), [&](const pendingVisit& p) { return p.event.visitId == *id; }); };
  // Journaled before it is sent.
  if (auto w = writeJournal(); !w) {
    // The visit is not sent without its journal entry; it stays in memory and waits for its next
    // attempt.
    auto it = find();
    it->attempts = std::min(it->attempts + 1, kVisitMaxAttempts);
    it->nextAttempt = now() + options_.delay(it->attempts, 0);
    return;
  }
  const pendingVisit entry = *find();
  lock.unlock();
  auto r = api_.record(deadline, entry.actor.key(), entry.event);
  lock.lock();
  // The answer is dropped, even a success. The entry stays pending and a later send carries the
  // same visit id.
  if (gen != generation_) return;
  auto it = find();
  if (it == pending_.end()) return;
  bool remove = r.has_value();
  std::int64_t retryAfter = 0;
  if (!r) {
    const APIError* api = r.error().FindAPIError();
    if (client::IsVisitAccountChanged(r.error())) {
      // Sending stops until the next password or confirm; the entry itself is kept and its attempt
      // counted.
      confirmed_ = false;
    } else if (api != nullptr) {
      retryAfter = api->retryAfter;
      if (finalStatus(api->status)) remove = true;
      if (api->status == 401) confirmed_ = false;
      if (api->status == 404) {
        supported_ = false;
        // The zero time makes the next step check support again at once, before anything else is
        // sent.
        supportDue_ = core::TimePoint{};
      }
    }
  }
  if (remove) {
    pending_.erase(it);
  } else {
    // The count stops at 32, the largest the decoder accepts; reaching it does not drop the visit.
    it->attempts = std::min(it->attempts + 1, kVisitMaxAttempts);
    it->nextAttempt = now() + options_.delay(it->attempts, retryAfter);
  }
  // The visits stay in memory; the journal is written again with the next change.
  (void)writeJournal();
}

void visitTracker::run(const Context& ctx, const StopSignal& stop) {
  auto [loop, cancel] = ctx.WithCancel();
  std::atomic<bool> ended = false;
  // Turns the stop signal into a cancelled loop, looking every 50 ms. The cancel comes before the
  // wake so that the waiting loop finds Done true, and deactivate cancels the context a running
  // step depends on.
  std::thread watcher([&, cancel = cancel] {
    while (!ended && !loop.Done() && !stop.WaitFor(std::chrono::milliseconds(50))) {
    }
    cancel();
    deactivate();
    wakeUp();
  });
  while (!loop.Done()) {
    step();
    std::unique_lock lock(mu);
    cv_.wait_for(lock, options_.tick, [&] { return woken_ || loop.Done(); });
    woken_ = false;
  }
  ended = true;
  // The watcher uses this function's locals by reference, so it must end before they go.
  watcher.join();
}

}  // namespace kestrova

namespace kestrova {

std::shared_ptr<visitTracker> newAppVisitTracker(const std::filesystem::path& configDir, client::Client& api,
                                                 core::Store& store, VisitOptions options) {
  std::shared_ptr<visitTracker> visits =
      newVisitTracker(configDir / core::PathFromUtf8(kVisitJournalFile), currentVersion().version,
                      ClientVisitTransport(api), std::move(options));
  core::Library snap;  // the sign-in and the device only: the studies are not copied
  store.Read([&](const core::Library& l) {
    snap.settings = l.settings;
    snap.account = l.account;
    snap.device = l.device;
  });
  const client::Tokens tokens = api.Snapshot();
  // Arms only a remembered sign-in whose refresh token belongs to the library's account; otherwise
  // the tracker stays idle until a password sign-in.
  if (snap.settings.remember && !tokens.refresh.empty() && snap.account && snap.account->Key() == tokens.account.Key())
    visits->arm(snap.account->kind, snap.account->id, snap.device);
  return visits;
}

void startPasswordVisit(visitTracker* visits, core::Store& store, const core::Account& account) {
  if (visits) visits->password(account.kind, account.id, store.Snapshot().device);
}

void deactivateVisits(visitTracker* visits) {
  if (visits) visits->deactivate();
}

std::uint64_t visitTicket(visitTracker* visits) { return visits ? visits->ticket() : 0; }

void confirmVisit(visitTracker* visits, core::Store& store, std::uint64_t ticket, const core::Account& account) {
  if (visits) visits->confirm(ticket, account.kind, account.id, store.Snapshot().device);
}

}  // namespace kestrova
