// Sniffing, header sizes, decoding, fitting and PNG encoding of pictures.
#include "core/image_codec.h"

#include <algorithm>
#include <cstdlib>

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

// A header may say 0 for a side (a JPEG leaves its height to a later marker); no picture has it,
// and the fit rule downstream divides by the sides.
TEST(ReadImageSize, ZeroSideIsUnreadable) {
  std::string jpegNoWidth = test::MakeJPEG(7, 3);
  const std::size_t sof = jpegNoWidth.find("\xFF\xC0"s);
  ASSERT_NE(sof, std::string::npos);
  jpegNoWidth[sof + 7] = jpegNoWidth[sof + 8] = 0;  // the frame's width
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"png width", test::PNGHeaderOnly(0, 3), "Не удалось прочитать изображение PNG"},
      {"png height", test::PNGHeaderOnly(7, 0), "Не удалось прочитать изображение PNG"},
      {"jpeg width", jpegNoWidth, "Не удалось прочитать изображение JPEG"},
  };
  for (const auto& c : cases) {
    auto size = ReadImageSize(StringSource(c.bytes));
    ASSERT_FALSE(size) << c.name << ": " << size->width << "x" << size->height;
    EXPECT_EQ(size.error().Message(), c.text) << c.name;
  }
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
    // JPEG is lossy, and each system's decoder rounds its own way: near the colour is enough.
    const int tolerance = c.exact ? 0 : 24;
    for (std::uint32_t y = 0; y < 4; ++y)
      for (std::uint32_t x = 0; x < 5; ++x) {
        const auto want = test::GradientRGB(x, y);
        const auto* px = &p->rgba[(y * 5 + x) * 4];
        for (int k = 0; k < 3; ++k) {
          const int channel = static_cast<int>((want >> (16 - 8 * k)) & 0xFF);
          EXPECT_NEAR(px[k], channel, tolerance) << c.name << " " << x << "," << y << " channel " << k;
        }
        EXPECT_EQ(px[3], 255) << c.name;
      }
  }
}

TEST(DecodeImage, SixteenBitPNGIsReadAsItsChunksSay) {
  std::vector<std::uint16_t> ramp;
  for (std::uint32_t v = 0; v <= 65535; v += 257 * 5 + 3) ramp.push_back(static_cast<std::uint16_t>(v));
  ramp.push_back(65535);
  // Without gAMA or sRGB the samples are sRGB already: 16 bits become 8 by value/257.
  auto plain = DecodeImage(test::MakeGreyPNG16(ramp));
  ASSERT_TRUE(plain) << plain.error().Detail();
  ASSERT_EQ(plain->width, ramp.size());
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    const int want = (ramp[i] + 128) / 257;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(plain->rgba[i * 4 + c], want, 1) << ramp[i];
    EXPECT_EQ(plain->rgba[i * 4 + 3], 255);
  }
  // A file that says it holds linear light is brightened into sRGB: 12.5 % grey is about 99.
  auto linear = DecodeImage(test::MakeGreyPNG16({8224}, true));
  ASSERT_TRUE(linear) << linear.error().Detail();
  EXPECT_NEAR(linear->rgba[0], 99, 2);
}

TEST(DecodeImageAtLeast, JPEGDecodesTheSmallestEighthThatCoversTheBox) {
  struct Case {
    const char* name;
    std::string bytes;
    ImageSize atLeast, want;
  };
  const Case cases[] = {
      {"an eighth covers it", test::MakeJPEG(400, 300), {50, 30}, {50, 38}},
      {"two eighths", test::MakeJPEG(400, 300), {51, 30}, {100, 75}},
      {"height decides", test::MakeJPEG(400, 300), {10, 200}, {300, 225}},
      {"nothing smaller covers it", test::MakeJPEG(400, 300), {400, 300}, {400, 300}},
  };
  for (const auto& c : cases) {
    auto p = DecodeImageAtLeast(c.bytes, c.atLeast);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Detail();
    EXPECT_EQ(p->width, c.want.width) << c.name;
    EXPECT_EQ(p->height, c.want.height) << c.name;
    EXPECT_EQ(p->rgba.size(), std::size_t(p->width) * p->height * 4) << c.name;
  }
}

