/*
 * Builds PNG, JPEG, BMP and TIFF files in memory as byte strings. The gradient pictures take their
 * samples from functions of the value and position alone, so a test can compute what a decoded
 * pixel should be without keeping the picture. The JPEG makers fill a picture first and share one
 * encoder, which transforms, quantises and codes 8 × 8 blocks; the BMP and TIFF makers write
 * fields and rows straight out. Offsets are worked out before the bytes they point to, so the
 * order of the writes has to match the arithmetic.
 */
#include "support/image_files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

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
// Big-endian takes the shifts 24, 16, 8, 0, so 0x01020304 becomes 01 02 03 04; little-endian takes
// them the other way round and gives 04 03 02 01.
void put32(std::string& s, std::uint32_t v, bool be) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (be ? 24 - 8 * i : 8 * i)) & 0xFF);
}
void put16(std::string& s, std::uint16_t v, bool be) {
  s += static_cast<char>(be ? v >> 8 : v & 0xFF);
  s += static_cast<char>(be ? v & 0xFF : v >> 8);
}
void put32be(std::string& s, std::uint32_t v) { put32(s, v, true); }

// The length counts the data alone, while the CRC covers the type and the data; that is why both
// are joined in `body` first. The type must be four characters long.
void pngChunk(std::string& out, const char* type, const std::string& data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  put32be(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG of w × h whose header goes on with `fields` (depth, colour type, compression, filter,
// interlace) and whose raw rows (each after its filter byte) are deflated into one IDAT; with
// `gamma` (in 100000ths) a gAMA chunk too.
std::string pngOf(std::uint32_t w, std::uint32_t h, const std::string& fields, const std::string& rows,
                  std::uint32_t gamma = 0) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32be(header, w);
  put32be(header, h);
  pngChunk(png, "IHDR", header + fields);
  if (gamma != 0) {
    std::string g;
    put32be(g, gamma);
    pngChunk(png, "gAMA", g);
  }
  // compressBound is the most that compress can need; compress then sets `size` to the bytes it
  // really used, and the rest is cut off.
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
           static_cast<uLong>(rows.size()));
  packed.resize(size);
  pngChunk(png, "IDAT", packed);
  pngChunk(png, "IEND", "");
  return png;
}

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

// Each channel wraps at 256 by its mask: (3, 2) gives red 111, green 106 and blue 55, that is
// 0x6F6A37. The factors are odd, so 256 neighbouring pixels along x take 256 different reds.
std::uint32_t GradientRGB(std::uint32_t x, std::uint32_t y) {
  return ((x * 37) & 0xFF) << 16 | ((y * 53) & 0xFF) << 8 | ((x + y) * 11 & 0xFF);
}

std::string MakePNG(std::uint32_t w, std::uint32_t h) { return core::EncodePNG(gradient(w, h)).value(); }

std::string MakeGreyPNG16(const std::vector<std::uint16_t>& samples, bool linearGamma) {
  // The one row starts with its filter byte, 0 for none. PNG samples go high byte first, so 0x1234
  // is written as 12 34.
  std::string row(1, '\0');
  for (auto v : samples) {
    row += static_cast<char>(v >> 8);
    row += static_cast<char>(v & 0xFF);
  }
  // 16 bits, grey, deflate, no filter, no interlace
  return pngOf(static_cast<std::uint32_t>(samples.size()), 1, std::string("\x10\x00\x00\x00\x00", 5), row,
               linearGamma ? 100000 : 0);
}

std::string MakeInterlacedPNG(std::uint32_t w, std::uint32_t h, bool sixteenBits) {
  // The seven passes: first column, first row, column step, row step.
  constexpr std::uint32_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  // A 3 × 3 picture skips the second and third passes, as column 4 and row 4 lie outside it; the
  // other five hold 1, 1, 2, 2 and 3 pixels, nine in all.
  std::string raw;
  for (const auto& pass : kPasses) {
    if (pass[0] >= w || pass[1] >= h) continue;  // an empty pass has no rows at all
    for (std::uint32_t y = pass[1]; y < h; y += pass[3]) {
      raw += '\0';
      for (std::uint32_t x = pass[0]; x < w; x += pass[2]) {
        const auto c = GradientRGB(x, y);
        for (const std::uint32_t v : {c >> 16, (c >> 8) & 0xFF, c & 0xFF}) {
          if (!sixteenBits) {
            raw += static_cast<char>(v);
            continue;
          }
          const std::uint16_t wide = TIFF16Sample(static_cast<std::uint8_t>(v), x, y);
          raw += static_cast<char>(wide >> 8), raw += static_cast<char>(wide & 0xFF);
        }
      }
    }
  }
  return pngOf(w, h,
               sixteenBits ? std::string("\x10\x02\x00\x00\x01", 5)   // 16 bits, RGB, deflate, no filter, Adam7
                           : std::string("\x08\x02\x00\x00\x01", 5),  // 8 bits
               raw);
}

namespace {

// A baseline JPEG written here, so that the fixtures are the same bytes on every system:
// YCbCr without subsampling, one quantisation table of quality 90, one Huffman table per kind in
// which every symbol has a code of the same length (valid, if not the smallest file).
class jpegWriter {
 public:
  std::string out;

  void bits(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) {
      acc_ = static_cast<std::uint8_t>(acc_ << 1 | ((code >> i) & 1));
      if (++count_ == 8) flushByte();
    }
  }
  // Fills the last byte with ones, as JPEG asks; without this call up to seven bits would stay in
  // acc_ and be lost. flushByte resets count_, which ends the loop.
  void finish() {
    while (count_ != 0) bits(1, 1);
  }

 private:
  void flushByte() {
    out.push_back(static_cast<char>(acc_));
    // An FF inside the coded data would read as the start of a marker, so a zero byte follows it.
    if (acc_ == 0xFF) out.push_back('\0');
    acc_ = 0;
    count_ = 0;
  }
  std::uint8_t acc_ = 0;
  int count_ = 0;
};

// Entry k is the row-by-row index of the k-th coefficient in file order: entry 2 is 8, the first
// column of the second row.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Quality 90 scales the table to 200 - 2 * 90 = 20 percent: the first entry, 16, gives (320 + 50)
// / 100 = 3. The lower bound keeps the divisor in encodeBlock above zero.
int quantOf(int i) { return std::clamp((kLuminance[i] * 20 + 50) / 100, 1, 255); }

// The AC symbols: end of block, sixteen zeros, and (zeros before, bits of the value).
std::vector<std::uint8_t> acSymbols() {
  std::vector<std::uint8_t> s = {0x00, 0xF0};
  for (int run = 0; run < 16; ++run)
    for (int size = 1; size <= 10; ++size) s.push_back(static_cast<std::uint8_t>(run << 4 | size));
  return s;
}

int bitSize(int v) {
  int n = 0;
  for (int a = v < 0 ? -v : v; a != 0; a >>= 1) ++n;
  return n;
}

void putValue(jpegWriter& w, int v, int size) {
  // A negative value is shifted up so that its first bit is 0: -5 in 3 bits is -5 + 8 - 1 = 2,
  // written 010, while 5 is 101. A zero has size 0 and writes nothing.
  if (size > 0) w.bits(static_cast<std::uint32_t>(v < 0 ? v + (1 << size) - 1 : v), size);
}

// cos((2x + 1) u pi / 16), with the DCT's factor for u = 0.
const std::array<std::array<double, 8>, 8>& dctBasis() {
  static const auto table = [] {
    std::array<std::array<double, 8>, 8> t{};
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x)
        t[u][x] = std::cos((2 * x + 1) * u * std::numbers::pi / 16) * (u == 0 ? 1 / std::numbers::sqrt2 : 1.0);
    return t;
  }();
  return table;
}

