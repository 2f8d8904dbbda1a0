// Decoding of one frame of the Windows Imaging Component over fake frames: a codec that decodes
// at a reduced size (Wine's JPEG codec has no such decode, so it is shown over a fake of the
// interface) and one that has none; either way the rows are asked for a band at a time.
#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "core/windows/image_codec_windows.h"
#include "support/fake_com.h"

namespace kestrova::core {
namespace {

// A smooth picture, so that a mean, a redraw and a codec's reduction of it come out alike.
std::array<std::uint8_t, 4> shade(UINT x, UINT y, UINT w, UINT h) {
  // Integer maths rounds down: at width 800, x = 400 gives 400 * 255 / 800 = 127, and the last
  // column, 799, gives 254.
  return {static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>(y * 255 / h), 128, 255};  // R, G, B, A
}

// Settings and counters shared by the fake frame and its fake transform through a plain pointer. A
// test sets it up before decode() and reads the counters afterwards, so it has to outlive both
// fakes.
struct fakeCodec {
  // Both sides divide evenly by 8, so the halvings are exact: 400 × 300, 200 × 150 and 100 × 75.
  UINT w = 800, h = 600;
  bool reduces = true;
  int wholeCopies = 0;  // pixel copies asked of the frame at its whole size
  UINT tallest = 0;     // rows of the tallest rectangle asked, of either
  std::vector<std::pair<UINT, UINT>> reducedSizes;
};

// Fills `rect` of the picture as it looks at `w` × `h` (nearest pixel of the whole), BGRA.
HRESULT fill(const fakeCodec& c, const WICRect* rect, UINT w, UINT h, UINT stride, UINT size, BYTE* out) {
  // A null rect stands for the whole picture at the requested size, not at the codec's own size.
  const WICRect all{0, 0, static_cast<INT>(w), static_cast<INT>(h)};
  const WICRect r = rect ? *rect : all;
  // Negative origins are refused first, because the casts to UINT that follow are only meaningful
  // for values of zero or more.
  if (r.X < 0 || r.Y < 0 || UINT(r.X + r.Width) > w || UINT(r.Y + r.Height) > h) return E_INVALIDARG;
  // The last row needs only its pixels, not a full stride, so a buffer that ends right after them
  // is accepted.
  if (std::size_t(stride) * (r.Height - 1) + std::size_t(r.Width) * 4 > size) return E_INVALIDARG;
  for (INT y = 0; y < r.Height; ++y)
    for (INT x = 0; x < r.Width; ++x) {
      // Multiplying before dividing keeps the position exact: at 400 × 300, column 100 reads
      // column 100 * 800 / 400 = 200 of the whole picture.
      const auto px = shade(UINT(r.X + x) * c.w / w, UINT(r.Y + y) * c.h / h, c.w, c.h);
      BYTE* o = out + std::size_t(y) * stride + std::size_t(x) * 4;
      // shade() returns R, G, B, A while the buffer is BGRA, so red and blue change places.
      o[0] = px[2], o[1] = px[1], o[2] = px[0], o[3] = px[3];
    }
  return S_OK;
}

struct fakeTransform {
  test::FakeHeader header;
  fakeCodec* codec = nullptr;
};
struct fakeFrame {
  test::FakeHeader header;
  fakeCodec* codec = nullptr;
  fakeTransform* transform = nullptr;
};

// Built once, on first use, and shared by every transform. The lambdas capture nothing, so the
// unary plus can turn them into plain function pointers; per-object state is reached through
// `self`.
const test::FakeTable& transformTable() {
  static const test::FakeTable table = [] {
    test::FakeTable t;
    t.Set(&detail::WICSourceTransform::GetClosestSize, +[](void* self, UINT* w, UINT* h) -> HRESULT {
      // Halvings of the whole size, the one nearest the asked width.
      const fakeCodec& c = *test::Self<fakeTransform>(self).codec;
      // Only the width decides, and a tie keeps the larger size. Asked for 300, the halves and
      // quarters are both 100 away (400 and 200), so the strict comparison stays at 2 and the
      // answer is 400 × 300. Asked for 100, it goes on to 8 and answers 100 × 75.
      UINT best = 1;
      for (UINT d = 2; d <= 8; d *= 2)
        if (std::abs(int((c.w + d - 1) / d) - int(*w)) < std::abs(int((c.w + best - 1) / best) - int(*w))) best = d;
      *w = (c.w + best - 1) / best, *h = (c.h + best - 1) / best;
      return S_OK;
    });
    t.Set(&detail::WICSourceTransform::GetClosestPixelFormat, +[](void*, WICPixelFormatGUID* f) -> HRESULT {
      *f = GUID_WICPixelFormat32bppBGRA;
      return S_OK;
    });
    t.Set(&detail::WICSourceTransform::CopyPixels,
          +[](void* self, const WICRect* rect, UINT w, UINT h, WICPixelFormatGUID* f, WICBitmapTransformOptions o,
              UINT stride, UINT size, BYTE* out) -> HRESULT {
            fakeCodec& c = *test::Self<fakeTransform>(self).codec;
            // Only the format reported by GetClosestPixelFormat and no rotation are served; a
            // caller asking for anything else gets an error instead of wrong pixels.
            if (!IsEqualGUID(*f, GUID_WICPixelFormat32bppBGRA) || o != WICBitmapTransformRotate0) return E_INVALIDARG;
            // One entry per call, so a decode in bands leaves the same size here several times.
            c.reducedSizes.emplace_back(w, h);
            // The rectangle is in the coordinates of the reduced picture, so without one the
            // height read is the reduced `h`.
            c.tallest = std::max<UINT>(c.tallest, rect ? rect->Height : h);
            return fill(c, rect, w, h, stride, size, out);
          });
    return t;
  }();
  return table;
}

const test::FakeTable& frameTable() {
  static const test::FakeTable table = [] {
    test::FakeTable t;
    using queryInterface = HRESULT (STDMETHODCALLTYPE IUnknown::*)(REFIID, void**);
    // The cast picks the two-argument signature, since the Windows headers can also declare a
    // template QueryInterface.
    t.Set(static_cast<queryInterface>(&IUnknown::QueryInterface), +[](void* self, REFIID iid, void** out) -> HRESULT {
      fakeFrame& f = test::Self<fakeFrame>(self);
      *out = nullptr;
      if (IsEqualIID(iid, detail::kWICSourceTransformID)) {
        // Refusing the interface is how a codec without a reduced decode shows itself; the caller
        // is then left with the frame's own CopyPixels.
        if (!f.codec->reduces) return E_NOINTERFACE;
        // The transform is a separate object with its own count, so the reference handed out is
        // added there and not to the frame.
        ++f.transform->header.refs;
        *out = f.transform;
        return S_OK;
      }
      if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IWICBitmapSource) ||
          IsEqualIID(iid, IID_IWICBitmapFrameDecode)) {
        ++f.header.refs;
        *out = self;
        return S_OK;
      }
      return E_NOINTERFACE;
    });
    t.Set(&IWICBitmapFrameDecode::GetSize, +[](void* self, UINT* w, UINT* h) -> HRESULT {
      const fakeCodec& c = *test::Self<fakeFrame>(self).codec;
      *w = c.w, *h = c.h;
      return S_OK;
    });
    t.Set(&IWICBitmapFrameDecode::GetPixelFormat, +[](void*, WICPixelFormatGUID* f) -> HRESULT {
      *f = GUID_WICPixelFormat32bppBGRA;
      return S_OK;
    });
    t.Set(&IWICBitmapFrameDecode::GetResolution, +[](void*, double* x, double* y) -> HRESULT {
      *x = *y = 96;
      return S_OK;
    });
    t.Set(&IWICBitmapFrameDecode::CopyPixels,
          +[](void* self, const WICRect* rect, UINT stride, UINT size, BYTE* out) -> HRESULT {
            fakeCodec& c = *test::Self<fakeFrame>(self).codec;
            // Counts calls, not pictures: a whole-size read in bands adds one for each band.
            ++c.wholeCopies;
            c.tallest = std::max<UINT>(c.tallest, rect ? rect->Height : c.h);
            return fill(c, rect, c.w, c.h, stride, size, out);
          });
    return t;
  }();
  return table;
}

