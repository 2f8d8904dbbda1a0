// The codecs of image_codec.h over the Windows Imaging Component.
#include "core/image_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include <windows.h>

#include <objbase.h>
#include <wincodec.h>

#include "core/windows/com_object.h"
#include "core/windows/image_codec_windows.h"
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

// A frame decoded at one reduced size, as a bitmap source that a format converter can read a
// band at a time.
class scaledFrame final : public ComObject<IWICBitmapSource> {
 public:
  scaledFrame(detail::WICSourceTransform* transform, UINT w, UINT h, const WICPixelFormatGUID& format)
      : transform_(transform), w_(w), h_(h), format_(format) {
    transform_->AddRef();
  }
  scaledFrame(const scaledFrame&) = delete;
  scaledFrame& operator=(const scaledFrame&) = delete;

  HRESULT STDMETHODCALLTYPE GetSize(UINT* w, UINT* h) override {
    if (!w || !h) return E_INVALIDARG;
    *w = w_, *h = h_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) override {
    if (!format) return E_INVALIDARG;
    *format = format_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResolution(double* x, double* y) override {
    if (!x || !y) return E_INVALIDARG;
    *x = *y = 96.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT size, BYTE* buffer) override {
    WICPixelFormatGUID format = format_;
    return transform_->CopyPixels(rect, w_, h_, &format, WICBitmapTransformRotate0, stride, size, buffer);
  }

 private:
  ~scaledFrame() override { transform_->Release(); }
  void* Find(REFIID riid) override {
    return IsEqualIID(riid, IID_IWICBitmapSource) ? static_cast<IWICBitmapSource*>(this) : nullptr;
  }
  detail::WICSourceTransform* transform_;
  UINT w_, h_;
  WICPixelFormatGUID format_;
};

// The frame at the smallest size its codec decodes to natively that still covers `target`, or
// nothing when the codec has no such size (or no reduced decode at all).
com<IWICBitmapSource> scaledDecode(IWICBitmapFrameDecode* frame, ImageSize whole, ImageSize target) {
  if (target.width >= whole.width && target.height >= whole.height) return {};
  com<detail::WICSourceTransform> transform;
  if (FAILED(frame->QueryInterface(detail::kWICSourceTransformID, reinterpret_cast<void**>(transform.out()))))
    return {};
  WICPixelFormatGUID format{};
  if (FAILED(frame->GetPixelFormat(&format)) || FAILED(transform->GetClosestPixelFormat(&format))) return {};
  // The codecs' reductions are halvings; each is asked for and the smallest that covers wins.
  UINT bestW = whole.width, bestH = whole.height;
  for (UINT divisor = 2; divisor <= 8; divisor *= 2) {
    UINT w = (whole.width + divisor - 1) / divisor, h = (whole.height + divisor - 1) / divisor;
    if (FAILED(transform->GetClosestSize(&w, &h))) return {};
    if (w >= target.width && h >= target.height && std::uint64_t(w) * h < std::uint64_t(bestW) * bestH)
      bestW = w, bestH = h;
  }
  if (bestW == whole.width && bestH == whole.height) return {};
  com<IWICBitmapSource> scaled;
  *scaled.out() = new scaledFrame(transform.get(), bestW, bestH, format);
  return scaled;
}

// Rows of `pixels` (8-bit BGRA) copied a band at a time into `out`: one band and the shrunk
// picture are all that is held.
bool copyBands(IWICBitmapSource* pixels, ImageSize size, const detail::WICFrameRequest& request,
               detail::RowShrinker& out) {
  constexpr UINT kBand = detail::kWICBand;
  const UINT w = size.width, h = size.height;
  std::vector<std::uint8_t> band(std::size_t(w) * 4 * kBand), row(std::size_t(w) * 4);
  for (UINT y = 0; y < h; y += kBand) {
    const UINT rows = std::min(kBand, h - y);
    const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(w), static_cast<INT>(rows)};
    if (FAILED(pixels->CopyPixels(&rect, w * 4, static_cast<UINT>(std::size_t(w) * 4 * rows), band.data())))
      return false;
    for (UINT r = 0; r < rows; ++r) {
      const std::uint8_t* in = band.data() + std::size_t(r) * w * 4;
      for (UINT x = 0; x < w; ++x) {
        std::uint8_t* px = &row[std::size_t(x) * 4];
        px[0] = in[x * 4 + 2], px[1] = in[x * 4 + 1], px[2] = in[x * 4], px[3] = in[x * 4 + 3];
        if (request.tone)
          for (int c = 0; c < 3; ++c) px[c] = (*request.tone)[px[c]];
      }
      out.AddRow(y + r, row.data());
    }
  }
  return true;
}

