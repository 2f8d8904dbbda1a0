// Which study files count as a single image.
#include "core/study_image.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/image_files.h"
#include "support/temp_dir.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(StudyImagePath, Table) {
  test::TempDir dir;
  struct Case {
    std::string attachment;
    std::string bytes;  // the file written under that name (none when empty)
    std::string error;  // empty: accepted
  };
  const std::string png = test::MakePNG(2, 2);
  // The suffix s on the short.tif bytes keeps the zero byte, which a plain literal would end at.
  // Those bytes open with a valid little-endian TIFF signature and are still refused, so a right
  // signature alone does not pass.
  const Case cases[] = {
      {"scan.png", png, ""},
      {"Скан.JPEG", test::MakeJPEG(2, 2), ""},
      {"scan.jpg", test::MakeJPEG(2, 2), ""},
      {"scan.bmp", test::MakeBMP(2, 2), ""},
      {"scan.tif", test::MakeTIFF(2, 2), ""},
      {"scan.TIFF", test::MakeTIFF(2, 2, true), ""},
      {"scan.JPG", png, "Содержимое файла не соответствует формату изображения"},
      {"short.tif", "II*\0abc"s, "Содержимое файла не соответствует формату изображения"},
      {"scan.gif", "GIF89a", "Этот формат нельзя открыть как изображение"},
      {"scan", png, "Этот формат нельзя открыть как изображение"},
      {"", "", "Файл не является отдельным изображением"},
      {"sub/scan.png", "", "Файл не является отдельным изображением"},
      {"c:scan.png", "", "Файл не является отдельным изображением"},
      {"..", "", "Файл не является отдельным изображением"},
      {"missing.png", "", "Изображение недоступно. Проверьте диск"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder for each row keeps scan.jpg and scan.JPG apart where file names ignore case.
    const fs::path folder = dir / std::to_string(n++);
    fs::create_directories(folder);
    const fs::path file = folder / PathFromUtf8(c.attachment);
    // Rows without bytes leave the folder empty. So missing.png gets the message about the disk,
    // while sub/scan.png, just as absent, is refused for its name. The temporary stream closes at
    // the end of the statement, so the bytes are on disk before StudyImagePath looks.
    if (!c.bytes.empty()) std::ofstream(file, std::ios::binary) << c.bytes;
    Study s;
    s.path = Utf8Of(folder);
    s.attachment = c.attachment;
    auto got = StudyImagePath(s);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.attachment << ": " << got.error().Detail();
      EXPECT_EQ(*got, file);
    } else {
      ASSERT_FALSE(got) << c.attachment;
      EXPECT_EQ(got.error().Message(), c.error) << c.attachment;
    }
  }
}

TEST(StudyImagePath, FoldersAndLinksAreRefused) {
  test::TempDir dir;
  fs::create_directories(dir / "a" / "scan.png");
  fs::create_directories(dir / "b");
  // The link's target is a real PNG, so the refusal further down can only come from the link
  // itself.
  std::ofstream(dir / "real.png", std::ios::binary) << test::MakePNG(1, 1);
  if (!test::CanMakeSymlinks(dir.Path()))
    GTEST_SKIP() << "symbolic links cannot be made here (Windows needs a privilege, Wine makes none)";
  fs::create_symlink(dir / "real.png", dir / "b" / "scan.png");
  Study s;
  s.attachment = "scan.png";
  s.path = Utf8Of(dir / "a");
  auto folder = StudyImagePath(s);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "Изображение недоступно");
  s.path = Utf8Of(dir / "b");
  EXPECT_FALSE(StudyImagePath(s));
}

// Side and area are limited separately. 16000 by 2000 is 32 million pixels and passes; 16001 by 10
// is tiny but one pixel too long; 6000 by 6000 has short sides but too large an area.
TEST(EditorImageSize, Limits) {
  EXPECT_TRUE(EditorImageSize(16000, 2000));
  EXPECT_TRUE(EditorImageSize(1, 1));
  EXPECT_FALSE(EditorImageSize(16001, 10));
  EXPECT_FALSE(EditorImageSize(6000, 6000));  // 36 megapixels
  EXPECT_FALSE(EditorImageSize(0, 10));
}

}  // namespace
}  // namespace kestrova::core