// Runs the decoder with the system's real imaging factory; only the frame and its transform are
// fakes.
class DecodeImageWIC : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembered because only a successful CoInitializeEx may be paired with CoUninitialize.
    comReady_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IWICImagingFactory, reinterpret_cast<void**>(&wic_))));
  }
  void TearDown() override {
    // TearDown also runs when SetUp fails, hence the null check. The factory goes before COM is
    // shut down, as its code may be unloaded after that.
    if (wic_) wic_->Release();
    if (comReady_) CoUninitialize();
  }

  // Wires new fakes to `codec`, decodes, and drops its own references before returning, so the
  // result is read after they are gone.
  Result<Picture> decode(fakeCodec& codec, const detail::WICFrameRequest& request) {
    auto* transform = test::NewFake<fakeTransform>(transformTable(), {detail::kWICSourceTransformID});
    transform->codec = &codec;
    auto* frame = test::NewFake<fakeFrame>(frameTable(), {IID_IWICBitmapSource, IID_IWICBitmapFrameDecode});
    frame->codec = &codec;
    frame->transform = transform;
    auto p = detail::decodeWICFrame(wic_, test::As<IWICBitmapFrameDecode>(frame), "JPEG", request);
    // The frame holds the transform by a plain pointer without a reference, so the transform is
    // released last.
    test::As<IUnknown>(frame)->Release();
    test::As<IUnknown>(transform)->Release();
    return p;
  }

  IWICImagingFactory* wic_ = nullptr;
  bool comReady_ = false;
};