// Where the pixel (x, y) of a stored w × h picture shown with an orientation tag's value comes
// from: mirrored for 2 and 4, turned half round for 3, its axes swapped for 5, turned a quarter
// clockwise for 6, swapped and turned for 7, a quarter anticlockwise for 8.
std::pair<std::uint32_t, std::uint32_t> shownFrom(std::uint16_t o, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                  std::uint32_t h) {
  switch (o) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
  }
}

// Every layout of the samples, read scanline by scanline, gives the gradient, turned as the
// orientation tag says; 16-bit samples come out as the nearest 8-bit value, and a grey picture
// is its red channel in all three.
TEST(DecodeImage, TIFFLayoutsAndOrientations) {
  struct Case {
    const char* name;
    test::TIFFOptions options;
  };
  const auto with = [](bool be, bool wide, bool grey, std::uint16_t orientation, std::uint32_t rowsPerStrip) {
    test::TIFFOptions o;
    o.bigEndian = be, o.sixteenBits = wide, o.grey = grey, o.orientation = orientation, o.rowsPerStrip = rowsPerStrip;
    return o;
  };
  std::vector<Case> cases = {
      {"8-bit RGB", with(false, false, false, 0, 0)},
      {"8-bit RGB in strips of 2 rows", with(true, false, false, 0, 2)},
      {"16-bit RGB II", with(false, true, false, 0, 0)},
      {"8-bit grey", with(false, false, true, 0, 0)},
      {"16-bit grey II in strips of 3 rows", with(false, true, true, 0, 3)},
      {"top left", with(false, true, true, 1, 0)},
      {"top right", with(false, true, true, 2, 0)},
      {"bottom right", with(false, true, true, 3, 2)},
      {"bottom left", with(true, false, true, 4, 2)},
      {"left top", with(false, false, false, 5, 0)},
      {"right top", with(false, false, false, 6, 0)},
      {"right bottom", with(false, true, false, 7, 0)},
      {"left bottom", with(true, false, false, 8, 3)},
  };
#ifndef _WIN32
  // Wine's TIFF decoder hands the 16-bit samples of a big-endian file over unswapped, so these
  // are shown on Linux only.
  cases.push_back({"16-bit RGB MM in strips of 3 rows", with(true, true, false, 0, 3)});
  cases.push_back({"16-bit grey MM", with(true, true, true, 0, 0)});
  cases.push_back({"16-bit RGB MM left bottom", with(true, true, false, 8, 3)});
#endif
#ifndef _WIN32
  // Planes stored apart go through libtiff's RGBA reader, which Wine's decoder has no twin of.
  for (const std::uint16_t o : {3, 6, 7}) {
    test::TIFFOptions planes = with(o == 7, false, false, o, 2);
    planes.planar = true;
    cases.push_back({o == 3 ? "planes bottom right" : o == 6 ? "planes right top" : "planes right bottom", planes});
  }
#endif
  constexpr std::uint32_t w = 9, h = 7;
  for (const auto& c : cases) {
    // Each system's converter rounds 16-bit samples its own way.
    const int tolerance = c.options.sixteenBits ? 1 : 0;
    const std::uint16_t o = c.options.orientation;
    const bool swapped = o >= 5;
    const std::string bytes = test::MakeTIFF(w, h, c.options);
    auto p = DecodeImage(bytes);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Detail();
    ASSERT_EQ(p->width, swapped ? h : w) << c.name;
    ASSERT_EQ(p->height, swapped ? w : h) << c.name;
    auto size = ReadImageSize(StringSource(bytes));
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(size->width, p->width) << c.name;
    EXPECT_EQ(size->height, p->height) << c.name;
    for (std::uint32_t y = 0; y < p->height; ++y)
      for (std::uint32_t x = 0; x < p->width; ++x) {
        const auto [sx, sy] = shownFrom(o, x, y, w, h);
        const auto want = test::GradientRGB(sx, sy);
        const auto* px = &p->rgba[(y * p->width + x) * 4];
        for (int k = 0; k < 3; ++k) {
          const int channel = static_cast<int>((want >> (c.options.grey ? 16 : 16 - 8 * k)) & 0xFF);
          ASSERT_NEAR(px[k], channel, tolerance) << c.name << " " << x << "," << y << " channel " << k;
        }
        ASSERT_EQ(px[3], 255) << c.name;
      }
  }
}

