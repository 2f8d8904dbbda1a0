#pragma once
// The document lease the page reads one local PDF through, and the lock that keeps the saves of
// documents apart.
#include <mutex>

#include "app/shell/app.h"

namespace kestrova {

struct pdfSession {
  std::mutex mu;
  pdfLease lease;  // mu
  core::NamedMutex saveMu{locktext::kDocumentSaveBusy};  // one document save at a time
};

}  // namespace kestrova
