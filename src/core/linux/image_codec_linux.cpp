// The codecs of image_codec.h over libpng, libjpeg and libtiff.
#include "core/image_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace kestrova::core {
namespace {

using detail::notWritten;
using detail::pixelsAllowed;
using detail::tooLarge;
using detail::unreadable;

// ---- TIFF through libtiff on a byte source ----

struct tiffStream {
  const ByteSource* src = nullptr;
  std::uint64_t pos = 0;
};

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<tiffStream*>(h);
  if (n <= 0) return 0;
  auto bytes = s->src->ReadAt(s->pos, static_cast<std::size_t>(n));
  if (!bytes) return -1;
  std::memcpy(buf, bytes->data(), bytes->size());
  s->pos += bytes->size();
  return static_cast<tmsize_t>(bytes->size());
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<tiffStream*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  if (whence == SEEK_END) base = s->src->Size();
  s->pos = base + off;
  return s->pos;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<tiffStream*>(h)->src->Size(); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

struct tiffClose_ {
  void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TIFFHandle = std::unique_ptr<TIFF, tiffClose_>;

TIFFHandle openTIFF(tiffStream& stream) {
  // libtiff reports through process-wide handlers; its messages are of no use to the user.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  // "m": never map the file; "r": read only.
  return TIFFHandle(TIFFClientOpen("image", "rm", &stream, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                                   tiffMap, tiffUnmap));
}

Result<ImageSize> tiffSize(TIFF* t) {
  std::uint32_t w = 0, h = 0;
  if (TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) != 1)
    return Fail(unreadable("TIFF"));
  return ImageSize{w, h};
}

Result<ImageSize> tiffHeaderSize(const ByteSource& src) {
  tiffStream stream{&src, 0};
  TIFFHandle t = openTIFF(stream);
  if (!t) return Fail(unreadable("TIFF"));
  return tiffSize(t.get());
}


Result<Picture> decodeTIFF(std::string_view bytes) {
  StringSource src(bytes);
  tiffStream stream{&src, 0};
  TIFFHandle t = openTIFF(stream);
  if (!t) return Fail(unreadable("TIFF"));
  auto size = tiffSize(t.get());
  if (!size) return Fail(std::move(size.error()));
  const std::uint32_t w = size->width, h = size->height;
  if (!pixelsAllowed(w, h)) return Fail(tooLarge());
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  if (TIFFReadRGBAImageOriented(t.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0) != 1)
    return Fail(unreadable("TIFF"));
  Picture p{w, h, std::vector<std::uint8_t>(raster.size() * 4)};
  for (std::size_t i = 0; i < raster.size(); ++i) {
    p.rgba[i * 4] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    p.rgba[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    p.rgba[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    p.rgba[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  return p;
}

struct jpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<jpegFailure*>(cinfo->err)->jump, 1); }
void jpegQuiet(j_common_ptr, int) {}

// Every object with a destructor lives from before setjmp to the return, so a jump back from
// libjpeg's error handler skips none of them.
// With `atLeast`, libjpeg's DCT scaling decodes the picture at the smallest eighth of its size
// that still covers `atLeast` in both sides: a thumbnail of a large picture decodes a fraction.
Result<Picture> decodeJPEG(std::string_view bytes, ImageSize atLeast) {
  Picture p;
  std::vector<std::uint8_t> row;
  jpeg_decompress_struct cinfo;
  jpegFailure failure;
  volatile bool tooBig = false;  // read after the jump back
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpegErrorExit;
  failure.mgr.emit_message = jpegQuiet;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return Fail(tooBig ? tooLarge() : unreadable("JPEG"));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!pixelsAllowed(cinfo.image_width, cinfo.image_height)) {
    tooBig = true;
    std::longjmp(failure.jump, 1);
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  if (atLeast.width > 0 && atLeast.height > 0) {
    for (unsigned eighths = 1; eighths <= 8; ++eighths) {
      cinfo.scale_num = eighths;
      cinfo.scale_denom = 8;
      jpeg_calc_output_dimensions(&cinfo);
      if (cinfo.output_width >= atLeast.width && cinfo.output_height >= atLeast.height) break;
    }
  }
  jpeg_start_decompress(&cinfo);
  p.width = cinfo.output_width;
  p.height = cinfo.output_height;
  p.rgba.resize(std::size_t(p.width) * p.height * 4);
  row.resize(std::size_t(p.width) * static_cast<std::size_t>(cinfo.output_components));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    const std::size_t y = cinfo.output_scanline;
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    std::uint8_t* out = p.rgba.data() + y * p.width * 4;
    for (std::size_t x = 0; x < p.width; ++x) {
      if (cmyk) {
        // Adobe writes CMYK inverted; libjpeg hands it over as stored.
        const unsigned k = row[x * 4 + 3];
        out[x * 4] = static_cast<std::uint8_t>(row[x * 4] * k / 255);
        out[x * 4 + 1] = static_cast<std::uint8_t>(row[x * 4 + 1] * k / 255);
        out[x * 4 + 2] = static_cast<std::uint8_t>(row[x * 4 + 2] * k / 255);
      } else {
        out[x * 4] = row[x * 3];
        out[x * 4 + 1] = row[x * 3 + 1];
        out[x * 4 + 2] = row[x * 3 + 2];
      }
      out[x * 4 + 3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return p;
}

struct pngImageFree {
  void operator()(png_image* i) const noexcept { png_image_free(i); }
};

// The header is checked by the caller.
Result<Picture> decodePNG(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  std::unique_ptr<png_image, pngImageFree> guard(&image);
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return Fail(unreadable("PNG"));
  // A 16-bit picture that names no gamma is sRGB like any other: read as linear light, it
  // would come out brightened.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  if (!pixelsAllowed(image.width, image.height)) return Fail(tooLarge());
  image.format = PNG_FORMAT_RGBA;
  Picture p{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr) == 0) return Fail(unreadable("PNG"));
  return p;
}

Result<std::string> encodePNG(const Picture& picture) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, picture.rgba.data(), 0, nullptr) == 0)
    return Fail(notWritten());
  std::string out(size, '\0');
  if (png_image_write_to_memory(&image, out.data(), &size, 0, picture.rgba.data(), 0, nullptr) == 0)
    return Fail(notWritten());
  out.resize(size);
  return out;
}

}  // namespace

Result<Picture> detail::systemDecodePNG(std::string_view bytes) { return decodePNG(bytes); }
Result<Picture> detail::systemDecodeJPEG(std::string_view bytes, ImageSize atLeast) { return decodeJPEG(bytes, atLeast); }
Result<Picture> detail::systemDecodeTIFF(std::string_view bytes) { return decodeTIFF(bytes); }
Result<ImageSize> detail::systemTIFFSize(const ByteSource& source) { return tiffHeaderSize(source); }
Result<std::string> detail::systemEncodePNG(const Picture& picture) { return encodePNG(picture); }

}  // namespace kestrova::core
