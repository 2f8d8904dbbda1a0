#pragma once
// What a viewer start is made of: the image list it reads, its fixed Java command line and the
// checks of the files it runs. Pure or file-only; the opening itself lives in viewer/open.cpp.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrova {

inline constexpr std::string_view kImageListName = "ks-image-list.txt";
inline constexpr std::string_view kControlPathText = "Путь к файлам исследования содержит недопустимые символы";

// True when `text` holds a C0 control character, DEL or (as UTF-8) a C1 control character.
bool hasControlCharacters(std::string_view text);

// The image list's bytes for one DICOM file and its patient text file. A path with a control
// character would break the list's lines and is refused.
Result<std::string> imageListBytes(const std::filesystem::path& dicom, const std::filesystem::path& patient);

struct viewerCommand {
  std::filesystem::path program;  // absolute: home/jre_x64/bin/javaw.exe
  std::vector<std::string> args;  // after the program, passed as they are
  std::filesystem::path workingFolder;
};

// The viewer's fixed command line. A disc launch adds the home to the library path and
// names it as the resource path.
viewerCommand makeViewerCommand(const std::filesystem::path& home, const std::filesystem::path& imageList,
                                int heapMB, bool disc, const std::filesystem::path& workingFolder);

// The launcher and the jar must be regular files reached without links: a link planted in an
// installed version must not make the program start something else.
Status checkViewerFiles(const std::filesystem::path& home);

}  // namespace kestrova
