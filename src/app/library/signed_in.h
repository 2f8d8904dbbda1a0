#pragma once
// The refusal of an operation that needs a signed-in account. Two sentences on purpose: the
// online operations say "личный кабинет", as the service client does when the service asks to
// sign in again, so the online window's menus read as one voice; every other feature says
// "Войдите в кабинет".
#include "core/error.h"
#include "core/model.h"

namespace kestrova {

inline constexpr const char* kSignInText = "Войдите в кабинет";
inline constexpr const char* kOnlineSignInText = "Войдите в личный кабинет";

// Ok with an account in `lib`, else "Войдите в кабинет".
inline Status requireSignedIn(const core::Library& lib) {
  if (!lib.account) return Fail(Error::Invalid(kSignInText));
  return Ok();
}

// Ok with an account in `lib`, else "Войдите в личный кабинет" (the online operations).
inline Status requireSignedInOnline(const core::Library& lib) {
  if (!lib.account) return Fail(Error::Invalid(kOnlineSignInText));
  return Ok();
}

}  // namespace kestrova
