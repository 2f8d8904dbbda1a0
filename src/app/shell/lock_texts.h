#pragma once
// Every refusal text of App's named locks, in one place; operations that refuse with other
// words for the same lock pass these to Try.
namespace kestrova::locktext {

inline constexpr const char* kAuthBusy = "Дождитесь завершения входа или выхода";
inline constexpr const char* kDocumentSaveBusy = "Дождитесь завершения сохранения документа";
inline constexpr const char* kUpdateCheckBusy = "Обновление уже проверяется или устанавливается";
inline constexpr const char* kUpdateStartBusy = "Обновление уже выполняется";

// The file-operations lock.
inline constexpr const char* kDownloadShared = "Дождитесь завершения выхода или обновления программы";
inline constexpr const char* kLogoutExclusive = "Дождитесь проверки файла перед выходом";
inline constexpr const char* kUpdateExclusive = "Дождитесь проверки загрузки";
inline constexpr const char* kFileOpsExclusive = "Дождитесь завершения операции с файлами";
inline constexpr const char* kDeleteExclusive = "Дождитесь проверки файла перед удалением";

// The local-open lock.
inline constexpr const char* kLocalOpenBusy = "Дождитесь завершения текущего открытия";
inline constexpr const char* kLocalOpenBusyReason = "local_open_busy";
inline constexpr const char* kSaveDialogBusy = "Дождитесь завершения открытия файла";

// The viewer-process lock.
inline constexpr const char* kViewerStartBusy = "Дождитесь завершения управления Romexis";
inline constexpr const char* kViewerControlBusy = "Запуск или завершение Romexis уже выполняется";

}  // namespace kestrova::locktext
