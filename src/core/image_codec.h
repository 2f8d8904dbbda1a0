#pragma once
// The image codecs behind one wrapper: content-type sniffing of a file's first bytes, picture
// dimensions read from headers only, decoding of PNG, JPEG, BMP and TIFF into RGBA (every format
// read from the file as it decodes, and reduced while it decodes for a thumbnail, so that only
// a band of rows and the reduced picture are held), fitting into a box and PNG encoding, over
// libpng, libjpeg and libtiff on Linux, the Windows Imaging Component on Windows, and a small
// BMP reader of our own on both.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_source.h"
#include "core/error.h"

namespace kestrova::core {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// 8-bit RGBA, rows top to bottom, no padding.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const override;

 private:
  std::string_view bytes_;
};

// The content type of the first (up to 512) bytes by the web's MIME sniffing rules for unknown
// types: "image/png", "image/jpeg", "image/bmp", "image/gif", "image/webp", and otherwise a text
// or binary type. TIFF is not among those rules; see SniffImageType.
std::string SniffContentType(std::string_view head);
// SniffContentType, where at least 8 bytes beginning with either TIFF byte-order mark count as
// "image/tiff".
std::string SniffImageType(std::string_view head);

// Width and height from the header of a PNG, JPEG, BMP or TIFF picture, as it is shown: the
// sides swapped when a JPEG's Exif orientation or a TIFF's orientation turns it a quarter.
Result<ImageSize> ReadImageSize(const ByteSource& source);
// Whether the decoders read the way the pixels are stored, as far as the header tells: a BMP's
// compression, with the decoder's own error. Other formats are told only by decoding them.
Status CheckImageCompression(const ByteSource& source);
// Width and height from a PNG's header only.
Result<ImageSize> ReadPNGSize(std::string_view bytes);

// The whole picture (PNG, JPEG, BMP or TIFF, chosen by its first bytes), read from the source
// in pieces as it decodes, and turned upright as a JPEG's Exif orientation or a TIFF's
// orientation says.
Result<Picture> DecodeImage(const ByteSource& source);
Result<Picture> DecodeImage(std::string_view bytes);
// The picture, possibly decoded at a reduced size that is still at least `atLeast` in both
// sides (or its whole size when that is smaller): JPEG scales while it decodes (to the size
// jpegScaledSize gives), PNG, BMP and TIFF shrink by a whole factor while their rows are read.
Result<Picture> DecodeImageAtLeast(const ByteSource& source, ImageSize atLeast);
Result<Picture> DecodeImageAtLeast(std::string_view bytes, ImageSize atLeast);
// A whole PNG.
Result<Picture> DecodePNG(std::string_view bytes);

// The size of `size` fitted into maxW × maxH: sides shrunk in proportion, never enlarged, each
// at least 1.
ImageSize FitSize(ImageSize size, std::uint32_t maxW, std::uint32_t maxH);
// `picture` redrawn at `size` with bilinear resampling.
Picture Resample(const Picture& picture, ImageSize size);

// PNG at the default compression.
Result<std::string> EncodePNG(const Picture& picture);

// The system's codecs, one file per system; the rules around them are shared.
namespace detail {

// No decoder allocates a picture of more pixels than this; the callers' own limits are the
// same or lower, so it only stops a lying header from exhausting memory.
inline constexpr std::uint64_t kMaxPixels = 32'000'000;
inline bool pixelsAllowed(std::uint64_t w, std::uint64_t h) { return w >= 1 && h >= 1 && w * h <= kMaxPixels; }

Error unreadable(const std::string& format);  // "PNG", "JPEG"...
Error tooLarge();
Error notWritten();

// The size a JPEG decodes to when scaled by the smallest eighth that still covers `atLeast` in
// both sides (the whole size without `atLeast` or when nothing smaller covers it).
ImageSize jpegScaledSize(ImageSize whole, ImageSize atLeast);

// The largest whole factor that shrinks `whole` to no less than `atLeast` in both sides, each
// side rounded up (1 without `atLeast`).
std::uint32_t shrinkFactor(ImageSize whole, ImageSize atLeast);

// A picture shrunk by a whole factor while its rows arrive: each pixel is the mean of a
// factor × factor block (a smaller one at the right and bottom edges). Only the shrunk picture
// is held; with factor 1 the rows are kept as they are.
class RowShrinker {
 public:
  RowShrinker(ImageSize whole, std::uint32_t factor);
  ImageSize ShrunkSize() const { return {out_.width, out_.height}; }
  // Row `y` of the whole picture, 8-bit RGBA; rows may come in any order, each once.
  void AddRow(std::uint32_t y, const std::uint8_t* rgba);
  // The pixels of row `y` at firstX, firstX + stepX, ... (a row of an interlaced pass), taken
  // from the same places of the whole row `rgba`; each pixel of the picture comes once, by this
  // or by AddRow.
  void AddSpaced(std::uint32_t y, std::uint32_t firstX, std::uint32_t stepX, const std::uint8_t* rgba);
  Picture Finish();

 private:
  ImageSize whole_;
  std::uint32_t factor_;
  Picture out_;
  std::vector<std::uint64_t> sums_;
};

// Each checks the picture's size against pixelsAllowed before it decodes the pixels, and with
// `atLeast` shrinks a PNG or TIFF by shrinkFactor as the rows are read. Pictures come out as
// stored, whatever their orientation; the shared code turns them.
Result<Picture> systemDecodePNG(const ByteSource& source, ImageSize atLeast);
Result<Picture> systemDecodeJPEG(const ByteSource& source, ImageSize atLeast);
Result<Picture> systemDecodeTIFF(const ByteSource& source, ImageSize atLeast);
Result<ImageSize> systemTIFFSize(const ByteSource& source);
Result<std::string> systemEncodePNG(const Picture& picture);

}  // namespace detail

}  // namespace kestrova::core
