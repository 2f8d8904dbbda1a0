/*
 * Finds the local study an account may use and opens its image only within the editor's limits.
 * imagePath runs its checks from cheap to costly: file size, then dimensions, then whether the
 * compression can be decoded. Sizes are read through imageFileSource, which fetches pieces of the
 * file on demand.
 */
#include "app/documents/image_files.h"

#include <algorithm>

#include "app/library/sharing.h"
#include "core/study_image.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

}  // namespace

Result<std::string> imageFileSource::ReadAt(std::uint64_t offset, std::size_t n) const {
  // With size 100, a read of 50 at offset 90 is cut to 10 bytes, and one at offset 100 gives an
  // empty string. Testing the offset first keeps the subtraction from wrapping.
  if (offset >= size_) return std::string();
  return file_.ReadAt(offset, static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset)));
}

Result<core::ImageSize> imageFileSize(const platform::ReadOnlyFile& file) {
  auto info = file.Info();
  if (!info) return Fail(std::move(info.error()));
  return core::ReadImageSize(imageFileSource(file, info->size));
}

Result<fs::path> imagePath(const core::Study& study) {
  auto path = core::StudyImagePath(study);
  if (!path) return Fail(std::move(path.error()));
  auto file = platform::ReadOnlyFile::Open(*path);
  if (!file) return Fail(std::move(file.error()));
  auto info = file->Info();
  if (!info || info->size > core::kImageEditorMaxBytes)
    return Fail(Error("Снимок слишком большой для встроенного редактора (до 48 МБ)"));
  // The source only refers to the open file, so `file` must outlive it.
  const imageFileSource source(*file, info->size);
  auto size = core::ReadImageSize(source);
  if (!size || !core::EditorImageSize(size->width, size->height))
    return Fail(Error("Неподдерживаемый снимок: максимум 32 мегапикселя и 16000 пикселей по стороне. "
                      "Используйте внешнюю программу"));
  // A picture whose pixels no decoder reads would open an editor that cannot draw it.
  if (auto readable = core::CheckImageCompression(source); !readable) return Fail(readable.error());
  return *path;
}

// An unknown key, a study of another account and no sign-in give the same error, so the answer
// does not tell them apart.
Result<core::Study> localImageStudy(App& app, const std::string& key) {
  const core::Library library = app.Store().Snapshot();
  if (library.account)
    for (const auto& s : library.studies)
      if (s.key == key && studyAccessible(library.account, s)) return s;
  return Fail(Error("Изображение недоступно этому аккаунту"));
}

}  // namespace kestrova
