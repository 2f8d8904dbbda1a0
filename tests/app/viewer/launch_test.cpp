/*
 * Checks the pure steps that come before a viewer is started: the text of the image list, the
 * command line, and the test of the viewer's files on disk. Nothing is launched here. The command
 * line names an image list by path, and the list in turn names the CT and its patient text. Paths
 * in the first two groups are plain text and need not exist, while the last group builds a real
 * folder.
 */
#include "app/viewer/launch.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/romexis.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(ImageList, Bytes) {
  auto got = imageListBytes("/data/Иванов/ct.dcm", "/data/Иванов/patient.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "\xEF\xBB\xBF[Image]\r\nIMAGE_NAME=/data/Иванов/ct.dcm\r\nIMAGE_TEXT=/data/Иванов/patient.txt\r\n"
            "IMAGE_OPEN_TYPE=3D\r\n[ImageEnd]\r\n");
}

TEST(ImageList, ControlCharactersRefused) {
  // The list is line based, so the first path would add a second IMAGE_NAME line. The last two are
  // DEL and U+0085, a control character that takes two bytes in UTF-8, so a check for bytes below
  // 0x20 would miss both.
  const char* bad[] = {"/d/a\r\nIMAGE_NAME=/x.dcm", "/d/a\nb", "/d/\ta", "/d/\x7F", "/d/\xC2\x85"};
  for (const char* p : bad) {
    auto got = imageListBytes(p, "/d/p.txt");
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().Message(), kControlPathText);
    // The same text is refused as the second path too.
    EXPECT_FALSE(imageListBytes("/d/ct.dcm", p)) << p;
  }
  EXPECT_TRUE(imageListBytes("/d/\xC2\xA0 ё.dcm", "/d/p.txt"));  // a no-break space is fine
}

TEST(ViewerCommand, LibraryAndDiscForms) {
  const fs::path home = "/v/6.4.7/RomexisViewer";
  // 3 GiB of memory gives a heap of 1536 MB, which is half.
  const auto lib = makeViewerCommand(home, "/s/ks-image-list.txt", platform::HeapBudgetMB(3ull << 30), false, home);
  EXPECT_EQ(lib.program, fs::path("/v/6.4.7/RomexisViewer/jre_x64/bin/javaw.exe"));
  EXPECT_EQ(lib.workingFolder, home);
  EXPECT_EQ(lib.args, (Args{"-Xmx1536m", "-Djogamp.gluegen.UseTempJarCache=false", "-Dsun.java2d.d3d=true",
                            "-Djava.library.path=/v/6.4.7/RomexisViewer/lib64;.", "-jar",
                            "/v/6.4.7/RomexisViewer/RomexisViewer.jar", "language:ru",
                            "altimagepath*/s/ks-image-list.txt"}));
  // Half of 40 GiB would be 20480 MB, but the budget stops at 8192. The working folder is no
  // longer the viewer's home, so the library path names home in full instead of ".", and
  // altresourcepath is added at the end.
  const auto disc = makeViewerCommand(home, "/l/ks-image-list.txt", platform::HeapBudgetMB(40ull << 30), true, "/l");
  EXPECT_EQ(disc.workingFolder, fs::path("/l"));
  EXPECT_EQ(disc.args, (Args{"-Xmx8192m", "-Djogamp.gluegen.UseTempJarCache=false", "-Dsun.java2d.d3d=true",
                             "-Djava.library.path=/v/6.4.7/RomexisViewer/lib64;/v/6.4.7/RomexisViewer", "-jar",
                             "/v/6.4.7/RomexisViewer/RomexisViewer.jar", "language:ru",
                             "altimagepath*/l/ks-image-list.txt", "altresourcepath=/v/6.4.7/RomexisViewer"}));
  // The started viewer is recognised by its own command line.
  Args argv = lib.args;
  // The arguments leave out the program, while a process's command line begins with it.
  argv.insert(argv.begin(), lib.program.string());
  EXPECT_TRUE(platform::matchesRomexis(lib.program.string(), argv, {"/v"}));
}

TEST(ViewerFiles, LinksAndMissingFilesRefused) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / "jre_x64" / "bin");
  std::ofstream(home / "RomexisViewer.jar") << "jar";
  // A real file for the links to point at, so a refusal below is due to the link and not to a
  // missing target.
  std::ofstream(dir / "other") << "x";
  EXPECT_FALSE(checkViewerFiles(home));  // no launcher
  fs::create_symlink(dir / "other", home / "jre_x64" / "bin" / "javaw.exe");
  EXPECT_FALSE(checkViewerFiles(home));  // a link
  // The link has to go first: writing through it would change "other" and leave the link in place.
  fs::remove(home / "jre_x64" / "bin" / "javaw.exe");
  std::ofstream(home / "jre_x64" / "bin" / "javaw.exe") << "exe";
  EXPECT_TRUE(checkViewerFiles(home));
  fs::remove(home / "RomexisViewer.jar");
  fs::create_symlink(dir / "other", home / "RomexisViewer.jar");
  EXPECT_FALSE(checkViewerFiles(home));
}

}  // namespace
}  // namespace kestrova
