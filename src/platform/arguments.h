#pragma once
// The program's command line as UTF-8 text. Windows hands a narrow main() its arguments in the
// ANSI code page (a Cyrillic path arrives as "???"), so every entry that takes a path or a user's
// text from the command line reads it here; the Windows side reads the wide command line instead.
#include <string>
#include <vector>

namespace kestrova::platform {

// The arguments after the program's own path, in order, as UTF-8. `argc` and `argv` are main()'s.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace kestrova::platform
