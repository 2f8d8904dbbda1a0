#pragma once
// Shared by the GTK boxes and pickers of this folder.
#include <gtk/gtk.h>

namespace kestrova::platform {

// The first visible top-level window of this process without an owner, as a box's or a picker's
// owner; null when there is none.
GtkWindow* gtkOwnerWindow();

}  // namespace kestrova::platform
