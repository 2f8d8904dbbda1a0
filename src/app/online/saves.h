#pragma once
// Saves of the online viewer's state: where one viewing may save (the folder of the local CT of
// the same file, or the folder a later download of it will use, reserved for it), and the
// configuration carried to the window process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/shell/app.h"
#include "app/online/ct_reservation.h"
#include "app/online/window_request.h"
#include "core/model.h"
#include "core/timestamp.h"
#include <chrono>

namespace kestrova {

inline constexpr const char* kBadSaveText = "Недопустимое сохранение";
inline constexpr const char* kRecordUnconfirmedText = "Запись КТ не подтверждена";
inline constexpr const char* kFileNotInRecordText = "Файл не принадлежит этой записи";

Status validateSaveConfig(const onlineSaveConfig& c);

// None when the token is empty (the viewing cannot be saved).
Result<std::optional<onlineSaveConfig>> onlineSaveTarget(App& app, const std::string& token, const std::string& owner,
                                                         std::int64_t fileId, const core::Record& record);

}  // namespace kestrova

namespace kestrova {

inline constexpr const char* kNoSaveConnectionText = "Нет связи с сервером. Окно оставлено открытым; повторите сохранение";
inline constexpr const char* kBadSaveReplyText = "Некорректный ответ сохранения";
inline constexpr const char* kSaveUnconfirmedText = "Сохранение не подтверждено";
inline constexpr const char* kSaveUnfinishedText = "Сохранение не завершено. Ответьте в окне Romexis и повторите попытку";
inline constexpr const char* kSaveIntegrityText = "Сервер не подтвердил целостность сохранения";
inline constexpr const char* kTooManySavesText = "Слишком много сохранений за одну минуту";
inline constexpr const char* kSaveWriteUnconfirmedText = "Не подтверждена запись XML на диск";
inline constexpr const char* kSaveIndexDamagedText = "Индекс сохранения повреждён";
inline constexpr const char* kSaveOtherCTText = "Сохранение относится к другому КТ";
inline constexpr const char* kBadXMLText = "Некорректный XML";
inline constexpr const char* kXMLChangedText = "Сохранённый XML изменён или повреждён";
inline constexpr const char* kConfirmDeleteSaveText = "Подтвердите удаление сохранения";
inline constexpr const char* kNotOwnSaveCopyText = "Это не отдельная сохранённая копия";
inline constexpr std::size_t kSaveXMLLimit = 2 * 1024 * 1024;

// One index record.
struct onlineSave {
  std::string id;
  std::string owner;
  std::int64_t fileId = 0;
  std::string savedAt;  // RFC 3339 with the local offset of the save
  std::string label;
  std::string path;
  std::string root;
  std::string sha256;
  std::string proof;
};
Json ToJson(const onlineSave& s);

// The `data` of an online-save reply.
struct onlineSaveResponse {
  std::string stage;
  std::string error;
  std::string xml;  // decoded
  std::string sha256;
  std::string proof;
};

// Where the service is reached by the window process, which holds no client of the desktop.
struct onlineSaveService {
  std::string origin;  // "https://host[:port]"
  std::string caFile;
  std::chrono::milliseconds requestLimit{30000};
  std::chrono::milliseconds pollEvery{2000};
};

// configDir/OnlineSaves/<owner>/<file id>.
std::filesystem::path onlineSaveIndex(const std::filesystem::path& configDir, const std::string& owner,
                                      std::int64_t fileId);
// "Сохранение DD.MM.YYYY HH-MM" + (n > 1 ? " (n)" : "") + ".xml", in the time's own offset.
std::string saveFileName(const core::Time& savedAt, int n);
// "Сохранение: DD.MM.YYYY HH:MM" in the computer's local time.
std::string saveLabel(const core::Time& savedAt);

Result<onlineSaveResponse> onlineSaveRequest(const Context& ctx, const onlineSaveService& service,
                                             const std::string& token, const std::string& action);
Status downloadOnlineSave(const Context& ctx, const onlineSaveService& service, const std::filesystem::path& configDir,
                          const onlineSaveConfig& config);
Result<onlineSave> saveXML(const std::filesystem::path& configDir, const core::Time& savedAt,
                           const onlineSaveConfig& config, const onlineSaveResponse& reply);

Result<onlineSave> readOnlineSaveMetadata(const std::filesystem::path& configDir, const std::string& owner,
                                          std::int64_t fileId, const std::string& saveId);
struct savedXML {
  std::string xml;
  onlineSave record;
};
Result<savedXML> readOnlineSave(const std::filesystem::path& configDir, const std::string& owner, std::int64_t fileId,
                                const std::string& saveId);
Status deleteOnlineSave(const std::filesystem::path& configDir, const std::string& owner, std::int64_t fileId,
                        const std::string& saveId, bool confirmed);

// Bound operations.
Result<Json> OnlineSaves(App& app, std::int64_t fileId);
Result<Json> DeleteOnlineSave(App& app, std::int64_t fileId, const std::string& saveId, bool confirmed);
Status RegisterOnlineSaves(App& app, webview::Bindings& table);

}  // namespace kestrova
