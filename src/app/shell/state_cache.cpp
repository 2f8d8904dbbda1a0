#include "app/shell/state_cache.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/library/layout.h"
#include "app/library/sharing.h"
#include "platform/init.h"
#include "webview/webview.h"

namespace kestrova {

namespace {

// From this many texts made in one push on, the push gives back what their making left freed.
constexpr std::size_t kManyTexts = 1000;

const std::string& entryKey(const core::Study& s) { return s.key; }
const std::string& entryKey(const core::Job& j) { return j.id; }

// Runs `part(from, to)` over [0, count) in pieces, on a few threads once there are many: the
// digests, the presence checks and the texts of a first push are many small independent pieces
// of work.
void inPieces(std::size_t count, const std::function<void(std::size_t from, std::size_t to)>& part) {
  constexpr std::size_t kPerThread = 2000;
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t threads = std::min(kMaxThreads, count / kPerThread);
  if (threads < 2) {
    part(0, count);
    return;
  }
  const std::size_t share = (count + threads - 1) / threads;
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t)
    helpers.emplace_back(part, t * share, std::min(count, (t + 1) * share));
  part(0, share);
  for (auto& h : helpers) h.join();
}

// Makes `kept` one entry per element of `live`, keeping every entry whose element did not change
// (found by its key when elements moved) and making a new one, without a text, for every other;
// `fill` sets what a new entry keeps of its element besides the digest.
template <typename T, typename Entry, typename Fill>
void syncEntries(std::vector<Entry>& kept, const std::vector<T>& live, const Fill& fill) {
  std::vector<core::EntryDigest> digests(live.size());
  inPieces(live.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) digests[i] = core::DigestOf(live[i]);
  });
  const auto fresh = [&](std::size_t i) {
    Entry e;
    e.key = entryKey(live[i]);
    e.digest = digests[i];
    fill(live[i], e);
    return e;
  };
  const bool inPlace = kept.size() == live.size() && [&] {
    for (std::size_t i = 0; i < live.size(); ++i)
      if (kept[i].key != entryKey(live[i])) return false;
    return true;
  }();
  if (inPlace) {
    for (std::size_t i = 0; i < live.size(); ++i)
      if (kept[i].digest != digests[i]) kept[i] = fresh(i);
    return;
  }
  // Keys copied: the entries are moved out while it is read.
  std::unordered_multimap<std::string, std::size_t> at;
  at.reserve(kept.size());
  for (std::size_t j = 0; j < kept.size(); ++j) at.emplace(kept[j].key, j);
  std::vector<bool> taken(kept.size());
  std::vector<Entry> next;
  next.reserve(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    std::size_t found = std::numeric_limits<std::size_t>::max();
    auto [from, to] = at.equal_range(entryKey(live[i]));
    for (auto it = from; it != to; ++it)
      if (!taken[it->second] && kept[it->second].digest == digests[i]) {
        found = it->second;
        break;
      }
    if (found == std::numeric_limits<std::size_t>::max()) {
      next.push_back(fresh(i));
      continue;
    }
    taken[found] = true;
    next.push_back(std::move(kept[found]));
  }
  kept = std::move(next);
}

// The studies the features' parts of the map read.
bool readByParts(const core::Library& live, const core::Study& s) {
  if (live.running && s.key == live.running->study) return true;
  return std::any_of(live.online.begin(), live.online.end(),
                     [&](const core::Running& r) { return r.onlineFile == s.fileId; });
}

std::shared_ptr<const std::string> textOf(const Json& entry) {
  return std::make_shared<const std::string>(webview::JsLiteral(entry));
}

}  // namespace

stateCache::lists stateCache::Take(const core::Store& store) {
  std::lock_guard lock(mu_);
  auto library = std::make_shared<core::Library>();
  std::vector<std::size_t> shown, shownJobs;
  // The entries whose texts are to be made, as the account sees them.
  std::vector<std::pair<std::size_t, core::Study>> newStudies;
  std::vector<std::pair<std::size_t, core::Job>> newJobs;
  store.Read([&](const core::Library& live) {
    core::CopyAllButLists(live, *library, [&](const core::Study& s) { return readByParts(live, s); });
    const std::string key = live.account ? live.account->Key() : std::string();
    if (key != accountKey_) {
      // Another account sees other studies, and the same ones otherwise.
      for (auto& s : studies_) s.text.reset();
      for (auto& j : jobs_) j.text.reset();
      accountKey_ = key;
    }
    syncEntries(studies_, live.studies, [](const core::Study& s, studyEntry& e) {
      e.path = s.path;
      e.attachment = s.attachment;
    });
    syncEntries(jobs_, live.jobs, [](const core::Job&, jobEntry&) {});
    if (!live.account) return;
    for (std::size_t i = 0; i < live.studies.size(); ++i) {
      if (!studyAccessible(live.account, live.studies[i])) continue;
      shown.push_back(i);
      if (!studies_[i].text) newStudies.emplace_back(i, studyForAccount(live.account, live.studies[i]));
    }
    for (std::size_t i = 0; i < live.jobs.size(); ++i) {
      if (live.jobs[i].owner != key) continue;
      shownJobs.push_back(i);
      if (!jobs_[i].text) newJobs.emplace_back(i, live.jobs[i]);
    }
  });

  lists out;
  out.library = library;
  if (!library->account) return out;
  // The files may go without the library changing, so every push looks at the disk again. The
  // account's view changes neither the path nor the attachment that presence reads.
  std::vector<char> present(studies_.size());
  inPieces(shown.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t n = from; n < to; ++n) {
      const studyEntry& e = studies_[shown[n]];
      present[shown[n]] = studyFilesPresent(e.path, e.attachment);
    }
  });
  inPieces(newStudies.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      auto& [i, seen] = newStudies[k];
      seen.missing = !present[i];
      studies_[i].text = textOf(core::ToJson(seen));
      studies_[i].missing = seen.missing;
    }
  });
  // A study whose files came or went since its text was made: its text says so, the rest of
  // it unchanged.
  std::vector<std::size_t> turned;
  for (const std::size_t i : shown)
    if (studies_[i].missing != !present[i]) turned.push_back(i);
  inPieces(turned.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      studyEntry& e = studies_[turned[k]];
      Json entry = Json::parse(*e.text);
      e.missing = !e.missing;
      entry["missing"] = e.missing;
      e.text = textOf(entry);
    }
  });
  for (auto& [i, job] : newJobs) jobs_[i].text = textOf(core::ToJson(job));
  if (newStudies.size() >= kManyTexts) {
    // A first push of a large library copied and encoded all of it: what that left freed goes
    // back to the system, or the process would hold it for good.
    newStudies = {};
    platform::ReturnFreedMemory();
  }
  out.studies.reserve(shown.size());
  for (const std::size_t i : shown) out.studies.push_back(studies_[i].text);
  out.jobs.reserve(shownJobs.size());
  for (const std::size_t i : shownJobs) out.jobs.push_back(jobs_[i].text);
  return out;
}

}  // namespace kestrova