// The first frame of the source in `container`, decoded to 8-bit RGBA.
Result<Picture> decodeFrame(const ByteSource& source, const GUID& container, const std::string& format,
                            const detail::WICFrameRequest& request) {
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
  return detail::decodeWICFrame(wic.get(), frame.get(), format, request);
}

// The gamma a PNG's gAMA chunk names (100000 = linear light), when no sRGB or ICC chunk says the
// samples are sRGB or something else; 0 without one. WIC hands the samples over as stored, where
// the Linux decoder turns them into sRGB. Only the chunk headers before the pixels are read.
std::uint32_t pngOwnGamma(const ByteSource& source) {
  const auto be32 = [](std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(b[at + k]);
    return v;
  };
  const std::uint64_t size = source.Size();
  std::uint32_t gamma = 0;
  for (std::uint64_t at = 8; at + 8 <= size;) {
    auto head = source.ReadAt(at, 12);
    if (!head || head->size() < 8) break;
    const std::uint32_t length = be32(*head, 0);
    const std::string_view type = std::string_view(*head).substr(4, 4);
    if (type == "IDAT" || type == "IEND" || type == "sRGB" || type == "iCCP") return type == "IDAT" ? gamma : 0;
    if (type == "gAMA" && length == 4 && head->size() == 12) gamma = be32(*head, 8);
    if (length > size - at - 8 || size - at - 8 - length < 4) break;
    at += 12 + std::uint64_t(length);
  }
  return gamma;
}

// The table that redraws samples written with `gamma` as sRGB, as libpng's simplified reader
// does; none for a gamma within 5 % of sRGB's own, which is left alone, as there.
std::optional<std::array<std::uint8_t, 256>> toSRGB(std::uint32_t gamma) {
  constexpr double kSRGBGamma = 45455;
  if (gamma == 0 || std::abs(gamma / kSRGBGamma - 1) < 0.05) return std::nullopt;
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    const double light = std::pow(v / 255.0, 100000.0 / gamma);
    const double encoded = light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
    table[v] = static_cast<std::uint8_t>(std::clamp(encoded * 255 + 0.5, 0.0, 255.0));
  }
  return table;
}

// A classic TIFF's first directory's width and height, read without decoding.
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

Result<Picture> detail::decodeWICFrame(IWICImagingFactory* wic, IWICBitmapFrameDecode* frame, const std::string& format,
                                       const WICFrameRequest& request) {
  UINT w = 0, h = 0;
  if (FAILED(frame->GetSize(&w, &h))) return Fail(unreadable(format));
  if (w == 0 || h == 0) return Fail(unreadable(format));
  if (!pixelsAllowed(w, h)) return Fail(tooLarge());
  // A JPEG's thumbnail is the size the Linux decoder gives while decoding; the codec's own
  // reduction comes as close as it can, whole-factor shrinking and a redraw do the rest.
  const ImageSize whole{w, h};
  const ImageSize target = request.scaled ? jpegScaledSize(whole, request.atLeast) : request.atLeast;
  ImageSize decoded = whole;
  com<IWICBitmapSource> scaled = request.scaled ? scaledDecode(frame, whole, target) : com<IWICBitmapSource>();
  if (scaled && FAILED(scaled->GetSize(&decoded.width, &decoded.height))) return Fail(unreadable(format));
  com<IWICFormatConverter> converter;
  if (FAILED(wic->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(scaled ? scaled.get() : static_cast<IWICBitmapSource*>(frame),
                                   GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return Fail(unreadable(format));
  RowShrinker out(decoded, shrinkFactor(decoded, target));
  if (!copyBands(converter.get(), decoded, request, out)) return Fail(unreadable(format));
  Picture p = out.Finish();
  if (request.scaled && (p.width != target.width || p.height != target.height)) return Resample(p, target);
  return p;
}

Result<Picture> detail::systemDecodePNG(const ByteSource& source, ImageSize atLeast) {
  const auto tone = toSRGB(pngOwnGamma(source));
  detail::WICFrameRequest request{atLeast};
  if (tone) request.tone = &*tone;
  return decodeFrame(source, GUID_ContainerFormatPng, "PNG", request);
}
Result<Picture> detail::systemDecodeJPEG(const ByteSource& source, ImageSize atLeast) {
  return decodeFrame(source, GUID_ContainerFormatJpeg, "JPEG", {atLeast, true});
}
Result<Picture> detail::systemDecodeTIFF(const ByteSource& source, ImageSize atLeast) {
  return decodeFrame(source, GUID_ContainerFormatTiff, "TIFF", {atLeast});
}
Result<ImageSize> detail::systemTIFFSize(const ByteSource& source) { return tiffSize(source); }
Result<std::string> detail::systemEncodePNG(const Picture& picture) { return encodePNG(picture); }

}  // namespace kestrova::core
