#pragma once
// The CT folder of a file not downloaded yet, reserved at an online launch so that the viewing's
// saves land where the CT will; and the merge of the later download into that folder, which
// leaves the saves alone and can be resumed after an interruption.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/library/markers.h"
#include "core/error.h"
#include "core/model.h"

namespace kestrova {

inline constexpr const char* kReservationMarker = ".ks-online-saves.json";

inline constexpr const char* kBadCTFolderText = "Недопустимая папка КТ";
inline constexpr const char* kCTFolderTakenText = "Папка КТ уже занята. Обновите карточку и повторите открытие";
inline constexpr const char* kSavesFolderUnconfirmedText = "Папка сохранений не подтверждена";
inline constexpr const char* kStagedCTUnconfirmedText = "Подготовленная копия КТ не подтверждена";
inline constexpr const char* kOtherMergeText = "В папке уже подготавливается другая копия КТ";
inline constexpr const char* kCTFolderHasOtherFilesText = "В папке КТ есть другие файлы; они не перезаписаны";
inline constexpr const char* kReservedNameInArchiveText = "Архив содержит служебное имя сохранений";
inline constexpr const char* kBadCTPathText = "Некорректный путь КТ";
inline constexpr const char* kCTFileDiffersText = "Файл в папке КТ отличается; существующие данные не перезаписаны";
inline constexpr const char* kCTFileChangedText = "Файл КТ изменён во время загрузки";

// The folder's reservation marker names exactly this owner, record and file.
bool reservedOnlineCT(const std::filesystem::path& folder, const std::string& owner, std::int64_t recordId,
                      std::int64_t fileId);
// The job's CT folder is reserved for the job's owner, record and file.
bool reservedOnlineCT(const core::Job& job);
// Creates the folder with its marker; an empty or missing folder only, or one already reserved
// for the same values.
Status reserveOnlineCT(const std::filesystem::path& folder, const std::string& owner, std::int64_t recordId,
                       std::int64_t fileId);

// The record folder that holds a CT folder reserved for the job's owner and record; empty when none.
std::string reservedOnlineRecordFolder(const core::Job& job);

// Both files read and have the same SHA-256.
bool sameCTFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Moves the staged CT into its reserved folder beside the saves, the ownership marker last.
Status commitCTWithOnlineSaves(const std::filesystem::path& stage, const core::Job& job);

}  // namespace kestrova
