#include "client/http.h"

namespace kestrova::client {

Error StalledError() {
  return Error("Сервер перестал передавать данные", ErrorKind::Deadline).WithReason("stalled");
}

Error HeaderTimeoutError() {
  return Error("Сервер не ответил вовремя", ErrorKind::Network).WithReason("timeout");
}

}  // namespace kestrova::client
