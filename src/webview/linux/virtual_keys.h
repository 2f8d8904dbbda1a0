#pragma once
// GTK's key values as the virtual-key codes the host's accelerator hook speaks of.

namespace kestrova::webview {

// The virtual-key code of GDK key value `keyval` (F11 0xffc8 gives 122, "a" and "A" give 65);
// 0 for a key without one.
unsigned VirtualKeyOf(unsigned keyval);

}  // namespace kestrova::webview
