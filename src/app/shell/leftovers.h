#pragma once
// What a killed process of the program leaves behind and no later step would remove: temporary
// files of whole-file writes and online-window requests in the configuration folder, import work
// folders in a data folder's ".tmp", and an image's folder of copies made without its marker. Swept
// at start; only what its name and place prove to be the program's own is touched.
#include <chrono>
#include <filesystem>

#include "core/model.h"

namespace kestrova {

// A file of the configuration folder is left over only this long after its last change: another
// process of the program (an update helper, an online window) may still be writing or reading it.
inline constexpr std::chrono::minutes kLeftoverAge{10};

void sweepLeftovers(const std::filesystem::path& configDir, const core::Library& library,
                    std::chrono::system_clock::time_point now);

}  // namespace kestrova
