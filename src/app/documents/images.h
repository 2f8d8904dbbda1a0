#pragma once
// The image lease: the page's image editor and gallery load a study's image and its saved copies
// through the media handler (original, copies, thumbnails, conversions of BMP and TIFF), the card
// previews an image as a small PNG, and the page tells which state the editor is in, so that a
// close of the main window asks the editor first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "app/documents/image_files.h"
#include "app/documents/image_session.h"
#include "app/shell/app.h"
#include "app/shell/reply.h"
#include "core/error.h"
#include "core/image_codec.h"
#include "core/model.h"
#include "platform/documents.h"
#include "webview/webview.h"

namespace kestrova {

inline constexpr std::uint32_t kThumbnailWidth = 240, kThumbnailHeight = 160;
inline constexpr std::uint32_t kCardPreviewWidth = 960, kCardPreviewHeight = 540;

struct ImageOptions {
  // The account gate by study key; null: ownStudy (library/sharing.h).
  std::function<Result<core::Study>(App&, const std::string&)> ownStudy;
  // Captures the main window's placement before the editor opens; null: rememberMainWindow.
  std::function<void(App&)> rememberMainWindow;
};

// Decodes a picture read from `picture` as the decoder needs it, fits it into maxW × maxH when
// both are positive (never enlarging) and encodes it as PNG.
Result<std::string> encodeImagePNG(const core::ByteSource& picture, std::uint32_t maxW, std::uint32_t maxH);

// Bound operations.
Result<Json> PrepareStudyImage(App& app, const std::string& key, const ImageOptions& options = {});
Result<Json> CloseStudyImage(App& app, const std::string& token);
Result<Json> SetImageEditorOpen(App& app, bool open, const ImageOptions& options = {});
Result<Json> SetImageEditorDirty(App& app, const std::string& token, bool dirty);
Result<Json> StudyImagePreview(App& app, const std::string& key);

// Registers PrepareStudyImage, CloseStudyImage, SetImageEditorOpen, SetImageEditorDirty and
// StudyImagePreview.
Status RegisterImages(App& app, webview::Bindings& table, ImageOptions options = {});

}  // namespace kestrova
