/*
 * Builds what a viewer start needs: the text of the image list, the Java command line and a check
 * of the two files it runs. Nothing here starts a process or writes a file.
 */
#include "app/viewer/launch.h"

#include <fmt/format.h>

#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"

namespace kestrova {

namespace fs = std::filesystem;

// C1 characters take two bytes in UTF-8, 0xC2 and then 0x80 to 0x9F. So C2 85 is refused, while C2
// A0, a no-break space, passes.
bool hasControlCharacters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

Result<std::string> imageListBytes(const fs::path& dicom, const fs::path& patient) {
  const std::string d = core::Utf8Of(dicom), p = core::Utf8Of(patient);
  if (hasControlCharacters(d) || hasControlCharacters(p)) return Fail(Error::Invalid(std::string(kControlPathText)));
  // The list is line-based with CRLF ends and begins with the UTF-8 byte order mark.
  return fmt::format("\xEF\xBB\xBF[Image]\r\nIMAGE_NAME={}\r\nIMAGE_TEXT={}\r\nIMAGE_OPEN_TYPE=3D\r\n[ImageEnd]\r\n", d, p);
}

viewerCommand makeViewerCommand(const fs::path& home, const fs::path& imageList, int heapMB, bool disc,
                                const fs::path& workingFolder) {
  viewerCommand c;
  c.program = home / core::PathFromUtf8("jre_x64") / core::PathFromUtf8("bin") / core::PathFromUtf8("javaw.exe");
  c.workingFolder = workingFolder;
  // A heapMB of 4096 gives -Xmx4096m. Without a disc the second library folder is ".", which Java
  // resolves against the process's working folder.
  c.args = {
      fmt::format("-Xmx{}m", heapMB),
      "-Djogamp.gluegen.UseTempJarCache=false",
      "-Dsun.java2d.d3d=true",
      "-Djava.library.path=" + core::Utf8Of(home / core::PathFromUtf8("lib64")) + ";" +
          (disc ? core::Utf8Of(home) : std::string(".")),
      "-jar",
      core::Utf8Of(home / core::PathFromUtf8("RomexisViewer.jar")),
      "language:ru",
      "altimagepath*" + core::Utf8Of(imageList),
  };
  if (disc) c.args.push_back("altresourcepath=" + core::Utf8Of(home));
  return c;
}

Status checkViewerFiles(const fs::path& home) {
  for (const fs::path& file :
       {home / core::PathFromUtf8("jre_x64") / core::PathFromUtf8("bin") / core::PathFromUtf8("javaw.exe"),
        home / core::PathFromUtf8("RomexisViewer.jar")}) {
    // Links are ruled out along the path first; the status check below then refuses a missing file
    // or a directory.
    if (auto ok = core::NoLinks(file); !ok) return ok;
    auto st = core::Fs().EntryStatus(file);
    if (!st) return Fail(st.error());
    if (!st->exists || st->isDir || st->isSymlink || st->isReparse)
      return Fail(Error::NotFound("Файлы Romexis не найдены. Переустановите эту версию"));
  }
  return Ok();
}

}  // namespace kestrova
