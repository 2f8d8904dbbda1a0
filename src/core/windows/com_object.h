#pragma once
// The IUnknown every COM object of ours shares (mingw-w64 has no WRL): the image codec's streams
// and frames here, the browser's callbacks above.
#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <tuple>

namespace kestrova::core {

// The IUnknown of an object of ours implementing the interfaces `I...`: counted from the one
// reference its maker gets, deleted at its last release. IUnknown is answered by the first
// interface; the object names the interface of each other IID in `Find`.
template <typename... I>
class ComObject : public I... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = IsEqualIID(riid, IID_IUnknown) ? static_cast<std::tuple_element_t<0, std::tuple<I...>>*>(this) : Find(riid);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;
  // The interface of this object for `riid`, or none.
  virtual void* Find(REFIID riid) = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace kestrova::core
