#pragma once
// Data protection for the current user (what the stored sign-in is kept under): only the same
// user can recover the data. On Linux: AES-256-GCM with a random key that lives in the user's
// Secret Service keyring; without a reachable keyring nothing is protected or recovered, and the
// data is never stored in the clear instead. On Windows: the system's data protection for the
// current user (CryptProtectData).
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::platform {

inline constexpr std::string_view kEmptyProtectedText = "Пустое защищаемое значение";
inline constexpr std::string_view kNoKeyringText =
    "Хранилище паролей пользователя недоступно, поэтому защищённые данные нельзя сохранить или прочитать";
inline constexpr std::string_view kTooLargeProtectedText = "Слишком большое защищаемое значение";
inline constexpr std::string_view kProtectFailedText = "Не удалось защитить данные";
// The largest value protected or recovered.
inline constexpr std::size_t kMaxProtectedSize = std::size_t{1} << 30;
inline constexpr std::string_view kDamagedProtectedText =
    "Защищённые данные повреждены или сохранены другим пользователем";

// With `protect` the sealed form of `data`, without it the data back from its sealed form.
// Empty input fails with "Пустое защищаемое значение".
Result<std::string> Transform(std::string_view data, bool protect);

// The system's side of Transform, one file per system, given data of an allowed size.
namespace detail {
Result<std::string> systemTransform(std::string_view data, bool protect);
}  // namespace detail

}  // namespace kestrova::platform
