#include "app/shell/patterns.h"

#include <string>

namespace kestrova {

// std::regex works on bytes: the save pattern's Cyrillic word is matched as its UTF-8 bytes,
// which is exact because the word is a fixed literal.
const std::regex& probeOwnerPattern() {
  static const std::regex r("^(doctor|clinic)-[1-9][0-9]*$");
  return r;
}
const std::regex& onlineSaveNamePattern() {
  static const std::regex r(
      "^Сохранение [0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}-[0-9]{2}(?: \\([0-9]+\\))?\\.xml$");
  return r;
}
const std::regex& accountKeyPattern() {
  static const std::regex r("^(doctor|clinic)-[1-9][0-9]*$");
  return r;
}
const std::regex& sha256Pattern() {
  static const std::regex r("^[a-f0-9]{64}$");
  return r;
}
const std::regex& recordPathPattern() {
  static const std::regex r("^/records/[1-9][0-9]*$");
  return r;
}
const std::regex& viewerFolderPattern() {
  static const std::regex r("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  return r;
}

bool WholeMatch(const std::regex& pattern, std::string_view text) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace kestrova
