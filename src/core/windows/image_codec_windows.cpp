// The codecs of image_codec.h over the Windows Imaging Component.
#include "core/image_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include <windows.h>

#include <objbase.h>
#include <wincodec.h>

#include "core/windows/source_stream.h"

namespace kestrova::core {
namespace {

using detail::notWritten;
using detail::pixelsAllowed;
using detail::tooLarge;
using detail::unreadable;

// A COM interface pointer released when it goes.
template <typename T>
class com {
 public:
  com() = default;
  com(const com&) = delete;
  com& operator=(const com&) = delete;
  com(com&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~com() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// COM is set up once on each thread that uses a codec and closed when the thread ends; a thread
// that its owner already set up (another apartment model) is used as it is.
struct comThread {
  bool mine = false;
  comThread() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    mine = SUCCEEDED(hr);
  }
  ~comThread() {
    if (mine) CoUninitialize();
  }
};

void setUpCom() { thread_local comThread thread; }

com<IWICImagingFactory> factory() {
  setUpCom();
  com<IWICImagingFactory> f;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(f.out()))))
    return {};
  return f;
}

// How a frame's rows come out: all of them at once, or through a shrinker band by band, flipped
// as a TIFF's orientation says.
struct frameRequest {
  ImageSize atLeast;         // JPEG: decoded whole, then redrawn at the scaled size
  bool shrink = false;       // TIFF: rows shrunk by shrinkFactor of atLeast as they are copied
  bool flipX = false, flipY = false;
};

// The first frame of `bytes` in `container`, decoded to 8-bit RGBA; the frame's size is checked
// before any pixel is decoded.
Result<Picture> decodeFrame(const ByteSource& source, const GUID& container, const std::string& format,
                            frameRequest request = {}) {
  // Every codec object below lets go of the stream before this function returns, so the stream
  // may borrow the caller's source.
  com<IStream> stream;
  *stream.out() = NewSourceStream(std::shared_ptr<const ByteSource>(&source, [](const ByteSource*) {}), 0, source.Size());
  com<IWICImagingFactory> wic = factory();
  if (!wic) return Fail(unreadable(format));
  com<IWICBitmapDecoder> decoder;
  if (FAILED(wic->CreateDecoder(container, nullptr, decoder.out())) ||
      FAILED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand)))
    return Fail(unreadable(format));
  com<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.out()))) return Fail(unreadable(format));
  UINT w = 0, h = 0;
  if (FAILED(frame->GetSize(&w, &h))) return Fail(unreadable(format));
  if (w == 0 || h == 0) return Fail(unreadable(format));
  if (!pixelsAllowed(w, h)) return Fail(tooLarge());

  com<IWICFormatConverter> converter;
  if (FAILED(wic->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return Fail(unreadable(format));
  const auto toRGBA = [](std::uint8_t* px, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 4) std::swap(px[i], px[i + 2]);
  };
  if (request.shrink) {
    // A band of rows at a time: one shrunk picture and one band are all that is held.
    detail::RowShrinker out({w, h}, detail::shrinkFactor({w, h}, request.atLeast));
    constexpr UINT kBand = 64;
    std::vector<std::uint8_t> band(std::size_t(w) * 4 * kBand), row(std::size_t(w) * 4);
    for (UINT y = 0; y < h; y += kBand) {
      const UINT rows = std::min(kBand, h - y);
      const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(w), static_cast<INT>(rows)};
      if (FAILED(converter->CopyPixels(&rect, w * 4, static_cast<UINT>(std::size_t(w) * 4 * rows), band.data())))
        return Fail(unreadable(format));
      for (UINT r = 0; r < rows; ++r) {
        const std::uint8_t* in = band.data() + std::size_t(r) * w * 4;
        for (UINT x = 0; x < w; ++x) std::memcpy(&row[std::size_t(request.flipX ? w - 1 - x : x) * 4], in + std::size_t(x) * 4, 4);
        toRGBA(row.data(), row.size());
        out.AddRow(request.flipY ? h - 1 - (y + r) : y + r, row.data());
      }
    }
    return out.Finish();
  }
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  if (FAILED(converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(p.rgba.size()), p.rgba.data())))
    return Fail(unreadable(format));
  toRGBA(p.rgba.data(), p.rgba.size());
  // The scaled size a thumbnail asks for, as the Linux decoder gives it while decoding.
  if (const ImageSize scaled = detail::jpegScaledSize({w, h}, request.atLeast); scaled.width != w || scaled.height != h)
    return Resample(p, scaled);
  return p;
}

