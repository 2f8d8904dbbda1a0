#pragma once
// The document lease the page reads one local PDF through, and the lock that keeps the saves of
// documents apart.
#include <mutex>

#include "app/documents/study_lease.h"
#include "app/shell/lock_texts.h"
#include "core/locks.h"

namespace kestrova {

struct pdfSession {
  std::mutex mu;
  studyLease lease;  // mu
  core::NamedMutex saveMu{locktext::kDocumentSaveBusy};  // one document save at a time
};

}  // namespace kestrova
