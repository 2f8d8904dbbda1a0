#pragma once
// The picture file of a local image study: the study the account may use, its image within the
// editor's limits, and a picture's size read from its header.
#include <filesystem>
#include <string>

#include "app/shell/app.h"
#include "core/error.h"
#include "core/image_codec.h"
#include "core/model.h"
#include "platform/documents.h"

namespace kestrova {

// An open picture file of a known size read in pieces, as the decoders ask for them.
class imageFileSource final : public core::ByteSource {
 public:
  imageFileSource(const platform::ReadOnlyFile& file, std::uint64_t size) : file_(file), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const override;

 private:
  const platform::ReadOnlyFile& file_;
  std::uint64_t size_;
};

// The study's image with the editor's limits (size, sides, pixels).
Result<std::filesystem::path> imagePath(const core::Study& study);
// The library study with `key` that the signed-in account may use; never asks the service.
Result<core::Study> localImageStudy(App& app, const std::string& key);
// Width and height from the header of an open picture file.
Result<core::ImageSize> imageFileSize(const platform::ReadOnlyFile& file);

}  // namespace kestrova
