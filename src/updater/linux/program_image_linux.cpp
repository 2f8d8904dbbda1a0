// Linux builds are ELF files and carry no Windows version resource: the build record's product
// and version stand in for it.
#include "updater/program_file.h"
#include "updater/versions.h"

namespace kestrova::updater::detail {

Status checkNativeImage(std::string_view bytes) { return CheckELFImage(bytes); }

Result<VersionStrings> readVersionStrings(const std::filesystem::path&, std::string_view bytes) {
  auto version = recordField(bytes, "version");
  if (!version) return Fail(Error::Invalid(kVersionUnreadableText));
  auto product = recordField(bytes, "product");
  if (!product) return Fail(Error::Invalid(kProgramFactsMissingText));
  VersionStrings s;
  if (!product->empty() && product->size() <= 4096) s.productName = *product;
  if (auto w = WindowsVersion(*version)) s.fileVersion = *w;
  return s;
}

}  // namespace kestrova::updater::detail