// Every pixel near the shade at its place in the whole picture.
void expectShade(const Picture& p, const fakeCodec& c, int tolerance, const char* name) {
  for (UINT y = 0; y < p.height; ++y)
    for (UINT x = 0; x < p.width; ++x) {
      // Compares at pixel centres: column 0 of a picture 100 wide stands for column 0.5 * 800 /
      // 100 = 4 of the whole.
      const auto want = shade(UINT((x + 0.5) * c.w / p.width), UINT((y + 0.5) * c.h / p.height), c.w, c.h);
      const auto* px = &p.rgba[(std::size_t(y) * p.width + x) * 4];
      for (int k = 0; k < 4; ++k)
        ASSERT_NEAR(px[k], want[k], tolerance) << name << " " << x << "," << y << " channel " << k;
    }
}

TEST_F(DecodeImageWIC, AThumbnailIsDecodedAtTheCodecsReducedSizeInBands) {
  struct Case {
    const char* name;
    ImageSize atLeast, want;
    std::pair<UINT, UINT> reduced;  // the codec's size that is read
  };
  // The result covers the asked size and keeps the 4:3 shape: for 300 × 200, a height of 200 would
  // give a width of only about 267, so width decides and the height becomes 225.
  const Case cases[] = {
      {"an eighth, the codec's own", {100, 75}, {100, 75}, {100, 75}},
      {"three eighths, from the half", {300, 200}, {300, 225}, {400, 300}},
  };
  for (const auto& c : cases) {
    fakeCodec codec;
    auto p = decode(codec, {c.atLeast, true});
    ASSERT_TRUE(p) << c.name << ": " << p.error().Detail();
    EXPECT_EQ(p->width, c.want.width) << c.name;
    EXPECT_EQ(p->height, c.want.height) << c.name;
    EXPECT_EQ(codec.wholeCopies, 0) << c.name;  // never the whole size
    // Without this, the loop below would pass on an empty list.
    ASSERT_FALSE(codec.reducedSizes.empty()) << c.name;
    for (const auto& size : codec.reducedSizes) EXPECT_EQ(size, c.reduced) << c.name;
    EXPECT_LE(codec.tallest, detail::kWICBand) << c.name;
    expectShade(*p, codec, 4, c.name);
  }
}

TEST_F(DecodeImageWIC, WithoutAReducedDecodeTheWholeSizeIsReadInBands) {
  struct Case {
    const char* name;
    detail::WICFrameRequest request;
    ImageSize want;
  };
  // The first case sets the same flag as the reduced test, but here the frame offers no transform.
  // An empty request keeps the full 800 × 600.
  const Case cases[] = {
      {"jpeg thumbnail", {{100, 75}, true}, {100, 75}},
      {"shrunk by a whole factor", {{100, 75}}, {100, 75}},
      {"whole picture", {}, {800, 600}},
  };
  for (const auto& c : cases) {
    fakeCodec codec;
    codec.reduces = false;
    auto p = decode(codec, c.request);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Detail();
    EXPECT_EQ(p->width, c.want.width) << c.name;
    EXPECT_EQ(p->height, c.want.height) << c.name;
    // More than one copy shows that the rows came in pieces; the next check limits the height of
    // each piece.
    EXPECT_GT(codec.wholeCopies, 1) << c.name;
    EXPECT_LE(codec.tallest, detail::kWICBand) << c.name;
    expectShade(*p, codec, 4, c.name);
  }
}

}  // namespace
}  // namespace kestrova::core
