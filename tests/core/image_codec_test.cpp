// Sniffing, header sizes, decoding, fitting and PNG encoding of pictures.
#include "core/image_codec.h"

#include <gtest/gtest.h>

#include "support/image_files.h"

namespace kestrova::core {
namespace {

using namespace std::string_literals;

TEST(SniffImageType, Table) {
  struct Case {
    std::string head;
    std::string type;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n rest"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"BM...."s, "image/bmp"},
      {"II*\0abcd"s, "image/tiff"},
      {"MM\0*abcd"s, "image/tiff"},
      {"II*\0abc"s, "application/octet-stream"},  // 7 bytes: too short to count as TIFF
      {"GIF89a"s, "image/gif"},
      {"%PDF-1.4"s, "application/pdf"},
      {"  <html><body>"s, "text/html; charset=utf-8"},
      {"plain words"s, "text/plain; charset=utf-8"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      {""s, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffImageType(c.head), c.type) << c.head;
}

TEST(ReadImageSize, EveryFormat) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"png", test::MakePNG(7, 3)},          {"jpeg", test::MakeJPEG(7, 3)},
      {"bmp", test::MakeBMP(7, 3)},          {"bmp top-down", test::MakeBMP(7, 3, true)},
      {"tiff II", test::MakeTIFF(7, 3)},     {"tiff MM", test::MakeTIFF(7, 3, true)},
      {"png header only", test::PNGHeaderOnly(7, 3)},
  };
  for (const auto& c : cases) {
    auto size = ReadImageSize(StringSource(c.bytes));
    ASSERT_TRUE(size) << c.name << ": " << size.error().Detail();
    EXPECT_EQ(size->width, 7u) << c.name;
    EXPECT_EQ(size->height, 3u) << c.name;
  }
  std::string broken = test::PNGHeaderOnly(7, 3);
  broken[20] = 1;  // the header's checksum no longer agrees
  EXPECT_FALSE(ReadImageSize(StringSource(broken)));
  EXPECT_FALSE(ReadImageSize(StringSource("\xFF\xD8\xFF\xE0\x00"s)));
  EXPECT_FALSE(ReadImageSize(StringSource("not a picture")));
}

TEST(DecodeImage, EveryFormatGivesTheSamePixels) {
  struct Case {
    const char* name;
    std::string bytes;
    bool exact;
  };
  const Case cases[] = {
      {"png", test::MakePNG(5, 4), true},       {"bmp", test::MakeBMP(5, 4), true},
      {"bmp top-down", test::MakeBMP(5, 4, true), true}, {"tiff II", test::MakeTIFF(5, 4), true},
      {"tiff MM", test::MakeTIFF(5, 4, true), true},     {"jpeg", test::MakeJPEG(5, 4), false},
  };
  for (const auto& c : cases) {
    auto p = DecodeImage(c.bytes);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Detail();
    ASSERT_EQ(p->width, 5u) << c.name;
    ASSERT_EQ(p->height, 4u) << c.name;
    if (!c.exact) continue;
    for (std::uint32_t y = 0; y < 4; ++y)
      for (std::uint32_t x = 0; x < 5; ++x) {
        const auto want = test::GradientRGB(x, y);
        const auto* px = &p->rgba[(y * 5 + x) * 4];
        EXPECT_EQ((std::uint32_t(px[0]) << 16 | std::uint32_t(px[1]) << 8 | px[2]), want) << c.name << " " << x << "," << y;
        EXPECT_EQ(px[3], 255) << c.name;
      }
  }
}

TEST(DecodeImage, DamagedPicturesFail) {
  std::string png = test::MakePNG(20, 20);
  png.resize(png.size() - 30);
  std::string bmp = test::MakeBMP(20, 20);
  bmp.resize(100);
  std::string jpeg = test::MakeJPEG(20, 20);
  jpeg.resize(40);
  for (const auto& bytes : {png, bmp, jpeg, test::PNGHeaderOnly(10, 10), std::string("plain text")})
    EXPECT_FALSE(DecodeImage(bytes));
  EXPECT_FALSE(DecodePNG(test::MakeBMP(2, 2)));
}

TEST(FitSize, NeverEnlargesAndKeepsTheProportion) {
  struct Case {
    ImageSize in;
    std::uint32_t maxW, maxH;
    ImageSize out;
  };
  const Case cases[] = {
      {{100, 50}, 240, 160, {100, 50}},   {{4000, 1000}, 240, 160, {240, 60}},
      {{1000, 4000}, 240, 160, {40, 160}}, {{3000, 10}, 240, 160, {240, 1}},
      {{1920, 1080}, 960, 540, {960, 540}}, {{500, 500}, 0, 0, {500, 500}},
  };
  for (const auto& c : cases) {
    const auto got = FitSize(c.in, c.maxW, c.maxH);
    EXPECT_EQ(got.width, c.out.width) << c.in.width << "x" << c.in.height;
    EXPECT_EQ(got.height, c.out.height) << c.in.width << "x" << c.in.height;
  }
}

TEST(EncodePNG, ResampledPictureRoundTrips) {
  Picture flat{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 200)};
  const Picture small = Resample(flat, {3, 2});
  auto png = EncodePNG(small);
  ASSERT_TRUE(png);
  auto back = DecodePNG(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->rgba, small.rgba);
  EXPECT_EQ(back->rgba[0], 200);  // a flat picture stays flat
}

}  // namespace
}  // namespace kestrova::core
