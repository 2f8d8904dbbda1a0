#pragma once
// The image editor's session: the lease of the image it shows and what the page says of the
// editor, so that a close of the main window asks the editor first.
#include <mutex>

#include "app/documents/study_lease.h"

namespace kestrova {

struct imageSession {
  std::mutex mu;        // held through a save or deletion of a copy
  std::mutex renderMu;  // one picture decoded for re-encoding at a time
  studyLease lease;           // mu
  bool dirty = false;       // mu
  bool editorOpen = false;  // mu

  // Under mu: the editor is open or holds an image.
  bool InUse() const { return editorOpen || !lease.Token.empty() || dirty; }
  // Under mu: no editor and no lease, as after a sign-out.
  void Reset() {
    lease = {};
    editorOpen = false;
    dirty = false;
  }
};

}  // namespace kestrova
