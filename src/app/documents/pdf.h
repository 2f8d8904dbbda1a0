#pragma once
// The document lease: the page gets a one-time address for one local PDF and reads it through
// the asset server's fallback handler, which repeats every check on every request.
#include <functional>
#include <string>

#include "app/documents/pdf_lease.h"
#include "app/shell/app.h"
#include "app/shell/reply.h"
#include "core/error.h"
#include "core/model.h"
#include "platform/documents.h"
#include "webview/webview.h"

namespace kestrova {

inline constexpr const char* kLocalPDFPrefix = "/local-pdf/";
inline constexpr const char* kLocalImagePrefix = "/local-image/";

struct PDFOptions {
  // The account gate by study key; null: ownStudy (library/sharing.h).
  std::function<Result<core::Study>(App&, const std::string&)> ownStudy;
};

// The study's attachment opened as a PDF after its checks, positioned at its start.
Result<platform::ReadOnlyFile> openStudyPDFFile(const core::Study& study);

// Bound: grants the document lease for the local study `key`: {token, url}.
Result<Json> PrepareStudyPDF(App& app, const std::string& key, const PDFOptions& options = {});
// Bound: drops the document lease when `token` is the live one; always ok.
Result<Json> CloseStudyPDF(App& app, const std::string& token);

// The document route of the media handler.
webview::SchemeResponse servePDF(App& app, const webview::SchemeRequest& request);
// The image route (images.cpp).
webview::SchemeResponse serveImage(App& app, const webview::SchemeRequest& request);

// The headers every media answer carries, and the one refusal.
void addMediaHeaders(webview::SchemeResponse& response);
webview::SchemeResponse mediaRefusal();
// `file` answered as seekable content (ranges, conditions, HEAD) of `contentType`, its body
// read from the file while it is sent; an empty `disposition` sends none.
webview::SchemeResponse serveSeekable(const webview::SchemeRequest& request, platform::ReadOnlyFile file,
                                      const platform::FileInfo& info, const std::string& contentType,
                                      const std::string& disposition);

// Registers PrepareStudyPDF and CloseStudyPDF.
Status RegisterPDF(App& app, webview::Bindings& table, PDFOptions options = {});

}  // namespace kestrova
