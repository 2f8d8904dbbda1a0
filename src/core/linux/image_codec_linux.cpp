// The codecs of image_codec.h over libpng, libjpeg and libtiff.
#include "core/image_codec.h"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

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


// Strips of 8- or 16-bit grey or RGB samples, interleaved, with at most an opacity sample after
// them: the pictures of X-ray devices and of most editors, read here one scanline at a time.
// Anything else goes through libtiff's RGBA reader.
struct tiffLayout {
  bool plain = false;
  bool wide = false;  // 16-bit samples
  bool grey = false;
  bool whiteIsZero = false;
  bool alpha = false;
  bool associated = false;  // the colour is stored multiplied by the opacity
};

tiffLayout layoutOf(TIFF* t) {
  std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  std::uint16_t extraCount = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) != 1) return {};
  // An extra sample of no stated meaning is left to libtiff, which takes it for associated alpha.
  const bool alpha = extraCount == 1 && extra != nullptr &&
                     (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  if (extraCount != 0 && !alpha) return {};
  const std::uint16_t colours = static_cast<std::uint16_t>(samples - extraCount);
  const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) && colours == 1;
  const bool rgb = photometric == PHOTOMETRIC_RGB && colours == 3;
  if (TIFFIsTiled(t) || (bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT || planar != PLANARCONFIG_CONTIG ||
      !(grey || rgb))
    return {};
  return {true, bits == 16, grey, photometric == PHOTOMETRIC_MINISWHITE, alpha,
          alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA};
}

// A colour stored multiplied by its opacity `a`, divided back: PNG stores straight colour. With
// no opacity left the colour is lost, and black is as good as any.
void unpremultiply(std::uint8_t* px) {
  const unsigned a = px[3];
  if (a == 255) return;
  for (int c = 0; c < 3; ++c)
    px[c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (px[c] * 255u + a / 2) / a));
}

// A 16-bit sample to 8 bits, rounded as libtiff's RGBA reader does.
std::uint8_t eightBits(std::uint16_t v) { return static_cast<std::uint8_t>((std::uint32_t(v) + 128) / 257); }

// Each scanline is turned into 8-bit RGBA as it is read; no second copy of the picture is made.
Status readTIFFScanlines(TIFF* t, ImageSize size, tiffLayout layout, detail::RowShrinker& out) {
  const tmsize_t lineBytes = TIFFScanlineSize(t);
  const std::size_t colours = layout.grey ? 1 : 3;
  const std::size_t channels = colours + (layout.alpha ? 1 : 0);
  const std::size_t needed = std::size_t(size.width) * channels * (layout.wide ? 2 : 1);
  if (lineBytes <= 0 || std::size_t(lineBytes) < needed) return Fail(unreadable("TIFF"));
  std::vector<std::uint8_t> line(static_cast<std::size_t>(lineBytes));
  std::vector<std::uint8_t> rgba(std::size_t(size.width) * 4);
  for (std::uint32_t row = 0; row < size.height; ++row) {
    if (TIFFReadScanline(t, line.data(), row, 0) != 1) return Fail(unreadable("TIFF"));
    const auto* narrow = line.data();
    const auto* wide = reinterpret_cast<const std::uint16_t*>(line.data());  // libtiff swaps to host order
    for (std::uint32_t x = 0; x < size.width; ++x) {
      std::uint8_t* px = rgba.data() + std::size_t(x) * 4;
      const auto sample = [&](std::size_t c) {
        const std::size_t at = std::size_t(x) * channels + c;
        return layout.wide ? eightBits(wide[at]) : narrow[at];
      };
      for (std::size_t c = 0; c < colours; ++c) px[c] = sample(c);
      if (layout.grey) {
        if (layout.whiteIsZero) px[0] = static_cast<std::uint8_t>(255 - px[0]);
        px[1] = px[2] = px[0];
      }
      px[3] = layout.alpha ? sample(colours) : 255;
      if (layout.associated) unpremultiply(px);
    }
    out.AddRow(row, rgba.data());
  }
  return {};
}

