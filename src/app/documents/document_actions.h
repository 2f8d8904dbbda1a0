#pragma once
// Saving a record's document (PDF, Word) to a file the user chooses outside the program's
// folders, downloading it into the library first when no local copy exists, and opening it in
// a program the user picks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/shell/app.h"
#include "app/shell/reply.h"
#include "core/context.h"
#include "core/error.h"
#include "core/model.h"
#include "platform/documents.h"
#include "platform/folders.h"

namespace kestrova {

// What the save dialog is asked to show.
struct DocumentSaveDialog {
  std::string title;
  std::filesystem::path folder;
  std::string fileName;
  std::string filterLabel;
  std::string filterPattern;
};
// The chosen path, empty when the user closed the dialog.
using DocumentDialogFunc = std::function<Result<std::filesystem::path>(const DocumentSaveDialog&)>;
using DocumentDownloadFunc = std::function<Result<core::Study>(const Context& deadline, const std::string& owner,
                                                               std::int64_t fileId, const core::Record& record)>;

struct DocumentOptions {
  std::chrono::milliseconds downloadWait{300000};
  std::chrono::milliseconds downloadPoll{100};
  std::chrono::milliseconds recordLimit{30000};
  // The account gate by study key; null: ownStudy (library/sharing.h).
  std::function<Result<core::Study>(App&, const std::string&)> ownStudy;
  // Null: Downloads of the platform.
  std::function<Result<std::filesystem::path>()> downloads;
  // Null: the Open-with choice of the platform.
  std::function<Status(const std::filesystem::path&)> openWith;
};

// ".pdf", ".doc" or ".docx" (lower case) for a document's name, else empty.
std::string documentExtension(const std::string& name);
// The newest present local copy of that service file the signed-in account may use.
std::optional<core::Study> localDocument(std::int64_t recordId, std::int64_t fileId, const core::Library& library);
Status documentOwner(App& app, const std::string& owner);
Result<std::filesystem::path> documentPath(const core::Study& study);
Status checkDocumentDestination(App& app, const std::filesystem::path& path);

using DocumentVerifyFunc = std::function<Status()>;
Status copyDocument(const std::filesystem::path& source, const std::filesystem::path& target,
                    const std::optional<platform::FileInfo>& targetAtChoice, const DocumentVerifyFunc& verify);

Result<core::Study> ensureSavedDocument(App& app, const Context& deadline, const std::string& owner,
                                        std::int64_t fileId, const core::Record& record,
                                        const DocumentOptions& options = {});

Result<Json> saveStudyDocument(App& app, const std::string& key, std::int64_t fileId, std::int64_t recordId,
                               const DocumentDialogFunc& dialog, const DocumentDownloadFunc& download,
                               const DocumentOptions& options = {});
// Bound: the save with the framework's dialog (App::saveFile) and the download queue.
Result<Json> SaveStudyDocument(App& app, const std::string& key, std::int64_t fileId, std::int64_t recordId,
                               const DocumentOptions& options = {});
// Bound: the Open-with choice for the study's document.
Result<Json> OpenStudyDocumentWith(App& app, const std::string& key, const DocumentOptions& options = {});

// Registers SaveStudyDocument and OpenStudyDocumentWith.
Status RegisterDocumentActions(App& app, webview::Bindings& table, DocumentOptions options = {});

}  // namespace kestrova
