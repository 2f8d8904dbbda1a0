// The codecs of image_codec.h over the Windows Imaging Component.
#include "core/image_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <windows.h>

#include <objbase.h>
#include <wincodec.h>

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

// The first frame of `bytes` in `container`, decoded to 8-bit RGBA; the frame's size is checked
// before any pixel is decoded.
Result<Picture> decodeFrame(std::string_view bytes, const GUID& container, const std::string& format,
                            ImageSize atLeast = {}) {
  if (bytes.size() > 0xFFFFFFFFu) return Fail(tooLarge());
  com<IWICImagingFactory> wic = factory();
  if (!wic) return Fail(unreadable(format));
  com<IWICStream> stream;
  if (FAILED(wic->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                          static_cast<DWORD>(bytes.size()))))
    return Fail(unreadable(format));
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
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  if (FAILED(converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(p.rgba.size()), p.rgba.data())))
    return Fail(unreadable(format));
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) std::swap(p.rgba[i], p.rgba[i + 2]);
  // The scaled size a thumbnail asks for, as the Linux decoder gives it while decoding.
  if (const ImageSize scaled = detail::jpegScaledSize({w, h}, atLeast); scaled.width != w || scaled.height != h)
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

// Whole classic TIFF header: the first directory's width and height, read without decoding.
Result<ImageSize> tiffSize(const ByteSource& source) {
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
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = std::size_t(i) * 12;
    const std::uint32_t tag = num(*table, at, 2), type = num(*table, at + 2, 2);
    if (tag != 256 && tag != 257) continue;
    // SHORT or LONG, one value, kept in the entry itself.
    if (type != 3 && type != 4) return Fail(unreadable("TIFF"));
    const std::uint32_t v = type == 3 ? num(*table, at + 8, 2) : num(*table, at + 8, 4);
    (tag == 256 ? w : h) = v;
    (tag == 256 ? haveW : haveH) = true;
  }
  if (!haveW || !haveH) return Fail(unreadable("TIFF"));
  return ImageSize{w, h};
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
  auto p = decodeFrame(bytes, GUID_ContainerFormatPng, "PNG");
  if (p) toSRGB(*p, pngOwnGamma(bytes));
  return p;
}
Result<Picture> detail::systemDecodeJPEG(std::string_view bytes, ImageSize atLeast) {
  return decodeFrame(bytes, GUID_ContainerFormatJpeg, "JPEG", atLeast);
}
Result<Picture> detail::systemDecodeTIFF(std::string_view bytes) {
  return decodeFrame(bytes, GUID_ContainerFormatTiff, "TIFF");
}
Result<ImageSize> detail::systemTIFFSize(const ByteSource& source) { return tiffSize(source); }
Result<std::string> detail::systemEncodePNG(const Picture& picture) { return encodePNG(picture); }

}  // namespace kestrova::core
