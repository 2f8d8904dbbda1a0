/*
 * Turns either a shared byte source or an owned string into a COM stream; the string is first
 * wrapped as a byte source, so both go through core::NewSourceStream.
 */
#include "webview/windows/scheme_stream.h"

#include "core/windows/source_stream.h"

namespace kestrova::webview::win {

namespace {

class TextSource final : public core::ByteSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::uint64_t Size() const override { return text_.size(); }
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const override {
    // substr throws for an offset past the end, so such a read gives an empty string.
    if (offset >= text_.size()) return std::string();
    return text_.substr(static_cast<std::size_t>(offset), n);
  }

 private:
  std::string text_;
};

}  // namespace

IStream* NewSourceStream(std::shared_ptr<const core::ByteSource> source, std::uint64_t offset, std::uint64_t length) {
  return core::NewSourceStream(std::move(source), offset, length);
}

IStream* NewTextStream(std::string text) {
  // Taken before the move below, which leaves the size of text unspecified.
  const std::uint64_t n = text.size();
  return core::NewSourceStream(std::make_shared<TextSource>(std::move(text)), 0, n);
}

}  // namespace kestrova::webview::win
