/*
 * Accepts a study's attachment as a picture only after checks on its name, its place, its file
 * kind and its first bytes, in that order, so nothing is opened before the path has passed. The
 * first check that fails ends the call with its own message. A second, independent test tells
 * whether given dimensions fit the editor.
 */
#include "core/study_image.h"

#include <fstream>
#include <system_error>

#include "core/files.h"
#include "core/image_codec.h"
#include "core/paths.h"

namespace kestrova::core {
namespace fs = std::filesystem;

std::string ImageTypeForName(std::string_view name) {
  const std::string ext = LowerExtension(name);
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  return {};
}

Result<fs::path> StudyImagePath(const Study& study) {
  const std::string& name = study.attachment;
  // The last test catches what the character list misses: a name that the path type splits or
  // changes does not come back equal to itself.
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos || name == "." || name == ".." ||
      Utf8Of(PathFromUtf8(name).filename()) != name)
    return Fail(Error("Файл не является отдельным изображением"));
  const std::string type = ImageTypeForName(name);
  if (type.empty()) return Fail(Error("Этот формат нельзя открыть как изображение"));
  const fs::path file = PathFromUtf8(study.path) / PathFromUtf8(name);
  if (study.path.empty() || !Within(PathFromUtf8(study.path), file)) return Fail(Error("Недопустимый путь изображения"));
  if (auto st = NoLinks(file); !st) return Fail(std::move(st.error()));
  // The type is asked before opening: opening a pipe for reading would wait for a writer.
  std::error_code ec;
  // symlink_status reports on the entry itself, so a link is not taken for the regular file it
  // points to.
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::exists(status)) return Fail(Error("Изображение недоступно. Проверьте диск"));
  if (!fs::is_regular_file(status)) return Fail(Error("Изображение недоступно"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(Error("Изображение недоступно. Проверьте диск"));
  // A file shorter than 512 bytes sets eof and fail but not bad, so it passes, and head shrinks to
  // what was read.
  std::string head(512, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return Fail(Error("Изображение недоступно. Проверьте диск"));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (SniffImageType(head) != type) return Fail(Error("Содержимое файла не соответствует формату изображения"));
  return file;
}

bool EditorImageSize(std::uint64_t width, std::uint64_t height) {
  // The sides are bounded first, so the product is at most 256,000,000 and cannot overflow. 8000 x
  // 4000 just passes; 8000 x 4001 does not.
  return width >= 1 && height >= 1 && width <= kImageEditorMaxSide && height <= kImageEditorMaxSide &&
         width * height <= kImageEditorMaxPixels;
}

}  // namespace kestrova::core
