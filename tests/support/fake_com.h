#pragma once
// COM objects for test doubles of a platform's interfaces, made without restating the
// interfaces' declarations: each fake has a table of its own in which the methods a test uses
// point at functions of ours and every other slot answers E_NOTIMPL. A method's slot comes from
// the interface's own declaration (GCC's pointer to a virtual member holds 1 + the slot's byte
// offset), and each function's parameters are checked against the method's at compile time.
#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrova::test {

// The first member of every fake: the table pointer where COM expects it, then the count.
struct FakeHeader {
  void* const* table = nullptr;
  std::atomic<ULONG> refs{1};
  std::vector<IID> iids;           // IUnknown is always answered
  void (*destroy)(void*) = nullptr;
};

namespace detail {
inline HRESULT notImplemented(void*) { return E_NOTIMPL; }
inline HRESULT queryInterface(void* self, REFIID riid, void** out) {
  auto* h = static_cast<FakeHeader*>(self);
  if (!out) return E_POINTER;
  bool ok = IsEqualIID(riid, IID_IUnknown);
  for (const auto& iid : h->iids) ok = ok || IsEqualIID(riid, iid);
  if (!ok) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ++h->refs;
  *out = self;
  return S_OK;
}
inline ULONG addRef(void* self) { return ++static_cast<FakeHeader*>(self)->refs; }
inline ULONG release(void* self) {
  auto* h = static_cast<FakeHeader*>(self);
  const ULONG left = --h->refs;
  if (left == 0 && h->destroy) h->destroy(self);
  return left;
}
}  // namespace detail

template <typename M>
std::size_t SlotOf(M method) {
  struct Raw {
    std::uintptr_t ptr;
    std::ptrdiff_t adjust;
  };
  static_assert(sizeof(M) == sizeof(Raw));
  Raw raw;
  std::memcpy(&raw, &method, sizeof raw);
  return (raw.ptr - 1) / sizeof(void*);
}

// The method table of one kind of fake; large enough for the interfaces the tests use.
class FakeTable {
 public:
  FakeTable() : slots_(512, reinterpret_cast<void*>(&detail::notImplemented)) {
    slots_[0] = reinterpret_cast<void*>(&detail::queryInterface);
    slots_[1] = reinterpret_cast<void*>(&detail::addRef);
    slots_[2] = reinterpret_cast<void*>(&detail::release);
  }
  template <typename C, typename... A>
  FakeTable& Set(HRESULT (STDMETHODCALLTYPE C::*method)(A...), HRESULT (*fn)(void* self, A...)) {
    slots_.at(SlotOf(method)) = reinterpret_cast<void*>(fn);
    return *this;
  }
  void* const* Data() const { return slots_.data(); }

 private:
  std::vector<void*> slots_;
};

// A fake T (a struct whose first member is a FakeHeader), as interface I.
template <typename T>
T* NewFake(const FakeTable& table, std::vector<IID> iids) {
  T* t = new T();
  t->header.table = table.Data();
  t->header.iids = std::move(iids);
  t->header.destroy = [](void* p) { delete static_cast<T*>(p); };
  return t;
}
template <typename I, typename T>
I* As(T* t) {
  return reinterpret_cast<I*>(t);
}
template <typename T>
T& Self(void* p) {
  return *static_cast<T*>(p);
}

}  // namespace kestrova::test
