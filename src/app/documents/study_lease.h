#pragma once
// The in-memory grant of one local study to the page: the document lease and the image
// editor's lease are both one.
#include <string>

namespace kestrova {

struct studyLease {
  std::string Token;
  std::string Key;
  std::string Owner;
};

}  // namespace kestrova
