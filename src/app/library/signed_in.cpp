#include "app/library/signed_in.h"

namespace kestrova {

Status requireSignedIn(const core::Library& lib) {
  if (!lib.account) return Fail(Error::Invalid("Войдите в кабинет"));
  return Ok();
}

Status requireSignedInOnline(const core::Library& lib) {
  if (!lib.account) return Fail(Error::Invalid("Войдите в личный кабинет"));
  return Ok();
}

}  // namespace kestrova
