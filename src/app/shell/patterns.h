#pragma once
// The package's shared regular expressions, made once; every match is against the whole text.
#include <regex>
#include <string_view>

namespace kestrova {

// An account key (the owner): "^(doctor|clinic)-[1-9][0-9]*$"; used by the connection probe.
const std::regex& probeOwnerPattern();
// The file name of an online-viewer save.
const std::regex& onlineSaveNamePattern();
// The same account-key pattern, for jobs, studies, the uninstaller, discs, imports and online.
const std::regex& accountKeyPattern();
// A SHA-256 in lower-case hex.
const std::regex& sha256Pattern();
// The page's request path of one record.
const std::regex& recordPathPattern();
// A viewer folder name.
const std::regex& viewerFolderPattern();

bool WholeMatch(const std::regex& pattern, std::string_view text);

}  // namespace kestrova