// A JPEG's Exif orientation turns the picture upright, in either byte order of the segment, at
// full size and in a reduced decode, whose box is turned with it; the header's size is the
// upright one.
TEST(DecodeImage, JPEGExifOrientationTurnsThePictureUpright) {
  constexpr std::uint32_t w = 24, h = 16;
  for (std::uint16_t o = 1; o <= 8; ++o)
    for (const bool be : {false, true}) {
      const std::string name = "orientation " + std::to_string(o) + (be ? " MM" : " II");
      const bool swapped = o >= 5;
      const std::string bytes = test::MakeExifJPEG(w, h, o, be);
      auto size = ReadImageSize(StringSource(bytes));
      ASSERT_TRUE(size) << name;
      EXPECT_EQ(size->width, swapped ? h : w) << name;
      EXPECT_EQ(size->height, swapped ? w : h) << name;
      auto p = DecodeImage(bytes);
      ASSERT_TRUE(p) << name << ": " << p.error().Detail();
      ASSERT_EQ(p->width, swapped ? h : w) << name;
      ASSERT_EQ(p->height, swapped ? w : h) << name;
      for (std::uint32_t y = 0; y < p->height; ++y)
        for (std::uint32_t x = 0; x < p->width; ++x) {
          const auto [sx, sy] = shownFrom(o, x, y, w, h);
          const auto want = test::GradientRGB(sx, sy);
          const auto* px = &p->rgba[(y * p->width + x) * 4];
          for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(px[k], static_cast<int>((want >> (16 - 8 * k)) & 0xFF), 24)
                << name << " " << x << "," << y << " channel " << k;
        }
      // Half the upright size is asked for: the decode covers it in the upright sides.
      const ImageSize half{p->width / 2, p->height / 2};
      auto reduced = DecodeImageAtLeast(bytes, half);
      ASSERT_TRUE(reduced) << name;
      EXPECT_EQ(reduced->width, half.width) << name;
      EXPECT_EQ(reduced->height, half.height) << name;
    }
}

// An orientation that is out of range, of the wrong type, or whose directory lies past the
// segment is no orientation: the picture comes as stored.
TEST(DecodeImage, BrokenExifOrientationIsIgnored) {
  const std::string good = test::MakeExifJPEG(24, 16, 6, true);
  // The segment's TIFF structure starts after FF D8, FF E1, the length and "Exif\0\0".
  constexpr std::size_t tiff = 2 + 4 + 6;
  struct Case {
    const char* name;
    std::size_t at;
    std::string bytes;
  };
  const Case cases[] = {
      {"orientation 9", tiff + 8 + 2 + 12 + 8, std::string("\x00\x09", 2)},
      {"orientation 0", tiff + 8 + 2 + 12 + 8, std::string("\x00\x00", 2)},
      {"a LONG", tiff + 8 + 2 + 12 + 2, std::string("\x00\x04", 2)},
      {"directory past the segment", tiff + 4, std::string("\x00\x00\xFF\xF0", 4)},
      {"directory at the segment's end", tiff + 4, std::string("\x00\x00\x00\x2A", 4)},
      {"more entries than the segment holds", tiff + 8, std::string("\xFF\xFF", 2)},
      {"no TIFF mark", tiff, std::string("MX", 2)},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    bytes.replace(c.at, c.bytes.size(), c.bytes);
    auto p = DecodeImage(bytes);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Detail();
    EXPECT_EQ(p->width, 24u) << c.name;
    EXPECT_EQ(p->height, 16u) << c.name;
  }
  auto turned = DecodeImage(good);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->width, 16u);
}

