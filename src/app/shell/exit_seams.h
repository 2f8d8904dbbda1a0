#pragma once
// What the close decision needs of the features and of the main window. Every member is a
// required Seam: the features give theirs whole while App is made, the window gives its own whole
// once it is there.
#include <memory>
#include <string>

#include "core/seam.h"
#include "core/error.h"
#include "core/signals.h"

namespace kestrova {

// Where an update stands for the close decision.
enum class UpdateHold {
  None,       // no update in preparation
  Preparing,  // a preparation runs: the window stays
  HandedOver  // the update helper has taken over: the window goes
};

struct ExitSeams {
  // The image editor is open or holds an image; it is asked to close itself first
  // (image-exit-request).
  Seam<bool()> imageEditorInUse;
  Seam<void()> askImageEditorToClose;
  Seam<UpdateHold()> updateHold;
  // A viewer opening waits for the viewer's window.
  Seam<bool()> openingWaiting;
  // Cancels an opening that waits for the viewer's window; what closes once it has ended, or
  // null when none waits.
  Seam<std::shared_ptr<StopSignal>()> cancelWaitingOpening;
  Seam<Status()> closeViewer;  // the local viewer, without asking again
  Seam<bool()> discActive;
  Seam<void()> cancelDisc;
  Seam<Status()> closeOnline;  // every online window
};

// The main window's side: a native warning titled "Romexis", the framework's quit, the capture
// of the window's placement, and whether its page can answer the exit prompt (not while its
// process has failed).
struct ExitWindow {
  Seam<void(const std::string& text)> warn;
  Seam<void()> quit;
  Seam<void()> remember;
  Seam<bool()> pageAnswers;
};

}  // namespace kestrova
