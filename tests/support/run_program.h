#pragma once
// A program of the build run to its end as a user runs it, for the tests of its roles.
#include <chrono>
#include <string>

#include "platform/process.h"

namespace kestrova::test {

struct ProgramAnswer {
  int code = -1;            // -1: it did not end in time and was ended
  std::string errors;       // its standard error
  std::string windowTitle;  // the title of the window it showed, when one was awaited
  std::string windowText;   // Windows: the texts of that window's static controls (a box's message)
};

// Starts `options` with standard error read. With `closeWindow`, waits for the window the program
// shows (a message box), notes its title and text and closes it as a user would; a program that shows none
// in time is ended.
ProgramAnswer RunProgram(platform::StartOptions options, bool closeWindow = false,
                         std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace kestrova::test