// Any other TIFF through libtiff's RGBA reader, which reads one strip or tile at a time, into
// one 8-bit picture. That reader multiplies the colour by the opacity (an unassociated one
// too), so it is divided back.
Status readTIFFAsRGBA(TIFF* t, ImageSize size, detail::RowShrinker& out) {
  Picture whole{size.width, size.height, std::vector<std::uint8_t>(std::size_t(size.width) * size.height * 4)};
  // The packed 32-bit pixels of libtiff are R, G, B, A in memory order on a little-endian host.
  static_assert(std::endian::native == std::endian::little);
  // Asked for the orientation it is stored in, the reader flips nothing: the rows come as stored.
  std::uint16_t stored = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &stored);
  if (TIFFReadRGBAImageOriented(t, size.width, size.height, reinterpret_cast<std::uint32_t*>(whole.rgba.data()),
                                stored, 1) != 1)
    return Fail(unreadable("TIFF"));
  for (std::size_t at = 0; at < whole.rgba.size(); at += 4) unpremultiply(whole.rgba.data() + at);
  for (std::uint32_t y = 0; y < size.height; ++y) out.AddRow(y, whole.rgba.data() + std::size_t(y) * size.width * 4);
  return {};
}

Result<Picture> decodeTIFF(const ByteSource& src, ImageSize atLeast) {
  tiffStream stream{&src, 0};
  TIFFHandle t = openTIFF(stream);
  if (!t) return Fail(unreadable("TIFF"));
  auto size = tiffSize(t.get());
  if (!size) return Fail(std::move(size.error()));
  if (!pixelsAllowed(size->width, size->height)) return Fail(tooLarge());
  detail::RowShrinker out(*size, detail::shrinkFactor(*size, atLeast));
  const tiffLayout layout = layoutOf(t.get());
  const Status read = layout.plain ? readTIFFScanlines(t.get(), *size, layout, out)
                                   : readTIFFAsRGBA(t.get(), *size, out);
  if (!read) return Fail(read.error());
  return out.Finish();
}

// ---- JPEG through libjpeg on a byte source ----

// libjpeg's source read from the byte source in pieces; running out of bytes ends the data with
// an end marker as libjpeg's own sources do, and is remembered.
struct jpegSource {
  jpeg_source_mgr mgr;
  const ByteSource* src = nullptr;
  std::uint64_t pos = 0;
  std::string buffer;
  bool ranOut = false;
};

constexpr std::size_t kJPEGChunk = 64 * 1024;

void jpegInitSource(j_decompress_ptr) {}

boolean jpegFill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<jpegSource*>(cinfo->src);
  auto bytes = s->src->ReadAt(s->pos, kJPEGChunk);
  if (bytes && !bytes->empty()) {
    s->buffer = std::move(*bytes);
    s->pos += s->buffer.size();
  } else {
    s->ranOut = true;
    s->buffer = "\xFF\xD9";
  }
  s->mgr.next_input_byte = reinterpret_cast<const JOCTET*>(s->buffer.data());
  s->mgr.bytes_in_buffer = s->buffer.size();
  return TRUE;
}

// Skipped bytes past the buffer are passed over in the source, never read.
void jpegSkip(j_decompress_ptr cinfo, long n) {
  auto* s = reinterpret_cast<jpegSource*>(cinfo->src);
  if (n <= 0) return;
  if (static_cast<std::size_t>(n) <= s->mgr.bytes_in_buffer) {
    s->mgr.next_input_byte += n;
    s->mgr.bytes_in_buffer -= static_cast<std::size_t>(n);
    return;
  }
  s->pos += static_cast<std::uint64_t>(n) - s->mgr.bytes_in_buffer;
  s->mgr.bytes_in_buffer = 0;
}

void jpegTerm(j_decompress_ptr) {}

struct jpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<jpegFailure*>(cinfo->err)->jump, 1); }
// Warnings are counted (libjpeg does it), never printed.
void jpegQuiet(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

// Every object with a destructor lives from before setjmp to the return, so a jump back from
// libjpeg's error handler skips none of them.
// With `atLeast`, libjpeg's DCT scaling decodes the picture at the smallest eighth of its size
// that still covers `atLeast` in both sides: a thumbnail of a large picture decodes a fraction.
// A file that ends before its last scanline fails rather than showing the rest as grey.
Result<Picture> decodeJPEG(const ByteSource& bytes, ImageSize atLeast) {
  Picture p;
  std::vector<std::uint8_t> row;
  jpeg_decompress_struct cinfo;
  jpegFailure failure;
  jpegSource source;
  volatile bool tooBig = false;  // read after the jump back
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpegErrorExit;
  failure.mgr.emit_message = jpegQuiet;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return Fail(tooBig ? tooLarge() : unreadable("JPEG"));
  }
  jpeg_create_decompress(&cinfo);
  source.src = &bytes;
  source.mgr.next_input_byte = nullptr;
  source.mgr.bytes_in_buffer = 0;
  source.mgr.init_source = jpegInitSource;
  source.mgr.fill_input_buffer = jpegFill;
  source.mgr.skip_input_data = jpegSkip;
  source.mgr.resync_to_restart = jpeg_resync_to_restart;
  source.mgr.term_source = jpegTerm;
  cinfo.src = &source.mgr;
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
  if (cinfo.output_scanline < cinfo.output_height || (source.ranOut && failure.mgr.num_warnings > 0))
    std::longjmp(failure.jump, 1);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return p;
}

