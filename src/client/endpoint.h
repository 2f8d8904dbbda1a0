#pragma once
// The endpoint guard: every request and every download goes only to the service's one host,
// over https, under the desktop API's path prefix.
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::client {

inline constexpr std::string_view kAPIPrefix = "/api/desktop/v1/";

// The parts of an address that the guard looks at.
struct URL {
  std::string scheme;  // lower case; empty for a relative address
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string host;     // host with its port, exactly as written
  std::string rawPath;  // as written
  std::string path;     // percent-decoded
  bool hasQuery = false;
  std::string rawQuery;
  bool hasFragment = false;
};

// Splits an absolute or relative address; a malformed one (control characters, spaces, a bad
// percent escape, a bad port) fails.
Result<URL> ParseURL(std::string_view address);

// `path` as a server resolves it: "." and ".." segments taken away and runs of "/" read as one.
// A trailing "/" stays.
std::string ResolvedPath(std::string_view path);

class Endpoint {
 public:
  // `origin` is "https://host[:port]"; an unusable origin makes every Guard fail.
  explicit Endpoint(std::string_view origin);

  // The absolute address to use for `address`, or "Недопустимый адрес сервера" /
  // "Недопустимый путь API".
  Result<std::string> Guard(std::string_view address) const;

  const std::string& Host() const { return host_; }
  const std::string& Origin() const { return origin_; }

 private:
  std::string host_;
  std::string origin_;  // "https://" + host_, empty when unusable
};

}  // namespace kestrova::client
