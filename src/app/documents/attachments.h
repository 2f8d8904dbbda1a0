#pragma once
// Opening an attachment that the page does not show itself with the program the system
// associates with its type, and the Open-with choice for an image. For an attachment stored as
// a folder the one file to open is chosen here.
#include <filesystem>
#include <functional>
#include <string>

#include "app/shell/app.h"
#include "app/shell/reply.h"
#include "core/error.h"
#include "core/model.h"

namespace kestrova {

// The native open-file dialog in `folder`; empty when the user cancelled.
using AttachmentPickFunc = std::function<Result<std::filesystem::path>(const std::filesystem::path& folder)>;

struct AttachmentOpenOptions {
  // The account gate by study key; null: ownStudy (library/sharing.h).
  std::function<Result<core::Study>(App&, const std::string&)> ownStudy;
  // The shell's open verb; null: platform::OpenPath.
  std::function<Status(const std::filesystem::path&)> openPath;
  // Null: the Open-with choice of the platform.
  std::function<Status(const std::filesystem::path&)> openWith;
  // Null: the framework's open-file dialog (App::openFile).
  AttachmentPickFunc pick;
  // The checked image file of a study; null: refused until the image service exists.
  std::function<Result<std::filesystem::path>(const core::Study&)> studyImagePath;
};

// One of the 17 extensions the system is asked to open (compared in lower case).
bool openableAttachment(const std::string& name);
// The file to open; empty without error when the user cancelled the choice.
Result<std::filesystem::path> attachmentOpenPath(const AttachmentPickFunc& pick, const core::Study& study);

Result<Json> OpenStudyFile(App& app, const std::string& key, const AttachmentOpenOptions& options = {});
Result<Json> OpenStudyImageWith(App& app, const std::string& key, const AttachmentOpenOptions& options = {});

// Registers OpenStudyFile and OpenStudyImageWith.
Status RegisterAttachmentOpen(App& app, webview::Bindings& table, AttachmentOpenOptions options = {});

}  // namespace kestrova