// A translucent TIFF comes out in straight colour, as PNG stores it: associated (premultiplied)
// samples are divided back by their opacity, unassociated ones are kept as they are, whichever
// reader takes them.
TEST(DecodeImage, TranslucentTIFFGivesStraightColour) {
  struct Case {
    const char* name;
    test::TIFFOptions options;
    int tolerance;  // a colour multiplied by an opacity of at least 127 and divided back
  };
  const auto with = [](test::TIFFAlpha alpha, bool wide, bool grey, bool planar) {
    test::TIFFOptions o;
    o.alpha = alpha, o.sixteenBits = wide, o.grey = grey, o.planar = planar;
    return o;
  };
  using enum test::TIFFAlpha;
  std::vector<Case> cases = {
      {"8-bit RGBA unassociated", with(unassociated, false, false, false), 0},
      {"8-bit RGBA associated", with(associated, false, false, false), 1},
      {"16-bit RGBA unassociated", with(unassociated, true, false, false), 1},
      {"8-bit grey with alpha unassociated", with(unassociated, false, true, false), 0},
  };
#ifndef _WIN32
  // Wine's TIFF decoder reads no planes stored apart; on Linux they go through libtiff's RGBA
  // reader, which multiplies the colour by the opacity itself.
  cases.push_back({"8-bit RGBA planes unassociated", with(unassociated, false, false, true), 1});
  cases.push_back({"8-bit RGBA planes associated", with(associated, false, false, true), 1});
#endif
  constexpr std::uint32_t w = 9, h = 7;
  for (const auto& c : cases) {
    auto p = DecodeImage(test::MakeTIFF(w, h, c.options));
    ASSERT_TRUE(p) << c.name << ": " << p.error().Detail();
    ASSERT_EQ(p->width, w) << c.name;
    ASSERT_EQ(p->height, h) << c.name;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto want = test::GradientRGB(x, y);
        const auto* px = &p->rgba[(y * w + x) * 4];
        for (int k = 0; k < 3; ++k) {
          const int channel = static_cast<int>((want >> (c.options.grey ? 16 : 16 - 8 * k)) & 0xFF);
          ASSERT_NEAR(px[k], channel, c.tolerance) << c.name << " " << x << "," << y << " channel " << k;
        }
        ASSERT_NEAR(px[3], test::TIFFAlphaAt(x, y), c.options.sixteenBits ? 1 : 0) << c.name << " " << x << "," << y;
      }
  }
}

// A thumbnail's PNG, BMP or TIFF is shrunk while it is read, by the largest whole factor that
// still covers the box, each pixel the mean of its block of the whole picture (smaller blocks at
// the right and bottom edges).
TEST(DecodeImageAtLeast, ShrinksByTheLargestWholeFactorThatCoversTheBox) {
  struct Box {
    const char* name;
    ImageSize atLeast, want;
    std::uint32_t factor;
  };
  const Box boxes[] = {
      {"eight", {50, 30}, {50, 38}, 8},
      {"seven", {51, 30}, {58, 43}, 7},
      {"height decides", {10, 140}, {200, 150}, 2},
      {"whole", {400, 300}, {400, 300}, 1},
  };
  test::TIFFOptions o;
  o.sixteenBits = true;
  o.rowsPerStrip = 5;
  struct Picture_ {
    const char* name;
    std::string bytes;
  };
  const Picture_ pictures[] = {
      {"16-bit tiff", test::MakeTIFF(400, 300, o)},   {"png", test::MakePNG(400, 300)},
      {"interlaced png", test::MakeInterlacedPNG(400, 300)}, {"bmp", test::MakeBMP(400, 300)},
      {"bmp top-down", test::MakeBMP(400, 300, true)},
  };
  for (const auto& picture : pictures) {
    auto whole = DecodeImage(picture.bytes);
    ASSERT_TRUE(whole) << picture.name << ": " << whole.error().Detail();
    ASSERT_EQ(whole->width, 400u) << picture.name;
    for (const auto& c : boxes) {
      auto p = DecodeImageAtLeast(picture.bytes, c.atLeast);
      ASSERT_TRUE(p) << picture.name << " " << c.name << ": " << p.error().Detail();
      EXPECT_EQ(p->width, c.want.width) << picture.name << " " << c.name;
      EXPECT_EQ(p->height, c.want.height) << picture.name << " " << c.name;
      ASSERT_EQ(p->rgba.size(), std::size_t(p->width) * p->height * 4) << picture.name << " " << c.name;
      for (std::uint32_t by = 0; by < p->height; ++by)
        for (std::uint32_t bx = 0; bx < p->width; ++bx)
          for (int k = 0; k < 4; ++k) {
            std::uint32_t sum = 0, n = 0;
            for (std::uint32_t y = by * c.factor; y < std::min(300u, (by + 1) * c.factor); ++y)
              for (std::uint32_t x = bx * c.factor; x < std::min(400u, (bx + 1) * c.factor); ++x, ++n)
                sum += whole->rgba[(std::size_t(y) * 400 + x) * 4 + k];
            ASSERT_EQ(p->rgba[(std::size_t(by) * p->width + bx) * 4 + k], (sum + n / 2) / n)
                << picture.name << " " << c.name << " at " << bx << "," << by << " channel " << k;
          }
    }
  }
}

