#pragma once
// The online viewer's start address from the service: the check that it leads only to the
// service's /start page, and what identifies the viewing it opens. Pure, so that the online
// window, the launch and the invitations share one rule.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova {

// An https address on exactly the service's host (with its port when it has one) at "/start",
// without user information or fragment, with a non-empty first `ticket`.
bool validOnlineURL(std::string_view address, std::string_view serviceHost);

// What identifies an open viewing later: all empty or 0 when the address or owner is refused.
struct onlineIdentityParts {
  std::string owner;
  std::int64_t fileId = 0;
  std::string entry;
};
onlineIdentityParts onlineIdentity(std::string_view address, std::string_view owner, std::string_view serviceHost);

}  // namespace kestrova
