#pragma once
// The state map's studies and jobs as the page receives them, kept between pushes: a copy of
// the library brought up to date from the store's live one, and each entry's encoded text,
// made again only when its entry differs from the copy it was made from, when the study's
// files come or go, or when the account changes (a change of account drops every text).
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
    // The library as the texts were made from it; nobody changes it while it is held.
    std::shared_ptr<const core::Library> library;
    // The texts of the `studies` and `jobs` lists' entries, as JsLiteral gives them, in order;
    // a text is never changed once made.
    std::vector<std::shared_ptr<const std::string>> studies;
    std::vector<std::shared_ptr<const std::string>> jobs;
  };

  // Brings the copy up to date with `store` and answers the lists' texts.
  lists Take(const core::Store& store);

 private:
  struct studyText {
    std::shared_ptr<const std::string> text;  // none: not made yet
    bool missing = false;
  };

  void syncLocked(const core::Library& live);

  std::mutex mu_;  // after every lock but mu and the store's
  std::shared_ptr<core::Library> library_ = std::make_shared<core::Library>();
  std::string accountKey_;                // whose texts these are; empty: signed out
  std::vector<studyText> studies_;        // one per library_->studies
  std::vector<std::shared_ptr<const std::string>> jobs_;  // one per library_->jobs; none: not made yet
};

}  // namespace kestrova
