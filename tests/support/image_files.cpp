#include "support/image_files.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

#include "core/image_codec.h"

namespace kestrova::test {
namespace {

void put32le(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16le(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v, bool be) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (be ? 24 - 8 * i : 8 * i)) & 0xFF);
}
void put16(std::string& s, std::uint16_t v, bool be) {
  s += static_cast<char>(be ? v >> 8 : v & 0xFF);
  s += static_cast<char>(be ? v & 0xFF : v >> 8);
}
void put32be(std::string& s, std::uint32_t v) { put32(s, v, true); }

core::Picture gradient(std::uint32_t w, std::uint32_t h) {
  core::Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto c = GradientRGB(x, y);
      auto* px = &p.rgba[(std::size_t(y) * w + x) * 4];
      px[0] = c >> 16, px[1] = (c >> 8) & 0xFF, px[2] = c & 0xFF, px[3] = 255;
    }
  return p;
}

}  // namespace

std::uint32_t GradientRGB(std::uint32_t x, std::uint32_t y) {
  return ((x * 37) & 0xFF) << 16 | ((y * 53) & 0xFF) << 8 | ((x + y) * 11 & 0xFF);
}

std::string MakePNG(std::uint32_t w, std::uint32_t h) { return core::EncodePNG(gradient(w, h)).value(); }

std::string MakeGreyPNG16(const std::vector<std::uint16_t>& samples, bool linearGamma) {
  const auto chunk = [](std::string& out, const char* type, const std::string& data) {
    put32be(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    put32be(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                   static_cast<uInt>(body.size()))));
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32be(header, static_cast<std::uint32_t>(samples.size()));
  put32be(header, 1);
  header += std::string("\x10\x00\x00\x00\x00", 5);  // 16 bits, grey, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  if (linearGamma) {
    std::string gamma;
    put32be(gamma, 100000);
    chunk(png, "gAMA", gamma);
  }
  std::string row(1, '\0');
  for (auto v : samples) {
    row += static_cast<char>(v >> 8);
    row += static_cast<char>(v & 0xFF);
  }
  uLongf size = compressBound(static_cast<uLong>(row.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(row.data()),
           static_cast<uLong>(row.size()));
  packed.resize(size);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

namespace {

std::string jpegOf(const core::Picture& p) {
  const std::uint32_t w = p.width, h = p.height;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(std::size_t(w) * 3);
  while (c.next_scanline < h) {
    for (std::uint32_t x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) row[x * 3 + k] = p.rgba[(std::size_t(c.next_scanline) * w + x) * 4 + k];
    JSAMPROW r[1] = {row.data()};
    jpeg_write_scanlines(&c, r, 1);
  }
  jpeg_finish_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

// How bright a panoramic dental radiograph is at (u, v), both in [0, 1): soft tissue, the two
// jaws as arcs of teeth with darker gaps and roots, the spine's shadow at the sides.
double radiographAt(double u, double v) {
  const double cx = u - 0.5;
  double b = 0.12 + 0.10 * std::exp(-cx * cx * 6);
  for (int jaw = 0; jaw < 2; ++jaw) {
    const double arc = jaw == 0 ? 0.40 - 0.10 * std::cos(cx * 3.1) : 0.58 + 0.12 * std::cos(cx * 3.1);
    const double crown = jaw == 0 ? v - arc : arc - v;  // positive towards the roots
    if (std::abs(cx) > 0.36 || crown < -0.06 || crown > 0.16) continue;
    const double tooth = std::abs(std::sin(cx * 16 * 3.14159));  // 16 teeth across the arc
    if (crown < 0) b += 0.55 * tooth;                              // enamel of the crowns
    else b += (0.42 - crown * 2.2) * std::pow(tooth, 3);           // roots taper into bone
  }
  b += 0.18 * std::exp(-std::pow((v - 0.85) * 5, 2)) * (1 - std::abs(cx) * 1.6);  // the lower jaw's bone
  b -= 0.08 * std::exp(-std::pow((std::abs(cx) - 0.47) * 18, 2));                // the spine's shadow
  return std::clamp(b, 0.0, 1.0);
}

}  // namespace

std::string MakeJPEG(std::uint32_t w, std::uint32_t h) { return jpegOf(gradient(w, h)); }

std::string MakeRadiographJPEG(std::uint32_t w, std::uint32_t h) {
  core::Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      noise = noise * 1103515245 + 12345;  // a little film grain
      const double grain = (static_cast<double>((noise >> 16) & 0xFF) / 255.0 - 0.5) * 0.04;
      const double b = std::clamp(radiographAt(double(x) / w, double(y) / h) + grain, 0.0, 1.0);
      auto* px = &p.rgba[(std::size_t(y) * w + x) * 4];
      px[0] = px[1] = px[2] = static_cast<std::uint8_t>(b * 255), px[3] = 255;
    }
  return jpegOf(p);
}

std::string MakeBMP(std::uint32_t w, std::uint32_t h, bool topDown) {
  const std::uint32_t stride = (w * 3 + 3) / 4 * 4;
  std::string s = "BM";
  put32le(s, 54 + stride * h);
  put32le(s, 0);
  put32le(s, 54);
  put32le(s, 40);
  put32le(s, w);
  put32le(s, topDown ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(h)) : h);
  put16le(s, 1);
  put16le(s, 24);
  for (int i = 0; i < 6; ++i) put32le(s, 0);
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint32_t y = topDown ? r : h - 1 - r;
    std::string row;
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto c = GradientRGB(x, y);
      row += static_cast<char>(c & 0xFF);
      row += static_cast<char>((c >> 8) & 0xFF);
      row += static_cast<char>(c >> 16);
    }
    row.resize(stride, '\0');
    s += row;
  }
  return s;
}

std::string MakeTIFF(std::uint32_t w, std::uint32_t h, bool be) {
  std::string pixels;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto c = GradientRGB(x, y);
      pixels += static_cast<char>(c >> 16);
      pixels += static_cast<char>((c >> 8) & 0xFF);
      pixels += static_cast<char>(c & 0xFF);
    }
  struct entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  const std::uint32_t ifdAt = 8;
  const std::uint16_t n = 10;
  const std::uint32_t bitsAt = ifdAt + 2 + n * 12 + 4;
  const std::uint32_t dataAt = bitsAt + 6;
  const entry entries[n] = {{256, 4, 1, w},     {257, 4, 1, h},       {258, 3, 3, bitsAt}, {259, 3, 1, 1},
                            {262, 3, 1, 2},     {273, 4, 1, dataAt},  {277, 3, 1, 3},      {278, 4, 1, h},
                            {279, 4, 1, static_cast<std::uint32_t>(pixels.size())}, {284, 3, 1, 1}};
  std::string s = be ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  put32(s, ifdAt, be);
  put16(s, n, be);
  for (const auto& e : entries) {
    put16(s, e.tag, be);
    put16(s, e.type, be);
    put32(s, e.count, be);
    if (e.type == 3 && e.count == 1) {
      put16(s, static_cast<std::uint16_t>(e.value), be);
      put16(s, 0, be);
    } else {
      put32(s, e.value, be);
    }
  }
  put32(s, 0, be);
  for (int i = 0; i < 3; ++i) put16(s, 8, be);
  return s + pixels;
}

std::string PNGHeaderOnly(std::uint32_t w, std::uint32_t h) {
  std::string chunk = "IHDR";
  put32be(chunk, w);
  put32be(chunk, h);
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  std::string s = "\x89PNG\r\n\x1A\n";
  put32be(s, 13);
  s += chunk;
  put32be(s, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  return s;
}

}  // namespace kestrova::test
