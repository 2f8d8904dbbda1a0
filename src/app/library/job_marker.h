#pragma once
// The bytes of a job's marker (.ks-job.json), apart from the marker rules so that they can be
// read on their own.
#include <string_view>

#include "core/error.h"
#include "core/model.h"

namespace kestrova {

// Fails when the bytes are not a JSON object.
Result<core::Job> DecodeJobMarker(std::string_view bytes);

}  // namespace kestrova