// The gamma a PNG's gAMA chunk names (100000 = linear light), when no sRGB or ICC chunk says the
// samples are sRGB or something else; 0 without one. WIC hands the samples over as stored, where
// the Linux decoder turns them into sRGB.
std::uint32_t pngOwnGamma(std::string_view b) {
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(b[at + k]);
    return v;
  };
  std::uint32_t gamma = 0;
  for (std::size_t at = 8; at + 8 <= b.size();) {
    const std::uint32_t length = be32(at);
    const std::string_view type = b.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND" || type == "sRGB" || type == "iCCP") return type == "IDAT" ? gamma : 0;
    if (type == "gAMA" && length == 4 && at + 12 <= b.size()) gamma = be32(at + 8);
    if (length > b.size() - at - 8 || b.size() - at - 8 - length < 4) break;
    at += 12 + std::size_t(length);
  }
  return gamma;
}

// Samples written with `gamma` redrawn as sRGB, as libpng's simplified reader does; a gamma
// within 5 % of sRGB's own is left alone, as there.
void toSRGB(Picture& p, std::uint32_t gamma) {
  constexpr double kSRGBGamma = 45455;
  if (gamma == 0 || std::abs(gamma / kSRGBGamma - 1) < 0.05) return;
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    const double light = std::pow(v / 255.0, 100000.0 / gamma);
    const double encoded = light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
    table[v] = static_cast<std::uint8_t>(std::clamp(encoded * 255 + 0.5, 0.0, 255.0));
  }
  for (std::size_t i = 0; i < p.rgba.size(); i += 4)
    for (int c = 0; c < 3; ++c) p.rgba[i + c] = table[p.rgba[i + c]];
}

struct tiffHeader {
  ImageSize size;
  std::uint32_t orientation = 1;
};

// Whole classic TIFF header: the first directory's width, height and orientation, read without
// decoding.
Result<tiffHeader> readTIFFHeader(const ByteSource& source) {
  auto head = source.ReadAt(0, 8);
  if (!head) return Fail(std::move(head.error()));
  if (head->size() < 8) return Fail(unreadable("TIFF"));
  const bool be = (*head)[0] == 'M';
  const auto num = [be](std::string_view b, std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t byte = static_cast<unsigned char>(b[at + (be ? k : n - 1 - k)]);
      v = v << 8 | byte;
    }
    return v;
  };
  const std::uint32_t ifd = num(*head, 4, 4);
  auto count = source.ReadAt(ifd, 2);
  if (!count) return Fail(std::move(count.error()));
  if (count->size() < 2) return Fail(unreadable("TIFF"));
  const std::uint32_t entries = num(*count, 0, 2);
  auto table = source.ReadAt(std::uint64_t(ifd) + 2, std::size_t(entries) * 12);
  if (!table) return Fail(std::move(table.error()));
  if (table->size() < std::size_t(entries) * 12) return Fail(unreadable("TIFF"));
  std::uint32_t w = 0, h = 0;
  bool haveW = false, haveH = false;
  tiffHeader header;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = std::size_t(i) * 12;
    const std::uint32_t tag = num(*table, at, 2), type = num(*table, at + 2, 2);
    if (tag == 274 && type == 3) header.orientation = num(*table, at + 8, 2);
    if (tag != 256 && tag != 257) continue;
    // SHORT or LONG, one value, kept in the entry itself.
    if (type != 3 && type != 4) return Fail(unreadable("TIFF"));
    const std::uint32_t v = type == 3 ? num(*table, at + 8, 2) : num(*table, at + 8, 4);
    (tag == 256 ? w : h) = v;
    (tag == 256 ? haveW : haveH) = true;
  }
  if (!haveW || !haveH) return Fail(unreadable("TIFF"));
  header.size = {w, h};
  return header;
}

