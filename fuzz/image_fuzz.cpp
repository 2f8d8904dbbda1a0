// fuzz-sources: src/core/image_codec.cpp src/core/error.cpp src/core/linux/image_codec_linux.cpp src/core/paths.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp
// fuzz-libs: libpng libjpeg libtiff-4 zlib fmt icu-uc
// Any bytes as a picture: sniffing always names a type, header sizes and decoding stay inside
// the pixel limit, and a decoded picture fits any box by the output size rule.
#include <cstdint>
#include <string_view>

#include "core/image_codec.h"

namespace {

using namespace kestrova::core;

constexpr std::uint64_t kMaxPixels = 32'000'000;

void checkFit(ImageSize size, std::uint32_t maxW, std::uint32_t maxH) {
  const ImageSize fit = FitSize(size, maxW, maxH);
  if (fit.width < 1 || fit.height < 1) __builtin_trap();
  if (fit.width > size.width || fit.height > size.height) __builtin_trap();  // never enlarged
  if ((size.width > maxW || size.height > maxH) && fit.width > maxW && fit.height > maxH) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (SniffContentType(bytes.substr(0, 512)).empty() || SniffImageType(bytes.substr(0, 512)).empty())
    __builtin_trap();

  const StringSource source(bytes);
  if (auto header = ReadImageSize(source)) {
    if (header->width < 1 || header->height < 1) __builtin_trap();
  } else if (header.error().Message().empty()) {
    __builtin_trap();
  }

  // The reduced decoding of thumbnails (JPEG scaled, TIFF shrunk as it is read).
  if (auto reduced = DecodeImageAtLeast(bytes, {16, 12})) {
    if (reduced->width < 1 || reduced->height < 1) __builtin_trap();
    if (reduced->rgba.size() != std::uint64_t{reduced->width} * reduced->height * 4) __builtin_trap();
  } else if (reduced.error().Message().empty()) {
    __builtin_trap();
  }

  auto picture = DecodeImage(bytes);
  if (!picture) {
    if (picture.error().Message().empty()) __builtin_trap();
    return 0;
  }
  const std::uint64_t pixels = std::uint64_t{picture->width} * picture->height;
  if (pixels < 1 || pixels > kMaxPixels) __builtin_trap();
  if (picture->rgba.size() != pixels * 4) __builtin_trap();

  const ImageSize whole{picture->width, picture->height};
  checkFit(whole, 160, 120);
  checkFit(whole, 1, 1);
  if (pixels <= 1'000'000) {
    const ImageSize small = FitSize(whole, 64, 64);
    const Picture thumb = Resample(*picture, small);
    if (thumb.width != small.width || thumb.height != small.height) __builtin_trap();
    if (thumb.rgba.size() != std::uint64_t{small.width} * small.height * 4) __builtin_trap();
    auto png = EncodePNG(thumb);
    if (!png) __builtin_trap();
    auto back = DecodePNG(*png);
    if (!back || back->width != thumb.width || back->height != thumb.height || back->rgba != thumb.rgba)
      __builtin_trap();
  }
  return 0;
}