// Transforms, quantises and codes one block. lastDC is the previous block's value for the same
// component and is updated here, so each component needs its own and blocks must come in file
// order.
void encodeBlock(jpegWriter& w, const double (&block)[64], int& lastDC, const std::vector<int>& acCode) {
  const auto& basis = dctBasis();
  // Rows first, then columns.
  double rows[64];
  for (int y = 0; y < 8; ++y)
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int x = 0; x < 8; ++x) sum += block[y * 8 + x] * basis[u][x];
      rows[y * 8 + u] = sum;
    }
  int q[64];
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int y = 0; y < 8; ++y) sum += rows[y * 8 + u] * basis[v][y];
      // A flat block of 100 sums to 3200 for the first coefficient; a quarter of that is 800, and
      // 800 / 3 rounds to 267. The others come out as 0.
      q[v * 8 + u] = static_cast<int>(std::lround(0.25 * sum / quantOf(v * 8 + u)));
    }
  const int diff = q[0] - lastDC;
  lastDC = q[0];
  w.bits(static_cast<std::uint32_t>(bitSize(diff)), 4);  // the DC codes: 4 bits, the size itself
  putValue(w, diff, bitSize(diff));
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    const int v = q[kZigzag[k]];
    if (v == 0) {
      ++run;
      continue;
    }
    // A symbol can hold at most 15 zeros before a value, so longer runs first send out groups of
    // sixteen: 35 zeros take two groups and leave 3. This waits for a non-zero value, because
    // zeros at the end need only the end-of-block code.
    for (; run >= 16; run -= 16) w.bits(static_cast<std::uint32_t>(acCode[0xF0]), 8);
    const int size = std::min(bitSize(v), 10);
    w.bits(static_cast<std::uint32_t>(acCode[static_cast<std::size_t>(run << 4 | size)]), 8);
    putValue(w, v, size);
    run = 0;
  }
  if (run > 0) w.bits(static_cast<std::uint32_t>(acCode[0x00]), 8);
}

