#pragma once
// JSON with keys kept in the order they were written.
#include <nlohmann/json.hpp>

namespace kestrova::core {
using Json = nlohmann::ordered_json;
}

namespace kestrova {
using core::Json;
}
