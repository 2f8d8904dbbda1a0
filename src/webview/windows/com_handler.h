#pragma once
// COM objects of our own for the WebView2 SDK's callbacks (mingw-w64 has no WRL): one handler
// interface whose Invoke calls a std::function, and a small reference holder, over the
// reference count every object of ours shares (core's ComObject).
#include <windows.h>
#include <unknwn.h>

#include <functional>
#include <utility>

#include "core/windows/com_object.h"

namespace kestrova::webview::win {

// An owning reference to a COM object: released when it goes.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() {
    if (p_) p_->Release();
  }
  // Takes over a reference the caller already owns.
  static ComPtr Take(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static ComPtr Ref(T* p) {
    if (p) p->AddRef();
    return Take(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and gives the slot.
  T** put() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  // The interface `iid` of the object, or none.
  template <typename U>
  ComPtr<U> As(REFIID iid) const {
    ComPtr<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

using core::ComObject;

namespace detail {
template <typename M>
struct invokeOf;
template <typename C, typename... A>
struct invokeOf<HRESULT (STDMETHODCALLTYPE C::*)(A...)> {
  using function = std::function<HRESULT(A...)>;
};

template <typename I, typename F>
class handler;
template <typename I, typename... A>
class handler<I, std::function<HRESULT(A...)>> : public ComObject<I> {
 public:
  handler(REFIID iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  void* Find(REFIID riid) override { return IsEqualIID(riid, iid_) ? static_cast<I*>(this) : nullptr; }
  IID iid_;
  std::function<HRESULT(A...)> fn_;
};
}  // namespace detail

// A handler object of interface I (one HRESULT Invoke(...)) calling `fn`; the returned
// reference is the only one.
template <typename I>
ComPtr<I> MakeHandler(REFIID iid, typename detail::invokeOf<decltype(&I::Invoke)>::function fn) {
  using H = detail::handler<I, typename detail::invokeOf<decltype(&I::Invoke)>::function>;
  return ComPtr<I>::Take(new H(iid, std::move(fn)));
}

}  // namespace kestrova::webview::win
