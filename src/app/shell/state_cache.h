#pragma once
// The state map's studies and jobs as the page receives them, kept between pushes: each entry's
// encoded text, made again only when its entry's digest changes, when the study's files come or
// go, or when the account changes (a change of account drops every text). No copy of the lists
// is kept: a large library's copy would cost as much memory as the library.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/store.h"

namespace kestrova {

class stateCache {
 public:
  struct lists {
    // The library the rest of the map is made from: every field but the two lists, and of the
    // studies only those of the running viewer and of the online windows, which the features'
    // parts of the map read. Nobody changes it while it is held.
    std::shared_ptr<const core::Library> library;
    // The texts of the `studies` and `jobs` lists' entries, as JsLiteral gives them, in order;
    // a text is never changed once made.
    std::vector<std::shared_ptr<const std::string>> studies;
    std::vector<std::shared_ptr<const std::string>> jobs;
  };

  // Brings the texts up to date with `store` and answers them.
  lists Take(const core::Store& store);

 private:
  struct studyEntry {
    std::string key;
    core::EntryDigest digest;
    std::string path;                         // what presence reads of the study
    std::string attachment;
    std::shared_ptr<const std::string> text;  // none: not made yet
    bool missing = false;                     // as the text says
  };
  struct jobEntry {
    std::string key;
    core::EntryDigest digest;
    std::shared_ptr<const std::string> text;  // none: not made yet
  };

  std::mutex mu_;  // after every lock but mu and the store's
  std::string accountKey_;           // whose texts these are; empty: signed out
  std::vector<studyEntry> studies_;  // one per study of the library, in its order
  std::vector<jobEntry> jobs_;       // one per job of the library, in its order
};

}  // namespace kestrova
