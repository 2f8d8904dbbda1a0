#include "app/shell/state_cache.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>

#include "app/library/layout.h"
#include "app/library/sharing.h"
#include "webview/webview.h"

namespace kestrova {

namespace {

const std::string& entryKey(const core::Study& s) { return s.key; }
const std::string& entryKey(const core::Job& j) { return j.id; }

// Makes `mine` equal to `live`, keeping the text of every entry that did not change (found by
// its key when entries moved) and dropping the text of every other.
template <typename T, typename Text>
void syncList(std::vector<T>& mine, std::vector<Text>& texts, const std::vector<T>& live) {
  if (mine.size() == live.size()) {
    bool inPlace = true;
    for (std::size_t i = 0; i < live.size() && inPlace; ++i) {
      if (mine[i] == live[i]) continue;
      if (entryKey(mine[i]) != entryKey(live[i])) {
        inPlace = false;
        break;
      }
      mine[i] = live[i];
      texts[i] = Text{};
    }
    if (inPlace) return;
  }
  std::unordered_multimap<std::string, std::size_t> at;
  at.reserve(mine.size());
  for (std::size_t j = 0; j < mine.size(); ++j) at.emplace(entryKey(mine[j]), j);
  std::vector<bool> taken(mine.size());
  std::vector<T> next;
  std::vector<Text> nextTexts;
  next.reserve(live.size());
  nextTexts.reserve(live.size());
  for (const auto& entry : live) {
    std::size_t found = std::numeric_limits<std::size_t>::max();
    auto [from, to] = at.equal_range(entryKey(entry));
    for (auto it = from; it != to; ++it)
      if (!taken[it->second] && mine[it->second] == entry) {
        found = it->second;
        break;
      }
    if (found == std::numeric_limits<std::size_t>::max()) {
      next.push_back(entry);
      nextTexts.emplace_back();
      continue;
    }
    taken[found] = true;
    next.push_back(std::move(mine[found]));
    nextTexts.push_back(std::move(texts[found]));
  }
  mine = std::move(next);
  texts = std::move(nextTexts);
}

// Runs `part(from, to)` over [0, count) in pieces, on a few threads once there are many: the
// presence checks and the texts of a first push are many small independent pieces of work.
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

}  // namespace

void stateCache::syncLocked(const core::Library& live) {
  core::Library& l = *library_;
  core::CopyAllButLists(live, l);
  syncList(l.studies, studies_, live.studies);
  syncList(l.jobs, jobs_, live.jobs);
}

stateCache::lists stateCache::Take(const core::Store& store) {
  std::lock_guard lock(mu_);
  // A copy still read by an earlier push's parts is left to it.
  if (library_.use_count() > 1)
    library_ = std::make_shared<core::Library>(*library_);
  else
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last reader's release
  store.Read([&](const core::Library& live) { syncLocked(live); });

  const core::Library& l = *library_;
  const std::string key = l.account ? l.account->Key() : std::string();
  if (key != accountKey_) {
    // Another account sees other studies, and the same ones otherwise.
    for (auto& s : studies_) s = {};
    for (auto& j : jobs_) j.reset();
    accountKey_ = key;
  }

  lists out;
  out.library = library_;
  if (!l.account) return out;
  std::vector<std::size_t> shown;
  shown.reserve(l.studies.size());
  for (std::size_t i = 0; i < l.studies.size(); ++i)
    if (studyAccessible(l.account, l.studies[i])) shown.push_back(i);
  // The files may go without the library changing, so every push looks at the disk again. The
  // account's view changes neither the path nor the attachment that presence reads.
  std::vector<char> present(shown.size());
  inPieces(shown.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t n = from; n < to; ++n) present[n] = studyPresent(l.studies[shown[n]]);
  });
  std::vector<std::size_t> stale;
  for (std::size_t n = 0; n < shown.size(); ++n) {
    const studyText& t = studies_[shown[n]];
    if (!t.text || t.missing != !present[n]) stale.push_back(n);
  }
  inPieces(stale.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const std::size_t n = stale[k];
      core::Study seen = studyForAccount(l.account, l.studies[shown[n]]);
      seen.missing = !present[n];
      studyText& t = studies_[shown[n]];
      t.text = std::make_shared<const std::string>(webview::JsLiteral(core::ToJson(seen)));
      t.missing = seen.missing;
    }
  });
  out.studies.reserve(shown.size());
  for (const std::size_t i : shown) out.studies.push_back(studies_[i].text);
  for (std::size_t i = 0; i < l.jobs.size(); ++i) {
    if (l.jobs[i].owner != key) continue;
    if (!jobs_[i]) jobs_[i] = std::make_shared<const std::string>(webview::JsLiteral(core::ToJson(l.jobs[i])));
    out.jobs.push_back(jobs_[i]);
  }
  return out;
}

}  // namespace kestrova
