#include "core/windows/source_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/windows/com_object.h"

namespace kestrova::core {

namespace {

// Agile, with the free-threaded marshaler: the browser reads it on its own threads, never
// through the window's thread, and every call takes the stream's lock.
class sourceStream final : public ComObject<IStream, IAgileObject> {
 public:
  sourceStream(std::shared_ptr<const ByteSource> source, std::uint64_t offset, std::uint64_t length)
      : source_(std::move(source)), begin_(offset), length_(length) {}

  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
    if (read) *read = 0;
    if (!buffer) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mu_);
    if (at_ >= length_ || count == 0) return count == 0 ? S_OK : S_FALSE;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - at_));
    auto bytes = source_->ReadAt(begin_ + at_, n);
    if (!bytes || bytes->empty() || bytes->size() > n) return STG_E_READFAULT;
    std::memcpy(buffer, bytes->data(), bytes->size());
    at_ += bytes->size();
    if (read) *read = static_cast<ULONG>(bytes->size());
    return bytes->size() == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    std::lock_guard lock(mu_);
    std::int64_t base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(at_); break;
      case STREAM_SEEK_END: base = static_cast<std::int64_t>(length_); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    const std::int64_t to = base + move.QuadPart;
    if (to < 0) return STG_E_INVALIDFUNCTION;
    at_ = static_cast<std::uint64_t>(to);
    if (position) position->QuadPart = at_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_REVERTED; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mu_);
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = length_;
    stat->grfMode = STGM_READ;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ~sourceStream() override {
    if (marshaler_) marshaler_->Release();
  }
  void* Find(REFIID riid) override {
    if (IsEqualIID(riid, IID_ISequentialStream) || IsEqualIID(riid, IID_IStream)) return static_cast<IStream*>(this);
    if (IsEqualIID(riid, IID_IAgileObject)) return static_cast<IAgileObject*>(this);
    if (IsEqualIID(riid, IID_IMarshal)) return marshalerOf();
    return nullptr;
  }
  // The free-threaded marshaler's IMarshal, made on first asking; null when it cannot be made.
  // Find's caller adds the reference it returns, so the one kept here is the marshaler's own.
  void* marshalerOf() {
    std::lock_guard lock(mu_);
    if (!marshaler_ && FAILED(::CoCreateFreeThreadedMarshaler(static_cast<IStream*>(this), &marshaler_))) return nullptr;
    void* out = nullptr;
    if (FAILED(marshaler_->QueryInterface(IID_IMarshal, &out)) || !out) return nullptr;
    // The inner object's interface holds a reference on the outer (this), which Find's caller
    // takes once more: give the extra one back.
    static_cast<IUnknown*>(out)->Release();
    return out;
  }

  std::mutex mu_;  // a source takes one read at a time; the browser reads from any thread
  IUnknown* marshaler_ = nullptr;  // mu_
  std::shared_ptr<const ByteSource> source_;
  const std::uint64_t begin_;
  const std::uint64_t length_;
  std::uint64_t at_ = 0;
};

}  // namespace

IStream* NewSourceStream(std::shared_ptr<const ByteSource> source, std::uint64_t offset, std::uint64_t length) {
  return new sourceStream(std::move(source), offset, length);
}

}  // namespace kestrova::core
