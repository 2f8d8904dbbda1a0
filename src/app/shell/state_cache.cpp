#include "app/shell/state_cache.h"

#include <atomic>
#include <limits>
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

}  // namespace

void stateCache::syncLocked(const core::Library& live) {
  core::Library& l = *library_;
  l.viewerRemoval = live.viewerRemoval;
  l.schema = live.schema;
  l.settings = live.settings;
  l.account = live.account;
  l.viewers = live.viewers;
  l.running = live.running;
  l.device = live.device;
  l.online = live.online;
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
  for (std::size_t i = 0; i < l.studies.size(); ++i) {
    const core::Study& s = l.studies[i];
    if (!studyAccessible(l.account, s)) continue;
    // The account's view changes neither the path nor the attachment that presence reads.
    const bool missing = !studyPresent(s);
    studyText& t = studies_[i];
    if (!t.text || t.missing != missing) {
      core::Study seen = studyForAccount(l.account, s);
      seen.missing = missing;
      t.text = std::make_shared<const std::string>(webview::JsLiteral(core::ToJson(seen)));
      t.missing = missing;
    }
    out.studies.push_back(t.text);
  }
  for (std::size_t i = 0; i < l.jobs.size(); ++i) {
    if (l.jobs[i].owner != key) continue;
    if (!jobs_[i]) jobs_[i] = std::make_shared<const std::string>(webview::JsLiteral(core::ToJson(l.jobs[i])));
    out.jobs.push_back(jobs_[i]);
  }
  return out;
}

}  // namespace kestrova