Result<ImageSize> tiffSize(const ByteSource& source) {
  auto header = readTIFFHeader(source);
  if (!header) return Fail(std::move(header.error()));
  return header->size;
}

// An IStream in memory; its bytes are read back after the encoder commits.
Result<std::string> streamBytes(IStream* s) {
  STATSTG st{};
  if (FAILED(s->Stat(&st, STATFLAG_NONAME)) || st.cbSize.QuadPart > 0x7FFFFFFF) return Fail(notWritten());
  std::string out(static_cast<std::size_t>(st.cbSize.QuadPart), '\0');
  LARGE_INTEGER zero{};
  if (FAILED(s->Seek(zero, STREAM_SEEK_SET, nullptr))) return Fail(notWritten());
  ULONG read = 0;
  if (!out.empty() && (FAILED(s->Read(out.data(), static_cast<ULONG>(out.size()), &read)) || read != out.size()))
    return Fail(notWritten());
  return out;
}

Result<std::string> encodePNG(const Picture& picture) {
  com<IWICImagingFactory> wic = factory();
  if (!wic) return Fail(notWritten());
  com<IStream> memory;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, memory.out()))) return Fail(notWritten());
  com<IWICBitmapEncoder> encoder;
  if (FAILED(wic->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out())) ||
      FAILED(encoder->Initialize(memory.get(), WICBitmapEncoderNoCache)))
    return Fail(notWritten());
  com<IWICBitmapFrameEncode> frame;
  com<IPropertyBag2> options;
  if (FAILED(encoder->CreateNewFrame(frame.out(), options.out())) || FAILED(frame->Initialize(options.get())) ||
      FAILED(frame->SetSize(picture.width, picture.height)))
    return Fail(notWritten());
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (FAILED(frame->SetPixelFormat(&format)) || !IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA))
    return Fail(notWritten());
  std::vector<std::uint8_t> bgra(picture.rgba);
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  const UINT stride = picture.width * 4;
  if (FAILED(frame->WritePixels(picture.height, stride, static_cast<UINT>(bgra.size()), bgra.data())) ||
      FAILED(frame->Commit()) || FAILED(encoder->Commit()))
    return Fail(notWritten());
  return streamBytes(memory.get());
}

}  // namespace

Result<Picture> detail::systemDecodePNG(std::string_view bytes) {
  auto p = decodeFrame(StringSource(bytes), GUID_ContainerFormatPng, "PNG");
  if (p) toSRGB(*p, pngOwnGamma(bytes));
  return p;
}
Result<Picture> detail::systemDecodeJPEG(const ByteSource& source, ImageSize atLeast) {
  return decodeFrame(source, GUID_ContainerFormatJpeg, "JPEG", {atLeast});
}
// WIC hands a TIFF over as stored; it is flipped here as the Linux decoder flips it, the four
// axis-swapping orientations read as their unswapped twins.
Result<Picture> detail::systemDecodeTIFF(const ByteSource& source, ImageSize atLeast) {
  auto header = readTIFFHeader(source);
  if (!header) return Fail(std::move(header.error()));
  const std::uint32_t o = header->orientation;
  frameRequest request{atLeast, true, o == 2 || o == 3 || o == 6 || o == 7, o == 3 || o == 4 || o == 7 || o == 8};
  return decodeFrame(source, GUID_ContainerFormatTiff, "TIFF", request);
}
Result<ImageSize> detail::systemTIFFSize(const ByteSource& source) { return tiffSize(source); }
Result<std::string> detail::systemEncodePNG(const Picture& picture) { return encodePNG(picture); }

}  // namespace kestrova::core
