#pragma once
// Children that a test ends from outside. Under Wine, a child ended while it is still starting
// (before its main runs) can crash Wine's server, and every program of the run then hangs; so
// a test ends only a child that has said that it runs.
#include <chrono>
#include <string>

#include "core/error.h"
#include "platform/child_lines.h"
#include "platform/process.h"

namespace kestrova::test {

// Starts `options` with its output read and waits for its first line, `said` ("running" for the
// platform probe's sleep and tree). A child that ends or says something else fails the start.
inline Result<platform::Process> StartRunning(platform::StartOptions options, const std::string& said = "running",
                                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  options.output = platform::StreamMode::Pipe;
  auto child = platform::Start(options);
  if (!child) return child;
  std::string buffer;
  const auto line = ReadLine(child->Output(), buffer, limit);
  if (line == said) return child;
  // Ended, or still silent after the limit: nothing here is left behind.
  child->Kill();
  (void)child->Wait();
  return Fail("the child " + options.program.string() + " did not say \"" + said + "\" but \"" +
              line.value_or("(nothing)") + "\"");
}

}  // namespace kestrova::test