// An interlaced PNG gives the same pixels as the gradient stored row by row, 16-bit samples
// included.
TEST(DecodeImage, InterlacedPNGGivesTheGradient) {
  for (const bool wide : {false, true}) {
    for (const ImageSize size : {ImageSize{1, 1}, ImageSize{3, 2}, ImageSize{9, 7}, ImageSize{37, 21}}) {
      const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height) + (wide ? " 16-bit" : "");
      auto p = DecodeImage(test::MakeInterlacedPNG(size.width, size.height, wide));
      ASSERT_TRUE(p) << name << ": " << p.error().Detail();
      ASSERT_EQ(p->width, size.width) << name;
      ASSERT_EQ(p->height, size.height) << name;
      for (std::uint32_t y = 0; y < size.height; ++y)
        for (std::uint32_t x = 0; x < size.width; ++x) {
          const auto want = test::GradientRGB(x, y);
          const auto* px = &p->rgba[(std::size_t(y) * size.width + x) * 4];
          // Each system's converter rounds 16-bit samples its own way.
          for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(px[k], (want >> (16 - 8 * k)) & 0xFF, wide ? 1 : 0) << name << " at " << x << "," << y;
          ASSERT_EQ(px[3], 255) << name;
        }
    }
  }
}

// A JPEG thumbnail (decoded at a reduced size by the codec, a band of rows at a time) looks
// like the whole picture redrawn at that size.
TEST(DecodeImageAtLeast, ScaledJPEGLooksLikeTheWholePictureRedrawn) {
  const std::string jpeg = test::MakeRadiographJPEG(1600, 1200);
  auto whole = DecodeImage(jpeg);
  ASSERT_TRUE(whole) << whole.error().Detail();
  for (const ImageSize atLeast : {ImageSize{200, 150}, ImageSize{240, 100}, ImageSize{600, 450}}) {
    auto p = DecodeImageAtLeast(jpeg, atLeast);
    ASSERT_TRUE(p) << p.error().Detail();
    const ImageSize want = detail::jpegScaledSize({1600, 1200}, atLeast);
    ASSERT_EQ(p->width, want.width);
    ASSERT_EQ(p->height, want.height);
    const Picture redrawn = Resample(*whole, want);
    double difference = 0;
    int worst = 0;
    for (std::size_t i = 0; i < p->rgba.size(); ++i) {
      const int d = std::abs(int(p->rgba[i]) - int(redrawn.rgba[i]));
      difference += d;
      worst = std::max(worst, d);
    }
    // Scaling inside the codec filters otherwise than a redraw; a shifted, flipped or swapped
    // band would differ by far more.
    EXPECT_LT(difference / double(p->rgba.size()), 3.0) << want.width << "x" << want.height;
    EXPECT_LT(worst, 64) << want.width << "x" << want.height;
  }
}

// A source that keeps the largest piece it was asked for.
class WatchedSource final : public ByteSource {
 public:
  explicit WatchedSource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const override {
    largest = std::max(largest, n);
    return StringSource(bytes_).ReadAt(offset, n);
  }
  mutable std::size_t largest = 0;

