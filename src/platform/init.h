#pragma once
// Process start-up that every entry of ours (the program, test and helper executables) runs first.

namespace kestrova::platform {

// Installs the local file system into core. Safe to call more than once; later calls change
// nothing (a file system a test installed stays).
void InitProcess();

}  // namespace kestrova::platform
