#pragma once
// The downloaded installer must carry a valid signature of Microsoft.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::prerequisites {

inline constexpr std::string_view kMicrosoftPublisher = "Microsoft Corporation";

// The signer of a verified file, as platform::AuthenticodeSigner answers it.
using signerFunc = std::function<Result<std::string>(const std::filesystem::path&)>;

// The signature verifies and its first signer is exactly "Microsoft Corporation"; the failure's
// text is the reason alone.
Status verifyMicrosoft(const std::filesystem::path& file, const signerFunc& signer);
Status verifyMicrosoft(const std::filesystem::path& file);

}  // namespace kestrova::prerequisites