 private:
  std::string_view bytes_;
};

// Every format decodes from the source in pieces, never from a whole copy of the file, and
// still gives the picture.
TEST(DecodeImage, EveryFormatIsReadInPieces) {
  test::TIFFOptions o;
  o.sixteenBits = true;
  struct Case {
    const char* name;
    std::string bytes;
    int tolerance;
  };
  const Case cases[] = {
      {"jpeg", test::MakeJPEG(1600, 1200), 24},
      {"16-bit tiff in one strip", test::MakeTIFF(400, 300, o), 0},
      {"interlaced png", test::MakeInterlacedPNG(1000, 700), 0},
      {"bmp in several bands", test::MakeBMP(1000, 700), 0},
  };
  for (const auto& c : cases) {
    const WatchedSource source(c.bytes);
    auto p = DecodeImage(source);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Detail();
    EXPECT_LT(source.largest, c.bytes.size() / 2) << c.name;
    for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{p->width - 1, p->height - 1}, std::pair{p->width / 2, p->height / 3}}) {
      const auto want = test::GradientRGB(x, y);
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(p->rgba[(std::size_t(y) * p->width + x) * 4 + k], (want >> (16 - 8 * k)) & 0xFF, c.tolerance)
            << c.name << " " << x << "," << y;
    }
  }
}

// The gradient packs into a few pieces; noise does not.
TEST(DecodeImage, PNGIsReadInPieces) {
  Picture noise{700, 500, std::vector<std::uint8_t>(700 * 500 * 4)};
  std::uint32_t seed = 1;
  for (auto& v : noise.rgba) v = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  for (std::size_t i = 3; i < noise.rgba.size(); i += 4) noise.rgba[i] = 255;
  const std::string png = EncodePNG(noise).value();
  const WatchedSource source(png);
  auto p = DecodeImage(source);
  ASSERT_TRUE(p) << p.error().Detail();
  EXPECT_LT(source.largest, png.size() / 2);
  EXPECT_EQ(p->rgba, noise.rgba);
}

// A file that ends inside its pixels is refused with the format's message, not shown with grey
// or black rows.
TEST(DecodeImage, PicturesCutInTheirPixelsFail) {
  test::TIFFOptions wide;
  wide.sixteenBits = true;
  wide.rowsPerStrip = 8;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"jpeg", test::MakeJPEG(300, 200), "Не удалось прочитать изображение JPEG"},
      {"tiff", test::MakeTIFF(60, 40), "Не удалось прочитать изображение TIFF"},
      {"16-bit tiff", test::MakeTIFF(60, 40, wide), "Не удалось прочитать изображение TIFF"},
      {"png", test::MakePNG(300, 200), "Не удалось прочитать изображение PNG"},
      {"interlaced png", test::MakeInterlacedPNG(300, 200), "Не удалось прочитать изображение PNG"},
      {"bmp", test::MakeBMP(300, 200), "Не удалось прочитать изображение BMP"},
  };
  for (const auto& c : cases) {
    for (const ImageSize atLeast : {ImageSize{}, ImageSize{20, 10}}) {
      auto p = DecodeImageAtLeast(std::string_view(c.bytes).substr(0, c.bytes.size() * 2 / 3), atLeast);
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Message(), c.message) << c.name;
    }
  }
#ifndef _WIN32
  // Only the end marker missing: every pixel is there (Wine's JPEG decoder refuses such a file).
  const std::string jpeg = test::MakeJPEG(300, 200);
  ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9"s);
  auto unended = DecodeImage(std::string_view(jpeg).substr(0, jpeg.size() - 2));
  ASSERT_TRUE(unended) << unended.error().Detail();
  EXPECT_EQ(unended->width, 300u);
#endif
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

