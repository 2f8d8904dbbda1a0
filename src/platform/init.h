#pragma once
// Process start-up that every entry of ours (the program, test and helper executables) runs first.

namespace kestrova::platform {

// Installs the local file system into core. Safe to call more than once; later calls change
// nothing (a file system a test installed stays).
void InitProcess();

// Gives back to the system what the process's heap holds freed: after a piece of work that made
// and dropped many small blocks, which the heap would otherwise keep for good. Walks the heap.
void ReturnFreedMemory();

}  // namespace kestrova::platform