// ---- PNG through libpng on a byte source ----

// libpng's reads served from the byte source in pieces; a source that ends early fails the
// decode through libpng's error path.
struct pngSource {
  const ByteSource* src = nullptr;
  std::uint64_t pos = 0;
  std::string buffer;
  std::size_t at = 0;
};

constexpr std::size_t kPNGChunk = 64 * 1024;

void pngRead(png_structp png, png_bytep out, size_t n) {
  auto* s = static_cast<pngSource*>(png_get_io_ptr(png));
  while (n > 0) {
    if (s->at == s->buffer.size()) {
      auto bytes = s->src->ReadAt(s->pos, kPNGChunk);
      if (!bytes || bytes->empty()) png_error(png, "cut");
      s->buffer = std::move(*bytes);
      s->pos += s->buffer.size();
      s->at = 0;
    }
    const std::size_t k = std::min(n, s->buffer.size() - s->at);
    std::memcpy(out, s->buffer.data() + s->at, k);
    s->at += k, out += k, n -= k;
  }
}

[[noreturn]] void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngQuiet(png_structp, png_const_charp) {}

// The transforms that turn any PNG into 8-bit sRGB RGBA, as libpng's simplified reader sets them
// up: a 16-bit picture that names no gamma is sRGB like any other (read as linear light, it
// would come out brightened), and 16 bits become 8 by scaling, not by cutting.
void pngToRGBA(png_structp png, png_infop info) {
  const int color = png_get_color_type(png, info);
  const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);
  if ((color & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  if (!alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
}

// Rows go to the shrinker as libpng inflates them. An interlaced picture is read pass by pass,
// libpng putting each pass's pixels at their places in one whole row, from which they are taken
// (its own way of building the picture would need the whole of it). Every object with a
// destructor lives from before setjmp to the return, so a jump back from libpng's error handler
// skips none of them.
Result<Picture> decodePNG(const ByteSource& bytes, ImageSize atLeast) {
  pngSource source{&bytes};
  std::optional<detail::RowShrinker> out;
  std::vector<std::uint8_t> row;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
  if (png == nullptr) return Fail(unreadable("PNG"));
  png_infop info = png_create_info_struct(png);
  volatile bool tooBig = false;  // read after the jump back
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, info == nullptr ? nullptr : &info, nullptr);
    return Fail(tooBig ? tooLarge() : unreadable("PNG"));
  }
  png_set_read_fn(png, &source, pngRead);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (!pixelsAllowed(w, h)) {
    tooBig = true;
    png_longjmp(png, 1);
  }
  const bool interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
  pngToRGBA(png, info);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(w) * 4) png_longjmp(png, 1);
  out.emplace(ImageSize{w, h}, detail::shrinkFactor({w, h}, atLeast));
  row.resize(std::size_t(w) * 4);
  for (int pass = 0; pass < (interlaced ? passes : 1); ++pass)
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, row.data(), nullptr);
      if (!interlaced)
        out->AddRow(y, row.data());
      else if (PNG_ROW_IN_INTERLACE_PASS(y, pass))
        out->AddSpaced(y, PNG_COL_FROM_PASS_COL(0, pass), 1u << PNG_PASS_COL_SHIFT(pass), row.data());
    }
  png_destroy_read_struct(&png, &info, nullptr);
  return out->Finish();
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

Result<Picture> detail::systemDecodePNG(const ByteSource& source, ImageSize atLeast) {
  return decodePNG(source, atLeast);
}
Result<Picture> detail::systemDecodeJPEG(const ByteSource& source, ImageSize atLeast) {
  return decodeJPEG(source, atLeast);
}
Result<Picture> detail::systemDecodeTIFF(const ByteSource& source, ImageSize atLeast) {
  return decodeTIFF(source, atLeast);
}
Result<ImageSize> detail::systemTIFFSize(const ByteSource& source) { return tiffHeaderSize(source); }
Result<std::string> detail::systemEncodePNG(const Picture& picture) { return encodePNG(picture); }

}  // namespace kestrova::core
