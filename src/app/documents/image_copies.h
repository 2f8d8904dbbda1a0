#pragma once
// Marked-up copies of a study's image: the image editor never changes the original, it stores
// each marked picture as a PNG in a folder of copies beside the image ("<name>.edits"), which a
// marker ties to that one image. A copy is a picture and a record; it counts only once both are
// there, so an interrupted save or deletion never shows a half copy.
#include <filesystem>
#include <string>
#include <vector>

#include "app/library/folder_names.h"
#include "app/shell/app.h"
#include "app/shell/reply.h"
#include "core/error.h"
#include "core/json.h"
#include "core/model.h"

namespace kestrova {

inline constexpr const char* kImageEditMarkerName = ".ks-image.json";

// The folder's marker: which image (and which revision of it) the copies belong to.
struct imageEditMarker {
  std::string Attachment;
  std::int64_t FileID = 0;
  std::string Revision;
};

// One saved copy, also the page's view of it.
struct ImageEdit {
  std::string ID;
  std::string Name;
  std::string Created;
  std::string Filename;
};

Json ToJson(const ImageEdit& edit);
Json ToJson(const std::vector<ImageEdit>& edits);

// The picture's file name for a title: unsafe characters replaced, trimmed, at most 70 code
// points, "Снимок" when nothing is left, then "_" + id + ".png".
std::string imageCopyFilename(const std::string& name, const std::string& id);
// The picture of a record inside `folder`, after its id and name checks.
Result<std::filesystem::path> imageEditPath(const std::filesystem::path& folder, const ImageEdit& record);

// The verified folder of copies; with `create` it is made (and its marker written) when missing.
// A missing folder fails with ErrorKind::NotFound, which callers take as no copies.
Result<std::filesystem::path> imageEditsDir(bool create, const core::Study& study);
// The valid copies, oldest first; empty when the folder does not exist.
Result<std::vector<ImageEdit>> imageEdits(const core::Study& study);
// The record "<id>.json" of `folder`, checked to carry that id; `missing` is set instead of
// failing when the record does not exist.
Result<ImageEdit> readImageEdit(const std::filesystem::path& folder, const std::string& id, bool* missing = nullptr);

// Removes the whole verified folder of copies (a study's deletion, before the image goes).
Status removeImageEdits(const core::Study& study);

// Bound operations.
Result<Json> ListImageEdits(App& app, const std::string& key);
Result<Json> SaveImageEdit(App& app, const std::string& token, const std::string& title, const std::string& dataURL);
Result<Json> DeleteImageEdit(App& app, const std::string& token, const std::string& id, bool confirmed);

// Registers ListImageEdits, SaveImageEdit and DeleteImageEdit.
Status RegisterImageEdits(App& app, webview::Bindings& table);

}  // namespace kestrova