void putMarker(std::string& out, std::uint8_t marker, const std::string& body) {
  out.push_back('\xFF');
  out.push_back(static_cast<char>(marker));
  // The length counts its own two bytes but not the marker, high byte first, so a body may have at
  // most 65533 bytes.
  out.push_back(static_cast<char>((body.size() + 2) >> 8));
  out.push_back(static_cast<char>((body.size() + 2) & 0xFF));
  out += body;
}

std::string jpegOf(const core::Picture& p) {
  const std::uint32_t w = p.width, h = p.height;
  std::string out = "\xFF\xD8";
  // The explicit length keeps the zero bytes in the text. The whole segment takes 2 + 2 + 14 = 18
  // bytes, which MakeExifJPEG relies on.
  putMarker(out, 0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  std::string dqt(1, '\0');
  for (int k = 0; k < 64; ++k) dqt.push_back(static_cast<char>(quantOf(kZigzag[k])));
  putMarker(out, 0xDB, dqt);
  // Height goes before width, in two bytes each, so neither side may exceed 65535.
  std::string sof = {8, char(h >> 8), char(h & 0xFF), char(w >> 8), char(w & 0xFF), 3};
  for (char id = 1; id <= 3; ++id) sof += std::string{id, 0x11, 0};
  putMarker(out, 0xC0, sof);
  // DC: twelve sizes, codes of 4 bits; AC: 162 symbols, codes of 8 bits, in symbol order.
  std::string dc = {0x00, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (char s = 0; s < 12; ++s) dc.push_back(s);
  putMarker(out, 0xC4, dc);
  const auto symbols = acSymbols();
  // After the table's class and number come sixteen counts, one per code length from 1 to 16. With
  // all codes of one length the decoder numbers them 0, 1, 2 and so on in symbol order, which is
  // what acCode records. 162 codes of 8 bits leave the all-ones code free, as JPEG demands.
  std::string ac = {0x10, 0, 0, 0, 0, 0, 0, 0, static_cast<char>(symbols.size()), 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<int> acCode(256, 0);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    ac.push_back(static_cast<char>(symbols[i]));
    acCode[symbols[i]] = static_cast<int>(i);
  }
  putMarker(out, 0xC4, ac);
  putMarker(out, 0xDA, std::string("\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 10));
  jpegWriter bits;
  int lastDC[3] = {0, 0, 0};
  for (std::uint32_t by = 0; by < h; by += 8)
    for (std::uint32_t bx = 0; bx < w; bx += 8) {
      double blocks[3][64];
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          // The edge pixels repeat into the part of a block beyond the picture.
          const std::uint32_t px = std::min(bx + x, w - 1), py = std::min(by + y, h - 1);
          const std::uint8_t* c = &p.rgba[(std::size_t(py) * w + px) * 4];
          const double r = c[0], g = c[1], b = c[2];
          // The colour difference formulas normally add 128, and the encoder then takes 128 off
          // every sample; the two cancel, so only the brightness line shows the shift.
          blocks[0][y * 8 + x] = 0.299 * r + 0.587 * g + 0.114 * b - 128;
          blocks[1][y * 8 + x] = -0.168736 * r - 0.331264 * g + 0.5 * b;
          blocks[2][y * 8 + x] = 0.5 * r - 0.418688 * g - 0.081312 * b;
        }
      for (int k = 0; k < 3; ++k) encodeBlock(bits, blocks[k], lastDC[k], acCode);
    }
  bits.finish();
  out += bits.out;
  out += "\xFF\xD9";
  return out;
}

// How bright a panoramic dental radiograph is at (u, v), both in [0, 1): soft tissue, the two
// jaws as arcs of teeth with darker gaps and roots, the spine's shadow at the sides.
double radiographAt(double u, double v) {
  const double cx = u - 0.5;
  double b = 0.12 + 0.10 * std::exp(-cx * cx * 6);
  for (int jaw = 0; jaw < 2; ++jaw) {
    const double arc = jaw == 0 ? 0.40 - 0.10 * std::cos(cx * 3.1) : 0.58 + 0.12 * std::cos(cx * 3.1);
    const double crown = jaw == 0 ? v - arc : arc - v;  // positive towards the roots
    // In the middle the arcs lie at v = 0.30 and 0.70, and a jaw adds light only from 0.06 on the
    // crown side to 0.16 on the root side.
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

std::string MakeExifJPEG(std::uint32_t w, std::uint32_t h, std::uint16_t orientation, bool bigEndian) {
  const bool be = bigEndian;
  // A TIFF structure as phones write it: a camera model kept in its entry, then the orientation.
  std::string tiff = be ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  put32(tiff, 8, be);
  put16(tiff, 2, be);
  put16(tiff, 0x0110, be), put16(tiff, 2, be), put32(tiff, 4, be), tiff += std::string("Kst\0", 4);
  // A short value sits in the first two of the four value bytes in either byte order, so the
  // padding comes after it.
  put16(tiff, 274, be), put16(tiff, 3, be), put32(tiff, 1, be), put16(tiff, orientation, be), put16(tiff, 0, be);
  put32(tiff, 0, be);
  std::string app1 = "\xFF\xE1";
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  app1 += static_cast<char>((body.size() + 2) >> 8);
  app1 += static_cast<char>((body.size() + 2) & 0xFF);
  app1 += body;
  const std::string plain = MakeJPEG(w, h);
  // Big-endian right after the start, the other after the JFIF segment (2 + 16 bytes).
  const std::size_t at = be ? 2 : 2 + 18;
  return plain.substr(0, at) + app1 + plain.substr(at);
}

std::string MakeRadiographJPEG(std::uint32_t w, std::uint32_t h) {
  core::Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      noise = noise * 1103515245 + 12345;  // a little film grain
      // Bits 16 to 23 are used because the low bits of such a generator repeat quickly; the result
      // lies between -0.02 and 0.02. The seed is fixed, so the grain is the same on every run.
      const double grain = (static_cast<double>((noise >> 16) & 0xFF) / 255.0 - 0.5) * 0.04;
      const double b = std::clamp(radiographAt(double(x) / w, double(y) / h) + grain, 0.0, 1.0);
      auto* px = &p.rgba[(std::size_t(y) * w + x) * 4];
      px[0] = px[1] = px[2] = static_cast<std::uint8_t>(b * 255), px[3] = 255;
    }
  return jpegOf(p);
}

std::string MakeBMP(std::uint32_t w, std::uint32_t h, bool topDown) {
  // Rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and become 16.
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

// The fields are taken as given, so they need not agree with the rows, which are neither padded
// nor checked. `extra` goes between header and pixels and moves the pixel offset: 1024 bytes of it
// give 1078.
std::string MakeBMPWith(std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t compression,
                        const std::string& extra, const std::string& rows) {
  std::string s = "BM";
  put32le(s, static_cast<std::uint32_t>(54 + extra.size() + rows.size()));
  put32le(s, 0);
  put32le(s, static_cast<std::uint32_t>(54 + extra.size()));
  put32le(s, 40);
  put32le(s, static_cast<std::uint32_t>(w));
  put32le(s, static_cast<std::uint32_t>(h));
  put16le(s, 1);
  put16le(s, bits);
  put32le(s, compression);
  for (int i = 0; i < 5; ++i) put32le(s, 0);
  return s + extra + rows;
}

std::string MakeTIFF(std::uint32_t w, std::uint32_t h, bool be) {
  TIFFOptions o;
  o.bigEndian = be;
  return MakeTIFF(w, h, o);
}

// v * 257 stretches 0..255 to 0..65535, and the offset from -128 to 128 stays under half a step of
// 257, so rounding back to 8 bits gives v again. For 10 at (2, 1) the offset is 165 - 128 = 37 and
// the result 2607.
std::uint16_t TIFF16Sample(std::uint8_t v, std::uint32_t x, std::uint32_t y) {
  const int off = static_cast<int>((x * 37 + y * 91) % 257) - 128;
  return static_cast<std::uint16_t>(std::clamp(int(v) * 257 + off, 0, 65535));
}

// Ranges from 127 to 255 and is never 0, so an associated colour can be divided by it again; (1,
// 1) gives 191.
std::uint8_t TIFFAlphaAt(std::uint32_t x, std::uint32_t y) {
  return static_cast<std::uint8_t>(127 + (x * 23 + y * 41) % 129);
}

// Works in a fixed order: list the directory entries, work out where each block will lie, then
// write the blocks in just that order. A block added to one step without the others would shift
// the offsets.
std::string MakeTIFF(std::uint32_t w, std::uint32_t h, const TIFFOptions& o) {
  const bool be = o.bigEndian;
  const bool alpha = o.alpha != TIFFAlpha::none;
  const std::uint16_t colours = o.grey ? 1 : 3;
  const std::uint16_t channels = colours + (alpha ? 1 : 0);
  const std::uint16_t bits = o.sixteenBits ? 16 : 8;
  // Planes stored one after another have one sample in each of their rows.
  const std::uint16_t perRow = o.planar ? 1 : channels;
  const std::uint16_t planes = o.planar ? channels : 1;
  const std::uint32_t rowsPerStrip = o.rowsPerStrip == 0 ? h : std::min(o.rowsPerStrip, h);
  const std::uint32_t stripsPerPlane = (h + rowsPerStrip - 1) / rowsPerStrip;
  const std::uint32_t strips = stripsPerPlane * planes;
  const std::size_t rowBytes = std::size_t(w) * perRow * (bits / 8);
  struct entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // Tags must rise through the directory, so the optional ones are added at their place. The zeros
  // for 258, 273 and 279 are filled in once the offsets are known.
  std::vector<entry> entries = {{256, 4, 1, w}, {257, 4, 1, h}, {258, 3, channels, 0}, {259, 3, 1, 1},
                                {262, 3, 1, o.grey ? 1u : 2u}, {273, 4, strips, 0}};
  if (o.orientation != 0) entries.push_back({274, 3, 1, o.orientation});
  entries.insert(entries.end(), {{277, 3, 1, channels}, {278, 4, 1, rowsPerStrip}, {279, 4, strips, 0},
                                 {284, 3, 1, o.planar ? 2u : 1u}});
  if (alpha) entries.push_back({338, 3, 1, o.alpha == TIFFAlpha::associated ? 1u : 2u});
  const std::uint32_t ifdAt = 8;
  const auto n = static_cast<std::uint16_t>(entries.size());
  // After the directory: the bits per sample (when more than two fit no entry), the strips'
  // offsets and byte counts (when more than one), then the pixels.
  std::uint32_t at = ifdAt + 2 + n * 12 + 4;
  const std::uint32_t bitsAt = at;
  if (channels > 2) at += 2 * channels;
  const std::uint32_t offsetsAt = at;
  if (strips > 1) at += 4 * strips;
  const std::uint32_t countsAt = at;
  if (strips > 1) at += 4 * strips;
  const std::uint32_t dataAt = at;
  const auto stripRows = [&](std::uint32_t i) { return std::min(rowsPerStrip, h - i * rowsPerStrip); };
  for (auto& e : entries) {
    if (e.tag == 258) e.value = channels > 2 ? bitsAt : (channels == 2 ? std::uint32_t(bits) << 16 | bits : bits);
    if (e.tag == 273) e.value = strips > 1 ? offsetsAt : dataAt;
    if (e.tag == 279) e.value = strips > 1 ? countsAt : static_cast<std::uint32_t>(rowBytes * h);
  }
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
    } else if (e.type == 3 && e.count == 2) {
      put16(s, static_cast<std::uint16_t>(e.value), be);
      put16(s, static_cast<std::uint16_t>(e.value >> 16), be);
    } else {
      put32(s, e.value, be);
    }
  }
  put32(s, 0, be);
  if (channels > 2)
    for (int i = 0; i < channels; ++i) put16(s, bits, be);
  if (strips > 1) {
    const std::size_t planeBytes = rowBytes * h;
    for (std::uint32_t p = 0; p < planes; ++p)
      for (std::uint32_t i = 0; i < stripsPerPlane; ++i)
        put32(s, static_cast<std::uint32_t>(dataAt + p * planeBytes + i * rowsPerStrip * rowBytes), be);
    for (std::uint32_t p = 0; p < planes; ++p)
      for (std::uint32_t i = 0; i < stripsPerPlane; ++i) put32(s, static_cast<std::uint32_t>(stripRows(i) * rowBytes), be);
  }
  s.reserve(s.size() + rowBytes * h * planes);
  // The samples of (x, y): the gradient's colour, then its opacity, the colour multiplied by it
  // when the alpha is associated.
  const auto samples = [&](std::uint32_t x, std::uint32_t y) {
    const auto c = GradientRGB(x, y);
    std::array<std::uint8_t, 4> v = {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>((c >> 8) & 0xFF),
                                     static_cast<std::uint8_t>(c & 0xFF), 255};
    if (!alpha) return v;
    const std::uint8_t a = TIFFAlphaAt(x, y);
    if (o.alpha == TIFFAlpha::associated)
      for (int k = 0; k < 3; ++k) v[k] = static_cast<std::uint8_t>((v[k] * a + 127) / 255);
    // The opacity follows the last colour: index 1 for grey, where it takes the place of the
    // unused green, and 3 for RGB.
    v[colours] = a;
    return v;
  };
  const auto put = [&](std::uint8_t v, std::uint32_t x, std::uint32_t y) {
    if (o.sixteenBits)
      put16(s, TIFF16Sample(v, x, y), be);
    else
      s += static_cast<char>(v);
  };
  for (std::uint16_t p = 0; p < planes; ++p)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto v = samples(x, y);
        // With planes the outer loop picks the sample and k is only 0; otherwise p is only 0 and k
        // goes through the pixel's samples.
        for (std::uint16_t k = 0; k < perRow; ++k) put(v[o.planar ? p : k], x, y);
      }
  return s;
}

// Stops after IHDR, with no pixel data and no end chunk, so a huge size can be claimed at no cost
// in memory. The length 13 is two sides of 4 bytes and five fields of one, and the CRC matches the
// chunk.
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
