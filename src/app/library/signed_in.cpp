/*
 * Turns a library that has no account into an Invalid error.
 */
#include "app/library/signed_in.h"

namespace kestrova {

Status requireSignedIn(const core::Library& lib) {
  if (!lib.account) return Fail(Error::Invalid(kSignInText));
  return Ok();
}

// Tests the same account field as requireSignedIn; only the text differs.
Status requireSignedInOnline(const core::Library& lib) {
  if (!lib.account) return Fail(Error::Invalid(kOnlineSignInText));
  return Ok();
}

}  // namespace kestrova
