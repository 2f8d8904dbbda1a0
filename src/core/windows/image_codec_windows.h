#pragma once
// The Windows side of image_codec.h that its tests reach too: one decoded frame of the Windows
// Imaging Component turned into 8-bit RGBA a band of rows at a time, at the codec's own reduced
// size where it has one.
#include <windows.h>
#include <wincodec.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/image_codec.h"

namespace kestrova::core::detail {

// The codec interface that decodes at a reduced size, as the Windows Imaging Component documents
// it; the cross-compiler's headers leave it out.
struct WICSourceTransform : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT width, UINT height, WICPixelFormatGUID* format,
                                               WICBitmapTransformOptions transform, UINT stride, UINT bufferSize,
                                               BYTE* buffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClosestSize(UINT* width, UINT* height) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClosestPixelFormat(WICPixelFormatGUID* format) = 0;
  virtual HRESULT STDMETHODCALLTYPE DoesSupportTransform(WICBitmapTransformOptions transform, BOOL* supported) = 0;
};
inline constexpr GUID kWICSourceTransformID = {
    0x3B16811B, 0x6A43, 0x4ec9, {0xB7, 0x13, 0x3D, 0x5A, 0x0C, 0x13, 0xB9, 0x40}};

// Rows are copied this many at a time.
inline constexpr UINT kWICBand = 64;

// How a frame's rows come out: shrunk by shrinkFactor of `atLeast` as the bands arrive, the
// samples of a PNG brought to sRGB through `tone`.
struct WICFrameRequest {
  ImageSize atLeast;
  // JPEG: the picture comes out at jpegScaledSize of `atLeast`, decoded at the smallest size of
  // the codec's own that covers it (when it has one), then shrunk and redrawn.
  bool scaled = false;
  const std::array<std::uint8_t, 256>* tone = nullptr;
};

// `format` names the picture's format in the error ("JPEG"...). The frame's size is checked
// against pixelsAllowed before any pixel is decoded.
Result<Picture> decodeWICFrame(IWICImagingFactory* wic, IWICBitmapFrameDecode* frame, const std::string& format,
                               const WICFrameRequest& request);

}  // namespace kestrova::core::detail
