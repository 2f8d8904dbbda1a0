#pragma once
// Setting this process's environment for its children and its own later reads, on both systems.
#include <string>

namespace kestrova::test {

// `value` (UTF-8) as the variable `name`; an empty value removes it.
void SetEnvironment(const std::string& name, const std::string& value);

}  // namespace kestrova::test