namespace kestrova::core {
namespace {

std::uint32_t pixel(const Picture& p, std::uint32_t x, std::uint32_t y) {
  const auto* px = &p.rgba[(std::size_t(y) * p.width + x) * 4];
  return std::uint32_t(px[0]) << 24 | std::uint32_t(px[1]) << 16 | std::uint32_t(px[2]) << 8 | px[3];
}

TEST(DecodeBMP, PalettesAndBitFields) {
  // Palette entries are blue, green, red, reserved.
  const std::string twoColours = "\x00\x00\xFF\x00\xFF\x00\x00\x00"s;  // red, blue
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t topLeft, topRight;  // RGBA of the top row
  };
  const Case cases[] = {
      // 2 × 1, 1 bit: pixels 0 then 1; each row padded to 4 bytes.
      {"1 bit", test::MakeBMPWith(2, 1, 1, 0, twoColours, "\x40\x00\x00\x00"s), 0xFF0000FF, 0x0000FFFF},
      {"4 bit", test::MakeBMPWith(2, 1, 4, 0, twoColours, "\x10\x00\x00\x00"s), 0x0000FFFF, 0xFF0000FF},
      {"8 bit", test::MakeBMPWith(2, 1, 8, 0, twoColours, "\x01\x00\x00\x00"s), 0x0000FFFF, 0xFF0000FF},
      // 16 bit 5-6-5 masks: pure green, then pure red.
      {"16 bit masks", test::MakeBMPWith(2, 1, 16, 3, "\x00\xF8\x00\x00\xE0\x07\x00\x00\x1F\x00\x00\x00"s, "\xE0\x07\x00\xF8"s),
       0x00FF00FF, 0xFF0000FF},
      // 16 bit without masks is 5-5-5.
      {"16 bit", test::MakeBMPWith(2, 1, 16, 0, "", "\x1F\x00\x00\x7C"s), 0x0000FFFF, 0xFF0000FF},
      // 32 bit with an alpha mask (the alpha-bit-fields form).
      {"32 bit alpha", test::MakeBMPWith(2, 1, 32, 6, "\x00\x00\xFF\x00\x00\xFF\x00\x00\xFF\x00\x00\x00\x00\x00\x00\xFF"s,
                               "\x10\x20\x30\x80\x00\x00\xFF\x00"s),
       0x30201080, 0xFF000000},
      // Two rows, bottom first: the top row is the second one stored.
      {"two rows", test::MakeBMPWith(1, 2, 24, 0, "", "\x00\x00\xFF\x00\xFF\x00\x00\x00"s), 0x0000FFFF, 0x0000FFFF},
  };
  for (const auto& c : cases) {
    auto p = DecodeImage(c.bytes);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Detail();
    EXPECT_EQ(pixel(*p, 0, 0), c.topLeft) << c.name;
    EXPECT_EQ(pixel(*p, p->width - 1, 0), c.topRight) << c.name;
  }
  auto rle = DecodeImage(test::MakeBMPWith(2, 1, 8, 1, twoColours, "\x02\x01\x00\x01"s));
  ASSERT_FALSE(rle);
  EXPECT_EQ(rle.error().Message(), "Сжатые изображения BMP не поддерживаются");
}

// Every cut and many single-byte changes of a picture are refused or decoded, never read past
// the bytes (the sanitizer build watches the reads).
TEST(DecodeImage, CutOrChangedBytesAreNeverReadPastTheirEnd) {
  const std::string pictures[] = {test::MakeBMP(5, 3),        test::MakeTIFF(5, 3),
                                  test::MakeTIFF(5, 3, true),  test::MakeJPEG(5, 3),
                                  test::MakeExifJPEG(5, 3, 6, false), test::MakePNG(5, 3)};
  for (const auto& original : pictures) {
    for (std::size_t n = 0; n < original.size(); n += 7) {
      const std::string cut = original.substr(0, n);
      (void)DecodeImage(cut);
      (void)ReadImageSize(StringSource(cut));
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(original.size(), 120); ++i)
      for (const char v : {'\x00', '\xFF'}) {
        std::string changed = original;
        changed[i] = v;
        auto p = DecodeImage(changed);
        if (p) { EXPECT_EQ(p->rgba.size(), std::size_t(p->width) * p->height * 4); }
        (void)ReadImageSize(StringSource(changed));
      }
  }
}

}  // namespace
}  // namespace kestrova::core
