#pragma once
// Small picture files of every accepted format, made in memory for tests.
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::test {

// A gradient picture, so that a wrong row order or channel shows.
std::string MakePNG(std::uint32_t w, std::uint32_t h);
// The same gradient as RGB stored in the seven interlaced passes; 16-bit samples as
// TIFF16Sample makes them.
std::string MakeInterlacedPNG(std::uint32_t w, std::uint32_t h, bool sixteenBits = false);
std::string MakeJPEG(std::uint32_t w, std::uint32_t h);
// MakeJPEG's picture with an Exif segment that gives this orientation, in either byte order.
std::string MakeExifJPEG(std::uint32_t w, std::uint32_t h, std::uint16_t orientation, bool bigEndian);
// A grey picture that looks like a panoramic dental radiograph, for the demo.
std::string MakeRadiographJPEG(std::uint32_t w, std::uint32_t h);
// 24-bit; `topDown` stores the rows top first (negative height).
std::string MakeBMP(std::uint32_t w, std::uint32_t h, bool topDown = false);
// A BMP with a 40-byte header of this depth and compression, then `extra` (palette or bit
// masks) and the rows as given, bottom row first.
std::string MakeBMPWith(std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t compression,
                        const std::string& extra, const std::string& rows);
// 8-bit RGB, uncompressed, in either byte order.
std::string MakeTIFF(std::uint32_t w, std::uint32_t h, bool bigEndian = false);
enum class TIFFAlpha { none, associated, unassociated };
struct TIFFOptions {
  bool bigEndian = false;
  bool sixteenBits = false;
  // One channel: the gradient's red.
  bool grey = false;
  // The orientation tag's value; 0 leaves the tag out.
  std::uint16_t orientation = 0;
  // 0: the whole picture in one strip.
  std::uint32_t rowsPerStrip = 0;
  // An opacity sample after the colour, TIFFAlphaAt; an associated one has the colour
  // multiplied by it.
  TIFFAlpha alpha = TIFFAlpha::none;
  // Each sample in a plane of its own.
  bool planar = false;
};
std::string MakeTIFF(std::uint32_t w, std::uint32_t h, const TIFFOptions& options);
// The 16-bit sample MakeTIFF writes for the 8-bit value `v` at (x, y): v × 257 moved by up to
// 128 either way, so that it still rounds to `v` but its low byte differs from its high byte.
std::uint16_t TIFF16Sample(std::uint8_t v, std::uint32_t x, std::uint32_t y);
// The opacity MakeTIFF gives (x, y): from just under half to whole.
std::uint8_t TIFFAlphaAt(std::uint32_t x, std::uint32_t y);
// Only a PNG's signature and header chunk: any size, no picture data.
std::string PNGHeaderOnly(std::uint32_t w, std::uint32_t h);
// One row of 16-bit grey samples; with `linearGamma` it says so in a gAMA chunk, without it
// the file has no colour chunk at all.
std::string MakeGreyPNG16(const std::vector<std::uint16_t>& samples, bool linearGamma = false);
// The colour MakePNG, MakeBMP and MakeTIFF put at (x, y).
std::uint32_t GradientRGB(std::uint32_t x, std::uint32_t y);

}  // namespace kestrova::test
