#pragma once
// The reports of the prerequisite roles: the status file that the installer polls, and the
// roles' standard output, both in UTF-16 little-endian with a byte-order mark.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::prerequisites {

// One report; a percent of -1 means none.
struct status {
  std::string phase;
  std::string text;
  int percent = -1;
  bool operator==(const status&) const = default;
};
using reportFunc = std::function<void(const status&)>;

inline constexpr std::string_view kChecking = "checking";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kFailed = "error";

// UTF-8 text as UTF-16 little-endian bytes; an ill-formed sequence becomes U+FFFD.
std::string utf16le(std::string_view utf8);

// The status file's whole content: the byte-order mark, then
// "[runtime]\r\nphase=%s\r\ntext=%s\r\npercent=%d\r\n" with CR, LF and NUL in the text made spaces.
std::string statusFileBytes(std::string_view phase, std::string_view text, int percent);

// Replaces the status file at `path` whole (0600). Its folder must exist: a missing one fails
// and nothing is written.
Status writeStatus(const std::filesystem::path& path, std::string_view phase, std::string_view text, int percent);

// Standard output of the roles: UTF-16 little-endian with one byte-order mark before the first
// text; flushed when closed or dropped.
class utf16Output {
 public:
  explicit utf16Output(std::ostream& out) : out_(out) {}
  ~utf16Output() { Close(); }
  utf16Output(const utf16Output&) = delete;
  utf16Output& operator=(const utf16Output&) = delete;

  void Write(std::string_view text);
  void Line(std::string_view text) { Write(std::string(text) + "\n"); }
  void Close();

 private:
  std::ostream& out_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace kestrova::prerequisites
