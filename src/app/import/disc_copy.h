#pragma once
// Copying a scanned disc CT into the library as an imported study: the duplicate check by
// size and SHA-256, the stage under the data folder's work area, the worker's copy, and the
// import's commit. Runs as the disc operation "copying".
#include <filesystem>
#include <optional>
#include <string>

#include "app/shell/app.h"
#include "app/import/imported_study.h"
#include "core/model.h"
#include "optical/protocol.h"

namespace kestrova {

inline constexpr const char* kDiscCopyBadLibraryText = "Некорректная папка библиотеки";
inline constexpr const char* kDiscNoVolumeText = "Не найден объёмный DICOM";
inline constexpr const char* kDiscUncheckedText = "Не удалось проверить содержимое КТ";
inline constexpr const char* kDiscNoSpaceText = "Недостаточно места для копирования КТ";
inline constexpr const char* kDiscChangedText = "Содержимое КТ изменилось после проверки. Копия не добавлена";
inline constexpr std::uint64_t kDiscSpareBytes = std::uint64_t{2} << 30;

// Bound: starts the copy; the outcome arrives through `disc-state`.
Result<Json> CopyDisc(App& app, const std::string& studyID, const std::string& name, const std::string& birth);
Status RegisterDiscCopy(App& app, webview::Bindings& table);

struct discDuplicate {
  std::string digest;                  // empty when nothing had to be compared
  std::optional<core::Study> existing;  // the library's identical CT
};
// A new stage "disc-<id>" in the work area `tmp` with its owner's marker; none on failure.
Result<std::filesystem::path> createDiscStage(const std::filesystem::path& tmp, const std::string& owner);
Result<discDuplicate> checkDiscDuplicate(App& app, const Context& ctx, const std::string& id,
                                         const core::Library& snapshot, optical::Request request,
                                         const discRecord& record);
Result<core::Study> copyDisc(App& app, const Context& ctx, const std::string& id, const core::Library& snapshot,
                             optical::Request request, const discRecord& record);

}  // namespace kestrova
